// Push registration.
#include "push/push.hpp"

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/utf8.hpp"
#include "push/push_internal.hpp"
#include "sync/sync.hpp"

namespace kw::push {
namespace {

// The installation's token belongs to no account.
constexpr std::string_view INSTALLATION = "";

// The two sides of the reconciliation: `token` is what the installation holds now, `sent` what was
// last recorded as registered for this account.
struct Secrets {
  std::optional<PushToken> token;
  std::optional<PushToken> sent;
  bool has_session = false;  // a device session or a workspace behind the account
};

// All four reads share one database handle, which is gone by the time the caller talks to the
// service. A stored record that cannot be parsed counts as absent, so an unreadable "push_sent"
// leads to a new registration, not an error.
Result<Secrets> read_secrets(Engine& engine, std::string_view account_id) {
  auto db = engine.db();
  Secrets out;
  auto token = auth::read_secret(db, INSTALLATION, "push_token");
  if (!token) return fail(token.error());
  auto sent = auth::read_secret(db, account_id, "push_sent");
  if (!sent) return fail(sent.error());
  auto device = auth::read_secret(db, account_id, "device_id");
  if (!device) return fail(device.error());
  auto workspace = auth::read_secret(db, account_id, "operator_email");
  if (!workspace) return fail(workspace.error());
  if (*token) out.token = read_push_token(**token);
  if (*sent) out.sent = read_push_token(**sent);
  out.has_session = device->has_value() || workspace->has_value();
  return out;
}

// A mark blocks until its time is reached: a failure at 1,000,000 with a wait of 120,000 blocks a
// run at 1,119,999 but not one at 1,120,000. Expired marks stay in the map and do no harm.
bool blocked(Engine& engine, const std::string& account_id, std::int64_t now) {
  auto marks = backoff_lock(engine);
  auto it = marks->find(account_id);
  return it != marks->end() && it->second > now;
}

void clear_marks(Engine& engine) { backoff_lock(engine)->clear(); }

// After a withdrawal the record is deleted, so later runs find neither token nor record and send
// nothing.
Result<void> record_outcome(Engine& engine, std::string_view account_id, const std::optional<PushToken>& token) {
  auto db = engine.db();
  return token ? auth::write_secret(db, account_id, "push_sent", push_token_record(*token))
               : auth::delete_secret(db, account_id, "push_sent");
}

Result<void> withdraw(Engine& engine, std::string_view account_id, std::string_view key, std::stop_token stop) {
  return auth::authed_send(
      engine, account_id,
      [&](const std::string& bearer) { return api::unregister_push(engine.api(), bearer, key, stop); }, stop);
}

// The limit counts bytes, not characters. utf8::next moves `i` past each code point, which is why
// the loop has no step of its own.
bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) return false;
  for (std::size_t i = 0; i < token.size();) {
    if (utf8::is_white_space(utf8::next(token, i))) return false;
  }
  return true;
}

}  // namespace

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

// set_push_token compares this text with the stored one to detect a change, so the same token must
// keep giving the same text.
std::string push_token_record(const PushToken& token) {
  return Json{{"platform", token.platform}, {"token", token.token}}.dump();
}

