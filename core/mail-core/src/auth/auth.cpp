// The account store: account rows, their secrets, the account list, the token cache and the
// device facts.
#include "auth/auth.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "auth/auth_internal.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/utf8.hpp"

namespace kw::auth {
namespace {

// Keeps the accounts and their secrets in the database, with the session tokens mirrored in
// memory. accounts reads the account rows and completes each with fill_extras; account_by_id and
// unlocked_account_ids filter its list. A login's secrets go through write_session_secrets inside
// a transaction, and commit_session updates the cache once the commit has succeeded; load_sessions
// fills that cache from the database. set_account_state works the other way, dropping tokens from
// both places and announcing the change. Secrets are registered for log redaction whenever
// read_secret, write_secret or load_sessions handles them.
std::string_view state_word(std::string_view stored) {
  if (stored == "session_expired") return "sessionExpired";
  if (stored == "locked") return "locked";
  return "active";
}

std::string workspace_lock_message(std::string_view address) {
  return fmt::format("{} is no longer part of your Kestrelwing account, or you lost access to it.", address);
}

// One row of the account list, or none when a column cannot be read.
std::optional<std::pair<AccountView, bool>> read_account_row(const store::Statement& row) {
  // The column numbers follow the order of the SELECT in accounts, so the two have to change
  // together.
  auto id = row.text(0);
  auto address = row.text(1);
  auto name = row.text(2);
  auto color = row.text(3);
  auto state = row.text(4);
  auto locked_since = row.optional_integer(5);
  auto ask = row.integer(6);
  auto notify = row.integer(7);
  auto last_sync = row.optional_integer(8);
  auto unread = row.integer(9);
  auto device = row.integer(10);
  // These tests catch a column that failed to read. A NULL in locked_since or last_sync_at passes,
  // because those values are optional themselves.
  if (!id || !address || !name || !color || !state || !locked_since || !ask || !notify || !last_sync || !unread ||
      !device) {
    return std::nullopt;
  }
  AccountView view;
  view.id = std::move(*id);
  view.address = std::move(*address);
  view.display_name = std::move(*name);
  view.color = std::move(*color);
  view.state = std::string(state_word(*state));
  view.locked_since = *locked_since;
  view.ask_password = *ask != 0;
  view.notify = *notify != 0;
  view.last_sync_at = *last_sync;
  // A negative sum is raised to 0 first; cast directly, -1 would become 18446744073709551615
  // unread messages.
  view.unread = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *unread));
  const bool device_known = *device != 0;
  if (view.state == "locked") view.lock_message = lock_message(view.address, device_known);
  return std::pair{std::move(view), device_known};
}

// Adds what lives outside the account row: the account it was signed in through, the sign-in
// provider and the aliases. It needs view.id, view.address and view.state already set. A missing
// secret is no error; it leaves via_account empty and both provider flags false.
Result<void> fill_extras(store::Db& db, AccountView& view) {
  auto via = read_secret(db, view.id, "operator_email");
  if (!via) return fail(via.error());
  view.via_account = std::move(*via);
  auto provider = read_secret(db, view.id, "operator_via");
  if (!provider) return fail(provider.error());
  view.via_google = *provider == "google";
  view.via_apple = *provider == "apple";
  // Replaces the message set by read_account_row: for an address held through an account, the lock
  // is explained as lost access and not as a changed password or a sign-out.
  if (view.via_account && view.state == "locked") view.lock_message = workspace_lock_message(view.address);
  return db.each(
      "SELECT alias_id, address FROM addresses WHERE account_id = ?1 AND alias_id IS NOT NULL ORDER BY address",
      [&](const store::Statement& row) {
        auto id = row.text(0);
        auto address = row.text(1);
        if (id && address) view.aliases.push_back({std::move(*id), std::move(*address)});
      },
      view.id);
}

}  // namespace

