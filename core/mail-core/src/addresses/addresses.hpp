// The addresses an account sends from: its own address and its aliases, kept per account in the
// table `addresses` (ASCII-lower-cased, alias_id NULL for the own address), and the mailbox's
// display name in `accounts.display_name`.
//
// The local copy changes only in `auth::refresh_account_addresses`, which fetches the service's
// answer and rewrites the account's rows in one transaction, sending accountsChanged when the
// copy changed. It runs as the first step after every sign-in and inside `address_settings`, so
// `create_alias` and `remove_alias` change nothing locally themselves: the refresh after them
// does. `store::from_options` lists the From choices from the local copy alone.
//
//   auto settings = addresses::address_settings(engine, account_id);   // refreshes, then shows
//   auto choices = store::from_options(engine);                        // no request
//
// Every service call goes through `auth::authed_send` (back-off gate, token, one renewal on a
// 401, the rate limit noted).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_api/addresses.hpp"
#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::addresses {

inline constexpr std::string_view LOG_TARGET = "mail_core::addresses";

// One stored address of an account.
struct AddressRow {
  std::string address;
  std::optional<std::string> alias_id;
  bool operator==(const AddressRow&) const = default;
};

// What a refresh compares before and after its write: the account's rows ordered by address
// (byte-wise) and its display name (none when the account has no row).
struct AddressSnapshot {
  std::vector<AddressRow> rows;
  std::optional<std::string> display_name;
};

// The account's rows, ordered by address; a row that cannot be read is left out.
Result<std::vector<AddressRow>> load_address_rows(store::Db& db, std::string_view account_id);
// The account's display name; none when the account has no row.
Result<std::optional<std::string>> load_display_name(store::Db& db, std::string_view account_id);
// True when the row lists differ in length or at any position (address or alias id, byte-wise;
// none equals only none), or the display names differ.
bool snapshot_changed(const AddressSnapshot& before, const AddressSnapshot& after);

// One alias as the settings screen shows it.
struct AliasEntry {
  std::string id;
  std::string address;     // ASCII-lower-cased
  std::string local_part;  // as the service gave it, else the address up to its first "@"
  bool active = true;      // false only when the service says so
  bool operator==(const AliasEntry&) const = default;
};
void to_json(Json& out, const AliasEntry& entry);

// A mailbox's addresses as the settings screen shows them. `used` and `max` keep the low 32 bits
// of the service's counts; both null without a usage.
struct AddressSettingsView {
  std::string account_id;
  std::string address;  // ASCII-lower-cased
  std::string domain;   // the usage's domain, else the own address's, lower-cased; "" without "@"
  bool can_manage = false;
  std::vector<AliasEntry> aliases;  // the answer's order, inactive ones included
  std::optional<std::uint32_t> used;
  std::optional<std::uint32_t> max;
  bool operator==(const AddressSettingsView&) const = default;
};
// The 7 keys, sorted.
void to_json(Json& out, const AddressSettingsView& view);

// The settings view of one answer.
AddressSettingsView settings_view(std::string_view account_id, const api::AddressesView& answer);

// Refreshes the account's addresses and shows them. "account_not_found" with no request for an
// account not signed in here.
Result<AddressSettingsView> address_settings(Engine& engine, std::string_view account_id);
// Creates an alias, then shows the refreshed addresses. The local part is trimmed of Unicode white
// space and ASCII-lower-cased; "@" and the account's own domain at its end are dropped, any other
// "@" is sent as it is. Empty after that: "alias_empty", nothing sent. Accepted but the refresh
// failing: the refresh's error (the alias stays made on the service).
Result<AddressSettingsView> create_alias(Engine& engine, std::string_view account_id, std::string_view local_part);
// Removes an alias on the service, then shows the refreshed addresses.
Result<AddressSettingsView> remove_alias(Engine& engine, std::string_view account_id, std::string_view alias_id);

}  // namespace kw::addresses

namespace kw::auth {

// Fetches GET /mailbox/addresses and rewrites the account's address rows and display name in one
// transaction (the own address, then each alias not marked inactive, a later equal address
// replacing the earlier row; the display name only when the answer gives one, unchanged). The
// database lock is held from the snapshot before the write to the one after it; accountsChanged
// follows when they differ. Service failures are returned unchanged with nothing written; an
// account removed while the request ran gets no rows back ("account_not_found").
Result<api::AddressesView> refresh_account_addresses(Engine& engine, std::string_view account_id,
                                                     std::stop_token stop = {});

}  // namespace kw::auth

namespace kw::store {

// One sender identity for the composer.
struct FromOption {
  std::string account_id;
  std::string address;
  std::string display_name;             // the account's, on alias options too
  std::optional<std::string> alias_id;  // none for the account's own address
  bool operator==(const FromOption&) const = default;
};
// The 4 keys, sorted; aliasId null for the own address.
void to_json(Json& out, const FromOption& option);

// The From choices, from the store alone: accounts in their order (position, then time added),
// each active one with its own address and then its aliases by address. Locked and
// session-expired accounts give none.
Result<std::vector<FromOption>> from_options(Engine& engine);

}  // namespace kw::store
