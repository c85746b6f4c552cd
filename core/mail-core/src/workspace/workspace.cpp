// Workspace sign-in and its second factor.
#include "workspace/workspace.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/utf8.hpp"
#include "workspace/workspace_internal.hpp"

namespace kw::workspace {
namespace {

ApiError mfa_expired() { return ApiError::new_("mfa_expired", "That sign-in timed out — enter your password again."); }

// What store_mailbox did: New made the account row, Again found it there, and Gone wrote nothing
// because an account known at the start has lost its row since.
enum class Stored { New, Again, Gone };

// The account row and every secret of one mailbox in one transaction, so a failure part-way
// never leaves an active account without its session or with another workspace's values.
// With `was_here` the account was on this device when the sign-in began: if its row has gone
// since (signed out or removed meanwhile), it stays gone.
Result<Stored> store_mailbox(Engine& engine, const api::LoginResponse& mailbox, const std::string& email,
                             const std::string& token, std::int64_t token_exp,
                             const std::optional<std::string>& password, bool ask_password, bool was_here) {
  const std::string& id = mailbox.mailbox.id;
  bool is_new = false;
  {
    auto db = engine.db();
    // Every early return below leaves this transaction uncommitted; only commit_session at the end
    // makes the writes last. New writes for the mailbox belong between the two.
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    // Checked inside the transaction, because the upsert below would otherwise bring back an
    // account the user removed while the service was answering.
    if (was_here) {
      auto exists = store::account_exists(db, id);
      if (!exists) return fail(exists.error());
      if (!*exists) return Stored::Gone;
    }
    auto row = auth::upsert_account_row(db, mailbox, ask_password);
    if (!row) return fail(row.error());
    is_new = *row;
    auto written = auth::write_session_secrets(db, id, mailbox, std::nullopt, ask_password);
    if (!written) return fail(written.error());
    // Renewed only through the workspace: no session secrets of its own beyond the token.
    for (const auto kind : {"refresh", "password"}) {
      if (auto r = auth::delete_secret(db, id, kind); !r) return fail(r.error());
    }
    // The values a later renewal works from. account_by_operator_email finds the workspace's
    // accounts by the "operator_email" written here, by exact match, so the email must be stored
    // in the same form it is looked up in.
    const std::pair<std::string_view, std::string> values[] = {
        {"operator_token", token}, {"operator_exp", std::to_string(token_exp)}, {"operator_email", email}};
    for (const auto& [kind, value] : values) {
      if (auto r = auth::write_secret(db, id, kind, value); !r) return fail(r.error());
    }
    // The password is kept only when one was given and the user did not choose to be asked. In the
    // other cases the secret is deleted, so a password stored by an earlier sign-in does not
    // outlive that choice.
    auto kept = password && !ask_password ? auth::write_secret(db, id, "operator_password", *password)
                                          : auth::delete_secret(db, id, "operator_password");
    if (!kept) return fail(kept.error());
    // Takes over both the database handle and the transaction; neither may be used after this
    // call.
    if (auto r = auth::commit_session(engine, std::move(db), std::move(*tx), id, mailbox.token, *written); !r) {
      return fail(r.error());
    }
  }
  return is_new ? Stored::New : Stored::Again;
}

}  // namespace

// Takes one of two ways. With a code it takes the held challenge out of the state and answers it;
// without one it logs in with email and password. Both answers go through mfa_step, which either
// signs the mailboxes in or holds a challenge for the next call.
Result<std::vector<auth::AccountView>> sign_in_workspace(Engine& engine, std::string_view email_in,
                                                         const std::string& password,
                                                         const std::optional<std::string>& code_in, bool ask_password) {
  std::optional<std::string> code;
  if (code_in) {
    auto trimmed = utf8::trim_white_space(*code_in);
    // A code of nothing but white space counts as no code, so the call goes on to the password
    // login.
    if (!trimmed.empty()) code = std::string(trimmed);
  }
  std::string email = auth::normalize_address(email_in);
  // The code form may send the code alone; the email then comes from the held challenge. If none
  // is held the email stays empty and fails the "@" check below.
  if (email.empty() && code) {
    auto held = state(engine).mfa_challenge.lock();
    email = *held ? (*held)->email : std::string();
  }
  // Registered before the first log line and request, so the password is already known to the
  // redaction when anything is written.
  if (!password.empty()) RedactionRegistry::register_text(password, RedactionKind::Password);
  KW_INFO(LOG_TARGET, "signing in with the Kestrelwing account", {"email", std::string_view(email)});
  if (email.find('@') == std::string::npos) {
    return fail(error::validation({"Enter the email you sign in to Kestrelwing with."}));
  }
  if (code) {
    std::optional<PendingMfaChallenge> challenge;
    {
      auto held = state(engine).mfa_challenge.lock();
      // Taken out under the lock, so two calls cannot answer the same challenge. It is gone even
      // when the email differs or the service refuses the code: the next attempt with a code then
      // gets "mfa_expired" and has to start from the password.
      challenge = std::exchange(*held, std::nullopt);
    }
    if (!challenge || challenge->email != email) return fail(mfa_expired());
    auto answer = api::operator_login_2fa(engine.api(), challenge->challenge_token, *code);
    if (!answer) return fail(std::move(answer.error()).to_api_error());
    // The password and the ask_password choice are those of the first step, held with the
    // challenge; the arguments of this call are not used for them.
    return mfa_step(engine, email, challenge->password, challenge->ask_password, *answer);
  }
  if (password.empty()) return fail(error::validation({"Enter the password for your Kestrelwing account."}));
  auto answer = api::operator_login(engine.api(), email, password);
  if (!answer) return fail(std::move(answer.error()).to_api_error());
  return mfa_step(engine, email, password, ask_password, *answer);
}

// Reached after the password login and again after the code. A token ends the sign-in even if the
// answer also asks for a second factor, and a challenge in the answer replaces the one held
// before.
Result<std::vector<auth::AccountView>> mfa_step(Engine& engine, const std::string& email, const std::string& password,
                                                bool ask_password, const api::OperatorLogin& answer) {
  if (answer.token) {
    std::optional<std::string> kept;
    if (!ask_password && !password.empty()) kept = password;
    auto ids = sign_in_operator_mailboxes(engine, email, *answer.token, kept, std::nullopt, ask_password);
    if (!ids) return fail(ids.error());
    return detail::views_of(engine, *ids);
  }
  if (answer.mfa_required && answer.challenge_token) {
    RedactionRegistry::register_text(*answer.challenge_token, RedactionKind::Token);
    *state(engine).mfa_challenge.lock() = PendingMfaChallenge{email, *answer.challenge_token, password, ask_password};
    return fail(detail::mfa_required());
  }
  return fail(detail::unexpected_answer());
}

// Stores each granted mailbox in its own transaction, sorts the ids into signed in, fresh and
// gone, then locks the known accounts that the service no longer lists. An error part-way ends the
// call, and the mailboxes stored before it stay stored.
Result<std::vector<std::string>> sign_in_operator_mailboxes(Engine& engine, const std::string& email,
                                                            const std::string& token,
                                                            const std::optional<std::string>& password,
                                                            const std::optional<std::vector<std::string>>& known,
                                                            bool ask_password) {
  RedactionRegistry::register_text(token, RedactionKind::Token);
  auto answer = api::operator_mailboxes(engine.api(), token);
  if (!answer) {
    if (answer.error().status == 404) return fail(auth::workspace_unavailable());
    return fail(std::move(answer.error()).to_api_error());
  }
  // An empty list is an error only at a first sign-in. In a renewal it means that nothing is
  // granted any more: the loop below locks every known account and the result is an empty list.
  if (answer->mailboxes.empty() && !known) {
    return fail(ApiError::new_("no_addresses",
                               "This Kestrelwing account has no addresses yet. Create one in the dashboard under "
                               "Inbox, then sign in again."));
  }
  // In whole seconds, like the claim. Without a readable claim at second 1,700,000,000 the expiry
  // becomes 1,700,432,000.
  const std::int64_t token_exp = token_exp_claim(token).value_or(time::now_ms() / 1000 + DEFAULT_WORKSPACE_LIFETIME_S);
  // False for every id when `known` is none, so a first sign-in never reports a mailbox as gone.
  auto was_known = [&](const std::string& id) { return known && std::ranges::find(*known, id) != known->end(); };
  std::vector<std::string> signed_in;
  std::vector<std::string> fresh;
  std::vector<std::string> gone;
  for (const auto& mailbox : answer->mailboxes) {
    const std::string& id = mailbox.mailbox.id;
    auto stored = store_mailbox(engine, mailbox, email, token, token_exp, password, ask_password, was_known(id));
    if (!stored) return fail(stored.error());
    if (*stored == Stored::Gone) {
      gone.push_back(id);
      continue;
    }
    signed_in.push_back(id);
    if (*stored == Stored::New) fresh.push_back(id);
  }
  if (known) {
    for (const auto& id : *known) {
      // Gone accounts are skipped as well, since they have no row left to lock. With a, b and c
      // known, a, b and new d granted, and b removed meanwhile: a and d are signed in, d is fresh,
      // b is left alone and c is locked.
      if (std::ranges::find(signed_in, id) != signed_in.end() || std::ranges::find(gone, id) != gone.end()) continue;
      KW_INFO(LOG_TARGET, "address no longer in the workspace; locked", {"account", std::string_view(id)});
      auth::set_account_state(engine, id, auth::TargetState::Locked);
    }
  }
  engine.emit(events::AccountsChanged{});
  // A renewal runs the task for new mailboxes only; a first sign-in runs it for all of them,
  // including those whose row already existed.
  for (const auto& id : known ? fresh : signed_in) auth::after_sign_in_task(engine, id);
  return signed_in;
}

Result<std::vector<std::string>> account_by_operator_email(Engine& engine, std::string_view email) {
  auto db = engine.db();
  return db.texts("SELECT account_id FROM secrets WHERE kind = ?1 AND value = ?2", "operator_email", email);
}

// The result of the delete is dropped on purpose: the account must reach SessionExpired even if
// its token could not be removed. The database handle is given back before the state change.
void clear_operator_token(Engine& engine, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    {
      auto db = engine.db();
      (void)auth::delete_secret(db, id, "operator_token");
    }
    auth::set_account_state(engine, id, auth::TargetState::SessionExpired);
  }
}