// Absent optional values are written as null, so each key is present in every account object.
void to_json(Json& out, const AccountView& v) {
  Json aliases = Json::array();
  for (const auto& a : v.aliases) aliases.push_back({{"id", a.id}, {"address", a.address}});
  out = {
      {"id", v.id},
      {"address", v.address},
      {"displayName", v.display_name},
      {"color", v.color},
      {"state", v.state},
      {"lockedSince", json::or_null(v.locked_since)},
      {"askPassword", v.ask_password},
      {"notify", v.notify},
      {"unread", v.unread},
      {"lastSyncAt", json::or_null(v.last_sync_at)},
      {"aliases", std::move(aliases)},
      {"lockMessage", json::or_null(v.lock_message)},
      {"viaAccount", json::or_null(v.via_account)},
      {"viaGoogle", v.via_google},
      {"viaApple", v.via_apple},
  };
}

// Lists the accounts in their display order, with ties in position settled by the time they were
// added. For the unread number, 12 unsnoozed unread messages and 2 whose snooze has ended give 14;
// a message still snoozed is not counted.
Result<std::vector<AccountView>> accounts(Engine& engine) {
  auto db = engine.db();
  std::vector<AccountView> views;
  auto listed = db.each(
      "SELECT a.id, a.address, a.display_name, a.color, a.state, a.locked_since, a.ask_password, a.notify, "
      "a.last_sync_at, "
      // The unread inbox: the unsnoozed rows from the view counts, and the few snoozed ones whose
      // snooze has ended (counting the rows themselves reads every unread row of a large mailbox).
      "(SELECT coalesce(sum(c.n), 0) FROM message_counts c WHERE c.account_id = a.id AND c.folder = 'inbox' "
      " AND c.unread = 1 AND c.snoozed = 0) + "
      "(SELECT count(*) FROM messages m INDEXED BY idx_messages_snoozed WHERE m.account_id = a.id "
      " AND m.snoozed_until IS NOT NULL AND m.folder = 'inbox' AND m.unread = 1 AND m.snoozed_until <= ?1), "
      "EXISTS (SELECT 1 FROM secrets s WHERE s.account_id = a.id AND s.kind = 'device_id') "
      "FROM accounts a ORDER BY a.position, a.added_at",
      [&](const store::Statement& row) {
        // A row that cannot be read is left out, so one damaged account does not hide the others.
        if (auto read = read_account_row(row)) views.push_back(std::move(read->first));
      },
      time::now_ms());
  if (!listed) return fail(listed.error());
  // The extras run their own queries, so they wait until the listing query has finished. Unlike an
  // unreadable row, a failure here fails the whole list.
  for (auto& view : views) {
    if (auto filled = fill_extras(db, view); !filled) return fail(filled.error());
  }
  return views;
}

// Leaves out both locked accounts and those whose session has expired. The comparison uses the
// words of state_word, where any stored state it does not know counts as "active".
Result<std::vector<std::string>> unlocked_account_ids(Engine& engine) {
  auto all = accounts(engine);
  if (!all) return fail(all.error());
  std::vector<std::string> ids;
  for (auto& view : *all) {
    if (view.state == "active") ids.push_back(std::move(view.id));
  }
  return ids;
}

// Builds the complete list and picks one entry, so it costs as much as accounts and also fails
// when another account's extras cannot be read.
Result<AccountView> account_by_id(Engine& engine, std::string_view account_id) {
  auto all = accounts(engine);
  if (!all) return fail(all.error());
  for (auto& view : *all) {
    if (view.id == account_id) return std::move(view);
  }
  return fail(store::account_not_found());
}

