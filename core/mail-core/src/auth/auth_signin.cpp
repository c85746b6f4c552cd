// Mailbox sign-in, the work that follows it, and the claims of workspace tokens.
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/auth_internal.hpp"
#include "kw_base/base64.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/utf8.hpp"

namespace kw::auth {
namespace {

// Only shown inside the validation messages of both sign-in forms.
constexpr std::string_view SAMPLE_ADDRESS = "you@example.com";

ApiError already_signed_in(std::string_view address) {
  return ApiError::new_("already_signed_in", fmt::format("You're already signed in to {}.", address));
}

api::DeviceDescription device_description(Engine& engine) {
  DeviceInfo facts = device(engine);
  return {std::move(facts.name), std::move(facts.platform)};
}

// The id of the active account with that address.
Result<std::optional<std::string>> active_account_with(Engine& engine, std::string_view address) {
  // A locked or expired account is not reported, so it can be signed in again. The address is
  // compared exactly, so callers pass the normalized form.
  auto db = engine.db();
  return db.one(
      "SELECT id FROM accounts WHERE address = ?1 AND state = 'active'",
      [](const store::Statement& row) { return row.text(0); }, address);
}

// Runs in the background and drops the outcome, so no caller waits for it or fails with it. The
// strings are moved into the task because it may run after the caller has returned.
void spawn_revoke(Engine& engine, std::string name, std::string token, std::string device_id) {
  engine.tasks().spawn(std::move(name),
                       [&engine, token = std::move(token), device_id = std::move(device_id)](std::stop_token stop) {
                         (void)api::revoke_device(engine.api(), token, device_id, api::new_idempotency_key(), stop);
                       });
}

}  // namespace

Result<bool> upsert_account_row(store::Db& db, const api::LoginResponse& login, bool ask_password) {
  const std::string& id = login.mailbox.id;
  // Stored in lower case, so exact lookups by address do not depend on how the service spells it.
  const std::string address = ascii_lower(login.mailbox.address);
  // Has to be asked before the insert, after which the row exists in either case.
  auto exists = store::account_exists(db, id);
  if (!exists) return fail(exists.error());
  const bool existed = *exists;
  // The next free place at the end: positions 0, 1 and 4 give 5, and an empty table gives -1 + 1 =
  // 0.
  auto pos = db.integer("SELECT coalesce(max(position), -1) + 1 FROM accounts");
  if (!pos) return fail(pos.error());
  // On a repeat sign-in the update leaves out added_at and position, so the account keeps its age
  // and its place in the list. Clearing locked_since along with the state takes it out of reach of
  // remove_stale_accounts.
  if (auto r =
          db.run("INSERT INTO accounts (id, address, display_name, color, state, ask_password, added_at, "
                 "position) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?7) "
                 "ON CONFLICT(id) DO UPDATE SET address = excluded.address, "
                 "display_name = excluded.display_name, color = excluded.color, "
                 "ask_password = excluded.ask_password, state = 'active', locked_since = NULL",
                 id, address, login.mailbox.display_name.value_or(""),
                 login.mailbox.color.value_or(std::string(DEFAULT_COLOR)), ask_password ? 1 : 0, time::now_ms(), *pos);
      !r) {
    return fail(r.error());
  }
  // The account's own address may be there from an earlier sign-in; that row is then left as it
  // is.
  if (auto r =
          db.run("INSERT OR IGNORE INTO addresses (account_id, address, alias_id) VALUES (?1, ?2, NULL)", id, address);
      !r) {
    return fail(r.error());
  }
  return !existed;
}

// Signs in to a mailbox only. Input checks and the look for an active account come before the
// request, so a call that cannot succeed never reaches the service.
Result<AccountView> sign_in(Engine& engine, std::string_view address, const std::string& password, bool ask_password) {
  const std::string normal = normalize_address(address);
  // Registered before the first log line and before the password is passed on, so that redaction
  // knows it from the start.
  RedactionRegistry::register_text(password, RedactionKind::Password);
  KW_INFO(LOG_TARGET, "signing in", {"address", std::string_view(normal)}, {"ask_each_time", ask_password});
  if (normal.find('@') == std::string::npos) {
    return fail(error::validation({fmt::format("That address looks incomplete — use {}.", SAMPLE_ADDRESS)}));
  }
  if (password.empty()) return fail(error::validation({"Enter the password for this address."}));
  {
    // The block gives the database handle back before the network request below.
    auto db = engine.db();
    auto active = db.one(
        "SELECT state FROM accounts WHERE address = ?1",
        [](const store::Statement& row) -> Result<bool> { return row.raw_text(0) == std::string_view("active"); },
        normal);
    if (!active) return fail(active.error());
    // No row at all counts as not active. A row in another state passes as well and is made active
    // again by upsert_account_row.
    if (active->value_or(false)) return fail(already_signed_in(normal));
  }
  auto answer = api::login(engine.api(), normal, password, device_description(engine));
  if (!answer) return fail(std::move(answer.error()).to_api_error());
  return store_signed_in_account(engine, *answer, password, ask_password);
}

// Takes an address that may belong to a mailbox or to a workspace. Workspaces are handed to the
// upcalls, which finish the sign-in themselves; a mailbox goes on to the end of the function and
// is stored here.
Result<std::vector<AccountView>> sign_in_any(Engine& engine, std::string_view email, const std::string& password,
                                             const std::optional<std::string>& code, bool ask_password) {
  // A code of nothing but white space counts as no code and takes the ordinary path.
  if (code && !utf8::trim_white_space(*code).empty()) {
    return upcalls.sign_in_workspace(engine, email, password, code, ask_password);
  }
  const std::string normal = normalize_address(email);
  RedactionRegistry::register_text(password, RedactionKind::Password);
  KW_INFO(LOG_TARGET, "signing in", {"email", std::string_view(normal)}, {"ask_each_time", ask_password});
  if (normal.find('@') == std::string::npos) {
    return fail(error::validation({fmt::format("Enter your email address — {}.", SAMPLE_ADDRESS)}));
  }
  if (password.empty()) return fail(error::validation({"Enter your password."}));

  const auto device = device_description(engine);
  std::optional<api::LoginResponse> mailbox;
  // One request for both kinds; its answer says which one the address is.
  auto answer = api::sign_in(engine.api(), normal, password, device);
  if (answer) {
    if (!answer->is_mailbox()) {
      return upcalls.workspace_mfa_step(engine, normal, password, ask_password,
                                        std::get<api::OperatorLogin>(answer->answer));
    }
    mailbox = std::get<api::LoginResponse>(std::move(answer->answer));
  } else if (answer.error().status == 404) {
    // A 404 from the combined sign-in leads to the two separate logins, workspace first and
    // mailbox second.
    auto workspace = api::operator_login(engine.api(), normal, password);
    if (workspace) return upcalls.workspace_mfa_step(engine, normal, password, ask_password, *workspace);
    // Only a refusal of the credentials leads on to the mailbox login. Another failure says
    // nothing about the kind of address, so it is reported as it is.
    if (workspace.error().kind != ErrorKind::Auth) return fail(std::move(workspace.error()).to_api_error());
    auto login = api::login(engine.api(), normal, password, device);
    if (!login) return fail(std::move(login.error()).to_api_error());
    mailbox = std::move(*login);
  } else {
    return fail(std::move(answer.error()).to_api_error());
  }

  // Asked after the login, unlike in sign_in, because only the answer tells that the address is a
  // mailbox. Checking earlier would stop a workspace sign-in with the same address.
  auto active = active_account_with(engine, normal);
  if (!active) return fail(active.error());
  if (*active) {
    // The login above may have registered a new device for a session nobody will use, so it is
    // revoked with its own token.
    if (mailbox->device) spawn_revoke(engine, "revoke-fresh", mailbox->token, mailbox->device->id);
    return fail(already_signed_in(normal));
  }
  auto stored = store_signed_in_account(engine, *mailbox, password, ask_password);
  if (!stored) return fail(stored.error());
  // A mailbox gives exactly one account; the list form is there for workspaces, which can bring
  // several.
  return std::vector<AccountView>{std::move(*stored)};
}

// Writes the account row and the secrets in one transaction, and only after the commit announces
// the account and starts the background work. Both sign-in functions end here for a mailbox.
Result<AccountView> store_signed_in_account(Engine& engine, const api::LoginResponse& login,
                                            const std::optional<std::string>& password, bool ask_password) {
  const std::string& id = login.mailbox.id;
  KW_INFO(LOG_TARGET, "signed in", {"account", std::string_view(id)});
  {
    // One transaction, so a failure part-way leaves no half-signed-in account behind.
    auto db = engine.db();
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    if (auto row = upsert_account_row(db, login, ask_password); !row) return fail(row.error());
    auto written = write_session_secrets(db, id, login, password, ask_password);
    if (!written) return fail(written.error());
    // Takes over the handle and the transaction; neither `db` nor `tx` may be used after this
    // call.
    if (auto r = commit_session(engine, std::move(db), std::move(*tx), id, login.token, *written); !r) {
      return fail(r.error());
    }
  }
  // Sent after the commit, so whoever reads the accounts on this event finds the new row.
  engine.emit(events::AccountsChanged{});
  after_sign_in_task(engine, id);
  return account_by_id(engine, id);
}

void after_sign_in_task(Engine& engine, std::string_view account_id) {
  // The steps are read here, on the signing-in thread: whoever sets them (a module as it starts,
  // a test between runs) is not racing a task that is already running.
  engine.tasks().spawn("after-sign-in",
                       [&engine, id = std::string(account_id), steps = after_sign_in_steps()](std::stop_token stop) {
                         // One after another in a single task, in this order. A step that is not
                         // set is skipped, and a stop request ends the run before the next one
                         // begins.
                         for (auto step : {steps.refresh_addresses, steps.sync_account, steps.register_push}) {
                           if (stop.stop_requested()) return;
                           if (step) step(engine, id, stop);
                         }
                       });
}

// The token is that of the new session and the id that of the old device, as unlock passes them.
void revoke_previous_device_task(Engine& engine, std::string token, std::string device_id) {
  spawn_revoke(engine, "revoke-previous", std::move(token), std::move(device_id));
}

// Reads one claim from the middle part of a token. The signature is not checked, so the result is
// what the token says and no proof of it. A malformed token and a missing claim both give no
// value.
std::optional<Json> jwt_claim(std::string_view token, std::string_view name) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // From "h.p.s" this leaves "p"; a token without a second dot is taken to its end, so "h.p" gives
  // the same.
  if (const auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // The decoder is told to expect no padding, which is why trailing "=" characters are stripped
  // first.
  auto bytes = base64::decode(payload, base64::Alphabet::UrlSafe, base64::Padding::None);
  if (!bytes) return std::nullopt;
  auto value = kw::json::parse(*bytes);
  // Valid JSON can also be an array or a number, which has no members to look up.
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(name);
  if (it == value->end()) return std::nullopt;
  return std::move(*it);
}

}  // namespace kw::auth
