// Inboxes: the domain's list, creating an inbox and deleting the signed-in address.
#include "inboxes/inboxes.hpp"

#include <algorithm>
#include <utility>

#include "kw_base/log.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/inboxes.hpp"

namespace kw::inboxes {
namespace {

// The text after the address's last "@"; "" without one.
std::string domain_after_last_at(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

}  // namespace

void to_json(Json& out, const InboxEntry& e) {
  out = {{"id", e.id},
         {"address", e.address},
         {"displayName", json::or_null(e.display_name)},
         {"loginEnabled", e.login_enabled},
         {"catchAll", e.catch_all},
         {"isMe", e.is_me},
         {"onThisDevice", e.on_this_device}};
}

void to_json(Json& out, const InboxList& l) {
  out = {{"accountId", l.account_id}, {"domain", l.domain}, {"canManage", l.can_manage},
         {"inboxes", l.inboxes},      {"used", l.used},     {"max", json::or_null(l.max)}};
}

// `create_inbox` fills at most one of `account` and `sign_in_error`, and neither when no sign-in
// was asked for. The default `Json()` is null, so both keys are always written.
void to_json(Json& out, const CreatedInbox& c) {
  out = {{"inbox", c.inbox},
         {"account", json::or_null(c.account)},
         {"signInError", c.sign_in_error ? error::envelope(*c.sign_in_error) : Json()}};
}

Result<InboxEntry> mark_on_this_device(Engine& engine, const api::InboxView& inbox) {
  InboxEntry entry{.id = inbox.id,
                   .address = auth::ascii_lower(inbox.address),
                   .display_name = std::nullopt,
                   .login_enabled = inbox.login_enabled,
                   .catch_all = inbox.catch_all,
                   .is_me = inbox.is_me};
  if (inbox.display_name && !inbox.display_name->empty()) entry.display_name = inbox.display_name;
  auto accounts = auth::accounts(engine);
  if (!accounts) return fail(std::move(accounts.error()));
  // The state has to be exactly "active", so an account here with the same address but in another
  // state leaves the flag false.
  entry.on_this_device = std::ranges::any_of(
      *accounts, [&](const auth::AccountView& a) { return a.state == "active" && a.address == entry.address; });
  return entry;
}

// An unknown account fails before any request goes out. The account is kept because its address
// supplies the domain when the answer has no usage. One entry that cannot be built fails the whole
// list, so a caller gets no partial result.
Result<InboxList> inboxes(Engine& engine, std::string_view account_id) {
  auto account = auth::account_by_id(engine, account_id);
  if (!account) return fail(std::move(account.error()));
  auto answer = auth::authed_send(engine, account_id,
                                  [&](const std::string& token) { return api::addresses(engine.api(), token); });
  if (!answer) return fail(std::move(answer.error()));
  InboxList list{.account_id = std::string(account_id), .can_manage = answer->can_manage};
  list.inboxes.reserve(answer->inboxes.size());
  for (const auto& inbox : answer->inboxes) {
    auto entry = mark_on_this_device(engine, inbox);
    if (!entry) return fail(std::move(entry.error()));
    list.inboxes.push_back(std::move(*entry));
  }
  // The key is the address after lower-casing. In the service's spelling "Bob@" would sort before
  // "alice@", since "B" (0x42) is below "a" (0x61); here alice comes first.
  std::ranges::stable_sort(list.inboxes, {}, &InboxEntry::address);
  if (answer->usage) {
    list.domain = answer->usage->domain;
    list.used = answer->usage->used;
    list.max = answer->usage->max;
  } else {
    // `max` is left unset in this branch, which the JSON shows as null rather than as a limit of
    // 0.
    list.domain = domain_after_last_at(account->address);
    list.used = answer->inboxes.size();
  }
  return list;
}

Result<CreatedInbox> create_inbox(Engine& engine, std::string_view account_id, const NewInbox& inbox) {
  auto account = auth::account_by_id(engine, account_id);
  if (!account) return fail(std::move(account.error()));
  const std::string local_part = auth::normalize_address(inbox.local_part);
  if (local_part.empty()) return fail(error::validation({"Enter the part before the @ — for example jobs."}));
  std::optional<std::string> display_name;
  if (inbox.display_name) {
    // `trimmed` only views the caller's string, so the name is copied into its own string before
    // it is kept.
    const std::string_view trimmed = utf8::trim_white_space(*inbox.display_name);
    if (!trimmed.empty()) display_name = std::string(trimmed);
  }
  std::optional<std::string> password;
  // An empty password is treated as none. The check below and the dereference of `password` at the
  // sign-in both rely on this.
  if (inbox.password && !inbox.password->empty()) password = inbox.password;
  if (inbox.add_to_app && !password) {
    return fail(error::validation({"Set a password to add the new inbox to this app."}));
  }
  auto created = auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::create_inbox(engine.api(), token, local_part, display_name, password);
  });
  // From here on the inbox exists on the service. A failing sign-in is therefore stored in the
  // result instead of being returned as the error of the call.
  if (!created) return fail(std::move(created.error()));
  KW_INFO(LOG_TARGET, "inbox created", {"account", account_id}, {"sign_in", inbox.add_to_app});
  CreatedInbox out;
  if (inbox.add_to_app) {
    // Signs in with the address the service returned, not one assembled from the typed local part.
    // `*password` is set here because the check before the request refused `add_to_app` without
    // one. The ask-password setting is taken over from the account that created the inbox.
    auto signed_in = auth::sign_in(engine, auth::ascii_lower(created->address), *password, account->ask_password);
    if (signed_in) {
      out.account = std::move(*signed_in);
    } else {
      out.sign_in_error = std::move(signed_in.error());
    }
  }
  // Has to come after the sign-in: the accounts are read at this moment, so a new account that was
  // just stored makes `on_this_device` true.
  auto entry = mark_on_this_device(engine, *created);
  if (!entry) return fail(std::move(entry.error()));
  out.inbox = std::move(*entry);
  return out;
}

// The service is asked first and the local account removed only after it agreed, because the
// removal takes away the account that the request is sent for.
Result<void> delete_address(Engine& engine, std::string_view account_id, std::string_view confirm) {
  if (auto account = auth::account_by_id(engine, account_id); !account) return fail(std::move(account.error()));
  // Only the surrounding white space goes; the case of the typed text is kept.
  const std::string typed(utf8::trim_white_space(confirm));
  auto deleted = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::delete_mailbox(engine.api(), token, typed); });
  if (!deleted) return fail(std::move(deleted.error()));
  if (auto removed = auth::remove_account(engine, account_id); !removed) return removed;
  KW_INFO(LOG_TARGET, "address deleted", {"account", account_id});
  engine.emit(events::AccountsChanged{});
  engine.emit(events::MessagesChanged{});
  return {};
}

}  // namespace kw::inboxes