// Registers a secret's text so that log lines can have it masked. Kinds not named here, such as
// "device_id" or "token_exp", are not registered; a new kind holding a credential needs a branch.
void redact_secret(std::string_view kind, std::string_view value) {
  if (kind == "token" || kind == "refresh" || kind == "operator_token") {
    RedactionRegistry::register_text(value, RedactionKind::Token);
  } else if (kind == "password" || kind == "operator_password") {
    RedactionRegistry::register_text(value, RedactionKind::Password);
  } else if (kind == "push_token" || kind == "push_sent") {
    // These two kinds hold a JSON object, so its "token" member is registered rather than the
    // whole text. Text that does not parse, or has no string there, registers nothing.
    const auto parsed = json::parse(value);
    if (parsed && parsed->is_object()) {
      auto token = parsed->find("token");
      if (token != parsed->end() && token->is_string()) {
        RedactionRegistry::register_text(token->get_ref<const std::string&>(), RedactionKind::Token);
      }
    }
  }
}

// The result has two layers: a failure means the query went wrong, while an empty optional means
// that the account has no secret of this kind.
Result<std::optional<std::string>> read_secret(store::Db& db, std::string_view account_id, std::string_view kind) {
  auto value = db.one(
      "SELECT value FROM secrets WHERE account_id = ?1 AND kind = ?2",
      [](const store::Statement& row) { return row.text(0); }, account_id, kind);
  if (value && *value) redact_secret(kind, **value);
  return value;
}

// The value is registered before it is stored, so even an error from the statement comes after the
// redaction is in place. An account holds one value per kind; writing again replaces it.
Result<void> write_secret(store::Db& db, std::string_view account_id, std::string_view kind, std::string_view value) {
  redact_secret(kind, value);
  return db.run(
      "INSERT INTO secrets (account_id, kind, value) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(account_id, kind) DO UPDATE SET value = excluded.value",
      account_id, kind, value);
}

Result<void> delete_secret(store::Db& db, std::string_view account_id, std::string_view kind) {
  return db.run("DELETE FROM secrets WHERE account_id = ?1 AND kind = ?2", account_id, kind);
}

// Turns a lifetime such as "15m" into seconds: the digits give 15, the suffix gives 60, and the
// result is 900. "3600" has no suffix and stays 3600, and an unknown single letter also counts as
// seconds. Text without leading digits, or with a number too large for 64 bits, gives
// DEFAULT_LIFETIME_S.
std::int64_t lifetime_seconds(std::string_view expires_in) {
  const std::string_view text = utf8::trim_white_space(expires_in);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
  if (digits == 0 || ec != std::errc()) return DEFAULT_LIFETIME_S;
  const std::string_view rest = text.substr(digits);
  if (rest.size() != 1) return n;
  std::int64_t unit = 1;
  if (rest == "m") unit = 60;
  if (rest == "h") unit = 3600;
  if (rest == "d") unit = 86'400;
  // Dividing the maximum by the unit tests for overflow without causing it, since signed overflow
  // is undefined. A lifetime too long to express becomes the largest one.
  if (n > std::numeric_limits<std::int64_t>::max() / unit) return std::numeric_limits<std::int64_t>::max();
  return n * unit;
}

