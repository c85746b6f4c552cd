// Inboxes of the signed-in mailbox's domain: listing them with the domain's quota and which of
// them are signed in here, creating one (and signing it in at once when asked), and deleting the
// signed-in mailbox address on the service and then from this device.
//
//   auto list = inboxes::inboxes(engine, account_id);
//   auto made = inboxes::create_inbox(engine, account_id, {.local_part = "jobs", .password = pw,
//                                                          .add_to_app = true});
//   if (made && made->sign_in_error) ...       // the inbox exists; only the sign-in failed
//
// Listing writes nothing to the store (the address refresh does that, addresses.hpp). Every
// service call goes through `auth::authed_send` (back-off gate, token, one renewal on a 401, the
// rate limit noted), after `auth::account_by_id`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_api/addresses.hpp"
#include "mail_core/engine.hpp"

namespace kw {

// The "inbox" argument of `createInbox`.
struct NewInbox {
  std::string local_part;
  std::optional<std::string> display_name;
  std::optional<std::string> password;
  bool add_to_app = false;

  static Result<NewInbox> deserialize(const Json& args);
};

}  // namespace kw

namespace kw::inboxes {

inline constexpr std::string_view LOG_TARGET = "mail_core::inboxes";

// One inbox as the front end receives it.
struct InboxEntry {
  std::string id;
  std::string address;                      // ASCII-lower-cased
  std::optional<std::string> display_name;  // none when absent or empty (blanks kept)
  bool login_enabled = false;
  bool catch_all = false;
  bool is_me = false;
  bool on_this_device = false;  // an active account here has exactly this address
  bool operator==(const InboxEntry&) const = default;
};
// The 7 keys, sorted.
void to_json(Json& out, const InboxEntry& entry);

// The inboxes of the domain, ordered by address (byte-wise, stable). `domain`, `used` and `max`
// are the usage's; without usage the account's domain (after its address's last "@"), the number
// of inboxes and none.
struct InboxList {
  std::string account_id;
  std::string domain;
  bool can_manage = false;
  std::vector<InboxEntry> inboxes;
  std::uint64_t used = 0;
  std::optional<std::uint64_t> max;
  bool operator==(const InboxList&) const = default;
};
void to_json(Json& out, const InboxList& list);

// The result of `createInbox`: the inbox, and with addToApp the stored account or the sign-in's
// failure (the call succeeds either way).
struct CreatedInbox {
  InboxEntry inbox;
  std::optional<auth::AccountView> account;
  std::optional<ApiError> sign_in_error;
};
// signInError is written as the error envelope.
void to_json(Json& out, const CreatedInbox& created);

// The entry of one inbox, `on_this_device` from the accounts read now.
Result<InboxEntry> mark_on_this_device(Engine& engine, const api::InboxView& inbox);

Result<InboxList> inboxes(Engine& engine, std::string_view account_id);

// Local checks first, in order, each a validation error with nothing sent: a local part empty
// after trimming, then addToApp without a non-empty password. The local part is trimmed and
// ASCII-lower-cased, the display name trimmed (empty: none), the password kept as given.
Result<CreatedInbox> create_inbox(Engine& engine, std::string_view account_id, const NewInbox& inbox);

// DELETE /mailbox/me?confirm=<trimmed text>; the service judges the confirmation. Then the
// account and all its local data leave this device, and accountsChanged, then messagesChanged
// (no account) are sent. A refusal (or a failed removal) changes nothing here and sends nothing.
Result<void> delete_address(Engine& engine, std::string_view account_id, std::string_view confirm);

}  // namespace kw::inboxes