std::optional<PushToken> read_push_token(std::string_view text) {
  static constexpr json::Field<PushToken> fields[] = {
      json::field<&PushToken::platform>("platform"),
      json::field<&PushToken::token>("token"),
  };
  // A member given twice makes the record unusable rather than letting the last one win.
  auto parsed = json::parse(text, json::Repeats::Noted);
  if (!parsed) return std::nullopt;
  auto read = json::read_record<PushToken>(*parsed, "struct PushToken", fields, json::Order::Declared);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The stored token and the record decide the work. Neither present: false, no request. Both equal:
// true, no request. A token that differs from the record, or has none, is registered; a record
// without a token is withdrawn, and the result is false even on success.
Result<bool> register_push_device(Engine& engine, std::string_view account_id, std::stop_token stop) {
  auto secrets = read_secrets(engine, account_id);
  if (!secrets) return fail(secrets.error());
  const auto& token = secrets->token;
  if (!token && !secrets->sent) return false;
  if (token && secrets->sent == token) return true;
  if (!secrets->has_session) return false;
  auto account = auth::account_by_id(engine, account_id);
  if (!account) return fail(account.error());
  if (account->state != "active") return false;

  const std::string id(account_id);
  // Taken before the request, so the wait after a failure counts from the start of the attempt.
  const std::int64_t now = time::now_ms();
  if (blocked(engine, id, now)) return false;

  // Made once outside the callbacks, so every request sent within this attempt carries the same
  // key.
  const std::string key = api::new_idempotency_key();
  Result<void> sent;
  if (token) {
    auto registered = auth::authed_send(
        engine, account_id,
        [&](const std::string& bearer) {
          return api::register_push(engine.api(), bearer, token->platform, token->token, key, stop);
        },
        stop);
    if (!registered) sent = fail(std::move(registered.error()));
  } else {
    sent = withdraw(engine, account_id, key, stop);
  }

  // A cancelled request leaves no back-off mark, so the next run may try at once. A request that
  // succeeded before the stop is still recorded below.
  if (!sent && stop.stop_requested()) return false;
  if (!sent) {
    const std::int64_t wait = auth::names_not_found(sent.error()) ? NOT_FOUND_RETRY_MS : RETRY_MS;
    (*backoff_lock(engine))[id] = time::saturating_add(now, wait);
    KW_INFO(LOG_TARGET, "push registration not done; will retry", {"account", account_id},
            {"code", std::string_view(sent.error().code)});
    return false;
  }
  // Recorded only after the service accepted. If the write fails, the old record stays and the
  // next run repeats the request.
  if (auto stored = record_outcome(engine, account_id, token); !stored) return fail(stored.error());
  backoff_lock(engine)->erase(id);
  KW_INFO(LOG_TARGET, "push registration updated", {"account", account_id}, {"registered", token.has_value()});
  return token.has_value();
}

// The lambda releases the database handle before the request goes out. Back-off marks are not
// consulted, so a withdrawal is attempted even while registration is waiting.
void unregister_device(Engine& engine, std::string_view account_id, std::stop_token stop) {
  auto sent = [&] {
    auto db = engine.db();
    return auth::read_secret(db, account_id, "push_sent");
  }();
  if (!sent || !*sent) return;
  (void)withdraw(engine, account_id, api::new_idempotency_key(), stop);
}

Result<std::uint64_t> set_push_token(Engine& engine, std::string_view platform, std::string_view token) {
  const std::string_view trimmed = utf8::trim_white_space(token);
  if (platform != "apns" && platform != "fcm") {
    return fail(ApiError::new_("bad_argument", fmt::format("platform: expected apns or fcm, got {}", platform)));
  }
  if (!valid_token(trimmed)) return fail(ApiError::new_("bad_argument", "token: not a push token"));
  const std::string text = push_token_record({std::string(platform), std::string(trimmed)});
  bool changed = false;
  {
    auto db = engine.db();
    auto stored = auth::read_secret(db, INSTALLATION, "push_token");
    if (!stored) return fail(stored.error());
    changed = *stored != text;
  }
  {
    // This handle must go before the registrations below, since each one opens the database again
    // through read_secrets.
    auto db = engine.db();
    if (auto written = auth::write_secret(db, INSTALLATION, "push_token", text); !written) {
      return fail(written.error());
    }
  }
  // A new token deserves a fresh attempt for every account, so earlier marks are dropped. Setting
  // the same token again keeps them, and repeated calls cannot defeat the back-off.
  if (changed) {
    KW_INFO(LOG_TARGET, "push token changed", {"platform", platform});
    clear_marks(engine);
  }
  auto ids = auth::unlocked_account_ids(engine);
  if (!ids) return fail(ids.error());
  std::uint64_t count = 0;
  for (const auto& id : *ids) {
    // Runs even when the token is unchanged, so accounts not yet registered catch up. An account
    // that fails is left out of the count without stopping the others; one already in step counts
    // without a request.
    if (auto done = register_push_device(engine, id); done && *done) ++count;
  }
  return count;
}

// The token is deleted first: each run below then finds a record without a token and withdraws it.
// A withdrawal that fails keeps its record, so a later run can try again.
Result<void> clear_push_token(Engine& engine) {
  {
    auto db = engine.db();
    if (auto removed = auth::delete_secret(db, INSTALLATION, "push_token"); !removed) return removed;
  }
  clear_marks(engine);
  auto ids = auth::unlocked_account_ids(engine);
  if (!ids) return fail(ids.error());
  for (const auto& id : *ids) (void)register_push_device(engine, id);
  return {};
}

Result<std::optional<std::string>> push_received(Engine& engine, const std::optional<Json>& data) {
  std::optional<std::string> picked;
  if (data) {
    // When "kw" is an object, only its own "mailboxId" is read: {"kw": {}, "mailboxId": "a"} names
    // no account, while {"mailboxId": "a"} names "a".
    const Json* where = &*data;
    if (data->is_object()) {
      if (auto kw = data->find("kw"); kw != data->end() && kw->is_object()) where = &*kw;
    }
    const Json* named = nullptr;
    if (where->is_object()) {
      if (auto it = where->find("mailboxId"); it != where->end() && it->is_string()) named = &*it;
    }
    if (named) {
      auto ids = auth::unlocked_account_ids(engine);
      if (!ids) return fail(ids.error());
      for (const auto& id : *ids) {
        // The payload's id is only compared with the active accounts, so an unknown one leaves
        // `picked` empty and the refresh covers them all.
        if (id == named->get_ref<const std::string&>()) {
          picked = id;
          break;
        }
      }
    }
  }
  KW_INFO(LOG_TARGET, "push received", {"known", picked.has_value()});
  // The named account's inbox; every active account's when the payload names none we know.
  if (auto refreshed = sync::refresh(engine, picked, "inbox"); !refreshed) return fail(refreshed.error());
  return picked;
}

}  // namespace kw::push