namespace {

// The secret rows of one login; `expires_at` is the token's expiry in Unix seconds.
Result<void> write_session_rows(store::Db& db, std::string_view id, const api::LoginResponse& login,
                                std::int64_t expires_at, const std::optional<std::string>& password,
                                bool ask_password) {
  // The token and its expiry are written as a pair because load_sessions joins the two rows and
  // skips a token without an expiry.
  if (auto r = write_secret(db, id, "token", login.token); !r) return r;
  if (auto r = write_secret(db, id, "token_exp", std::to_string(expires_at)); !r) return r;
  // A login without a refresh token relies on the password. When no password was passed in either,
  // the other stored secrets stay as they are.
  if (!login.refresh_token) {
    if (!password) return {};
    auto kept = ask_password ? delete_secret(db, id, "password") : write_secret(db, id, "password", *password);
    if (!kept) return kept;
    // These belong to a login with a refresh token and would be stale beside a password login.
    // With "device_id" gone, the lock message speaks of a changed password again.
    for (std::string_view kind : {"refresh", "device_id", "push_sent"}) {
      if (auto r = delete_secret(db, id, kind); !r) return r;
    }
    return {};
  }
  // With ask_password set, nothing that could renew the session unattended stays stored: neither
  // the refresh token here nor the password below.
  auto kept = ask_password ? delete_secret(db, id, "refresh") : write_secret(db, id, "refresh", *login.refresh_token);
  if (!kept) return kept;
  if (auto r = delete_secret(db, id, "password"); !r) return r;
  if (login.device) {
    auto stored = read_secret(db, id, "device_id");
    if (!stored) return fail(stored.error());
    // The old id has to be compared before it is overwritten. A different or missing id means
    // another device registration, so the "push_sent" record no longer applies. If the login names
    // no device, the stored id stays.
    if (*stored != login.device->id) {
      if (auto r = delete_secret(db, id, "push_sent"); !r) return r;
    }
    if (auto r = write_secret(db, id, "device_id", login.device->id); !r) return r;
  }
  return {};
}

// The addition saturates, because lifetime_seconds may return the largest 64-bit number and adding
// the current time to that would overflow.
std::int64_t session_expiry(const api::LoginResponse& login) {
  return time::saturating_add(time::now_ms() / 1000, lifetime_seconds(login.expires_in));
}

}  // namespace

// Writes several rows without opening a transaction of its own, so the caller should hold one to
// keep a failure from leaving half a login. The returned expiry is the one stored, for the caller
// to put in the cache.
Result<std::int64_t> write_session_secrets(store::Db& db, std::string_view id, const api::LoginResponse& login,
                                           const std::optional<std::string>& password, bool ask_password) {
  const std::int64_t expires_at = session_expiry(login);
  if (auto r = write_session_rows(db, id, login, expires_at, password, ask_password); !r) return fail(r.error());
  return expires_at;
}

// The presence check, the optional reactivation and the secrets share one transaction, which is
// committed at the very end by commit_session. An error on the way returns before the commit and
// leaves the session cache untouched.
Result<void> store_session_secrets(Engine& engine, std::string_view account_id, const api::LoginResponse& login,
                                   const std::optional<std::string>& password, bool ask_password, bool reactivate) {
  auto db = engine.db();
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  // A renewal still running when its account is signed out must not leave secrets behind.
  if (auto present = detail::account_state(db, account_id); !present) return fail(present.error());
  if (reactivate) {
    if (auto r = db.run("UPDATE accounts SET state = 'active', locked_since = NULL WHERE id = ?1", account_id); !r) {
      return r;
    }
  }
  auto written = write_session_secrets(db, account_id, login, password, ask_password);
  if (!written) return fail(written.error());
  return commit_session(engine, std::move(db), std::move(*tx), account_id, login.token, *written);
}

Result<void> commit_session(Engine& engine, store::Db db, store::Transaction tx, std::string_view account_id,
                            std::string token, std::int64_t expires_at) {
  // The cache is changed after a successful commit, so it does not hold a token the database
  // refused. The connection is given back before the session lock is taken, which keeps the two
  // from being held together.
  if (auto r = tx.commit(); !r) return r;
  { const store::Db released = std::move(db); }
  cache_session(engine, account_id, SessionEntry{std::move(token), expires_at});
  return {};
}

// Returns a copy, so the lock is released before the caller uses the entry. The expiry is not
// checked here; an outdated session is returned like any other.
std::optional<SessionEntry> cached_session(Engine& engine, std::string_view account_id) {
  auto sessions = state(engine).sessions.lock();
  const auto it = sessions->find(std::string(account_id));
  if (it == sessions->end()) return std::nullopt;
  return it->second;
}

void cache_session(Engine& engine, std::string_view account_id, SessionEntry entry) {
  (*state(engine).sessions.lock())[std::string(account_id)] = std::move(entry);
}

void forget_session(Engine& engine, std::string_view account_id) {
  state(engine).sessions.lock()->erase(std::string(account_id));
}