std::optional<std::int64_t> token_exp_claim(std::string_view token) {
  auto exp = auth::jwt_claim(token, "exp");
  if (!exp) return std::nullopt;
  auto seconds = json::convert::to_i64(*exp);
  if (!seconds) return std::nullopt;
  return *seconds;
}

// An absent `via` equals neither provider name and so gets the password wording, as does an
// unknown one. The provider is what the browser sign-in stored as "operator_via".
ApiError sign_in_ended_error(std::string_view email, const std::optional<std::string>& via) {
  std::string message;
  if (via == "google") {
    message = fmt::format("Your Kestrelwing sign-in ended — continue with Google as {} to keep reading.", email);
  } else if (via == "apple") {
    message = fmt::format("Your Kestrelwing sign-in ended — continue with Apple as {} to keep reading.", email);
  } else {
    message = fmt::format("Your Kestrelwing sign-in ended — enter the password for {} to continue.", email);
  }
  return ApiError::new_("session_expired", std::move(message));
}

// The deleter travels with the pointer, so the state is freed by code that sees the whole type.
ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

namespace detail {

ApiError mfa_required() {
  return ApiError::new_("mfa_required", "Enter the 6-digit code from your authenticator app.");
}

ApiError unexpected_answer() {
  return ApiError::new_("unexpected_answer", "Kestrelwing answered in a way this app does not understand. Try again.");
}

// Filters the full account list, so the views come in that list's order and not in the order of
// `ids`. An id without an account is left out without an error.
Result<std::vector<auth::AccountView>> views_of(Engine& engine, const std::vector<std::string>& ids) {
  auto views = auth::accounts(engine);
  if (!views) return fail(views.error());
  std::vector<auth::AccountView> out;
  for (auto& view : *views) {
    if (std::ranges::find(ids, view.id) != ids.end()) out.push_back(std::move(view));
  }
  return out;
}

}  // namespace detail

}  // namespace kw::workspace