// Collects the sessions in a local map first and publishes them once the connection is released.
// Entries already cached for other accounts remain.
Result<void> load_sessions(Engine& engine) {
  SessionCache loaded;
  {
    auto db = engine.db();
    // Every stored secret is known to the redaction registry before any line can be logged: a
    // service error text may quote a refresh or workspace token that nothing has read yet.
    auto registered = db.each("SELECT kind, value FROM secrets", [](const store::Statement& row) {
      auto kind = row.text(0);
      auto value = row.text(1);
      if (kind && value) redact_secret(*kind, *value);
    });
    if (!registered) return registered;
    auto read = db.each(
        "SELECT t.account_id, t.value, e.value FROM secrets t "
        "JOIN secrets e ON e.account_id = t.account_id AND e.kind = 'token_exp' "
        "WHERE t.kind = 'token'",
        [&](const store::Statement& row) {
          auto id = row.text(0);
          auto token = row.text(1);
          auto expiry = row.text(2);
          if (!id || !token || !expiry) return;  // a row that cannot be read is skipped
          loaded[*id] = SessionEntry{std::move(*token), parse_stored_expiry(*expiry)};
        });
    if (!read) return read;
  }
  auto sessions = state(engine).sessions.lock();
  for (auto& [id, entry] : loaded) (*sessions)[id] = std::move(entry);
  return {};
}

std::string_view default_device_name() {
  if (BUILD_OS == "macos") return "Mac";
  if (BUILD_OS == "linux") return "Linux computer";
  return "Kestrelwing Mail";
}

// Gives a copy taken under the lock; a later set_device_name does not change it.
DeviceInfo device(Engine& engine) { return *state(engine).device.lock(); }

void set_device_name(Engine& engine, std::string name) { state(engine).device.lock()->name = std::move(name); }

// The deleter travels with the pointer, so code that destroys the state does not need the
// definition of State.
ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

std::string lock_message(std::string_view address, bool device_known) {
  return device_known ? fmt::format("{} was signed out on this device. Sign in again to see this mail.", address)
                      : fmt::format("The password for {} was changed. Sign in again to see this mail.", address);
}

ApiError account_locked_error(std::string_view address, bool device_known) {
  ApiError e;
  e.kind = ErrorKind::Auth;
  e.code = "account_locked";
  e.message = lock_message(address, device_known);
  return e;
}

// Changes ASCII letters alone and ignores the locale, so the bytes of UTF-8 characters pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalize_address(std::string_view address) { return ascii_lower(utf8::trim_white_space(address)); }

bool is_agent_address(std::string_view address) {
  const std::string normal = normalize_address(address);
  const auto at = normal.find('@');
  if (at == std::string::npos) return false;
  return normal.compare(0, 6, "agent-") == 0 && std::string_view(normal).substr(at + 1).starts_with("agents.");
}

// Ends an account's session after it was locked or expired. An agent inbox that gets locked is
// removed altogether; other accounts keep their row and change state. Database failures are
// ignored on purpose of the void result, and the cached session is forgotten in either case.
void set_account_state(Engine& engine, std::string_view account_id, TargetState target) {
  if (target == TargetState::Locked) {
    std::optional<std::string> address;
    {
      // The inner scope gives the connection back before remove_account runs on the same engine.
      // If the address cannot be read, the account is treated as an ordinary one and locked below.
      auto db = engine.db();
      if (auto found = db.one(
              "SELECT address FROM accounts WHERE id = ?1", [](const store::Statement& row) { return row.text(0); },
              account_id)) {
        address = std::move(*found);
      }
    }
    if (address && is_agent_address(*address)) {
      KW_INFO(LOG_TARGET, "agent inbox gone; removed from this device", {"account", account_id});
      (void)remove_account(engine, account_id);
      engine.emit(events::AccountsChanged{});
      engine.emit(events::MessagesChanged{});
      return;
    }
  }
  {
    auto db = engine.db();
    // In the statement below, coalesce keeps the first lock time: an account locked at 1000 and
    // locked again at 2000 still shows 1000. An expired session clears it.
    const std::string_view state = target == TargetState::Locked ? "locked" : "session_expired";
    (void)db.run(
        "UPDATE accounts SET state = ?2, locked_since = CASE WHEN ?2 = 'locked' THEN coalesce(locked_since, ?3) "
        "ELSE NULL END WHERE id = ?1",
        account_id, state, time::now_ms());
    (void)delete_secret(db, account_id, "token");
    remove_account_cache_dir(engine, account_id);
    (void)delete_secret(db, account_id, "refresh");
    (void)delete_secret(db, account_id, "push_sent");
    // An expired session keeps its stored password, while a lock deletes it. "device_id" survives
    // both, which lets the lock message tell a signed-out device from a changed password.
    if (target == TargetState::Locked) (void)delete_secret(db, account_id, "password");
  }
  forget_session(engine, account_id);
  engine.emit(events::AccountsChanged{});
  engine.emit(events::MessagesChanged{});
}

// Switching this on deletes the password and the refresh token but leaves the current token, so a
// running session continues. Switching it off restores nothing; the next login stores its secret
// again.
Result<void> set_ask_password(Engine& engine, std::string_view account_id, bool ask) {
  {
    auto db = engine.db();
    if (auto r = db.run("UPDATE accounts SET ask_password = ?2 WHERE id = ?1", account_id, ask ? 1 : 0); !r) return r;
    if (ask) {
      if (auto r = delete_secret(db, account_id, "password"); !r) return r;
      if (auto r = delete_secret(db, account_id, "refresh"); !r) return r;
    }
  }
  engine.emit(events::AccountsChanged{});
  return {};
}

// Succeeds for an active account and otherwise gives the reason for the refusal. It compares the
// stored words, such as "session_expired", not the ones state_word returns.
Result<void> account_for_files(Engine& engine, std::string_view account_id) {
  auto db = engine.db();
  auto account = detail::account_state(db, account_id);
  if (!account) return fail(account.error());
  if (account->state == "active") return {};
  // An expired session gets the signed-out wording without a look at "device_id"; that lookup
  // decides the wording for locked accounts.
  if (account->state != "locked") return fail(account_locked_error(account->address, true));
  auto device = read_secret(db, account_id, "device_id");
  if (!device) return fail(device.error());
  return fail(account_locked_error(account->address, device->has_value()));
}

// Accepts an optional sign and then digits up to the end: "+12" gives 12, "-5" gives -5, while
// "12x" and an empty text give 0. As Unix seconds 0 lies in 1970, so an unreadable expiry counts
// as long past.
std::int64_t parse_stored_expiry(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) {
    // The negative range reaches one further than the positive one. That last magnitude,
    // 9223372036854775808, does not fit a signed number before negation, so it is mapped to
    // INT64_MIN directly.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return static_cast<std::int64_t>(magnitude);
}

namespace detail {

// Separates a query that failed from an account that does not exist; store_session_secrets relies
// on the second to stop a late renewal. The state is returned as stored.
Result<AccountState> account_state(store::Db& db, std::string_view account_id) {
  auto found = db.one(
      "SELECT address, state FROM accounts WHERE id = ?1",
      [](const store::Statement& row) -> Result<AccountState> {
        auto address = row.text(0);
        if (!address) return fail(address.error());
        auto state = row.text(1);
        if (!state) return fail(state.error());
        return AccountState{std::move(*address), std::move(*state)};
      },
      account_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(store::account_not_found());
  return std::move(**found);
}

}  // namespace detail

ApiError workspace_unavailable() {
  return ApiError::new_("workspace_signin_unavailable",
                        "This Kestrelwing server does not offer signing in with your account yet — sign in with "
                        "an address instead.");
}

}  // namespace kw::auth
