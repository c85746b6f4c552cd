// Renewal of the mailboxes signed in through a workspace account.
#include <algorithm>

#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "workspace/workspace.hpp"

namespace kw::workspace {
namespace {

// Gives the session token the engine holds in its cache for this account, or nothing when no
// session is cached. The token's expiry is not looked at here.
std::optional<std::string> cached_token(Engine& engine, std::string_view account_id) {
  auto session = auth::cached_session(engine, account_id);
  if (!session) return std::nullopt;
  return std::move(session->token);
}

// What the store keeps for one mailbox of a workspace. An empty token or password means that none
// was stored, and exp stays 0 when there is no stored expiry.
struct Stored {
  bool ask_password = false;
  std::optional<std::string> token;
  std::int64_t exp = 0;
  std::optional<std::string> password;
};

// Reads the four values for one account. A secret that cannot be read ends the renewal with its
// error, while a secret that is merely absent comes back empty.
Result<Stored> read_stored(Engine& engine, std::string_view account_id) {
  auto db = engine.db();
  Stored out;
  auto ask = db.one(
      "SELECT ask_password FROM accounts WHERE id = ?1",
      [](const store::Statement& row) -> Result<bool> { return row.integer(0).value_or(0) != 0; }, account_id);
  // A failed query or a missing account row counts as false here, unlike a failed read of a secret
  // below.
  out.ask_password = ask && ask->value_or(false);
  auto token = auth::read_secret(db, account_id, "operator_token");
  if (!token) return fail(token.error());
  auto exp = auth::read_secret(db, account_id, "operator_exp");
  if (!exp) return fail(exp.error());
  auto password = auth::read_secret(db, account_id, "operator_password");
  if (!password) return fail(password.error());
  out.token = std::move(*token);
  out.exp = *exp ? auth::parse_stored_expiry(**exp) : 0;
  out.password = std::move(*password);
  return out;
}

ApiError operator_expired() { return ApiError::new_("operator_expired", ""); }

// The outcome of a sign-in that succeeded, for the account being renewed.
Result<std::string> token_after(Engine& engine, std::string_view account_id, const std::string& email,
                                const std::vector<std::string>& signed_in) {
  // The workspace sign-in can succeed for its other mailboxes and still leave this one out. That
  // is reported as a locked account, not as an ended sign-in.
  if (std::ranges::find(signed_in, account_id) == signed_in.end()) {
    return fail(ApiError::new_("account_locked", "This address was removed from your Kestrelwing account."));
  }
  if (auto token = cached_token(engine, account_id)) return std::move(*token);
  return fail(sign_in_ended_error(email, std::nullopt));
}

}  // namespace

Result<std::string> renew_operator_session(Engine& engine, std::string_view account_id, const std::string& email) {
  // Taken before waiting for the lock, so that a token which changed during the wait can be told
  // from the one the caller already found wanting.
  const auto snapshot = cached_token(engine, account_id);
  // The lock is keyed by the workspace address, not by the mailbox, so mailboxes of one workspace
  // renew one after another and can share a single sign-in.
  const auto lock = auth::renew_lock(engine, "operator:" + email);
  std::lock_guard held(*lock);
  if (auto session = auth::cached_session(engine, account_id);
      session && time::seconds_left(session->expires_at) > auth::REUSE_MARGIN_S &&
      (!snapshot || session->token != *snapshot)) {
    return std::move(session->token);  // another renewal of the workspace signed it in meanwhile
  }
  auto ids = account_by_operator_email(engine, email);
  if (!ids) return fail(ids.error());
  auto stored = read_stored(engine, account_id);
  if (!stored) return fail(stored.error());

  std::optional<std::string> token = stored->token;
  const std::int64_t stored_left = time::seconds_left(stored->exp);
  // The stored token is exchanged only while its remaining time lies within both bounds. A failed
  // exchange is just logged, and the old token is still tried below.
  if (token && stored_left >= RENEW_MIN_LEFT_S && stored_left <= RENEW_MAX_LEFT_S) {
    auto renewed = api::renew_operator_session(engine.api(), *token);
    if (renewed) {
      if (renewed->token) {
        RedactionRegistry::register_text(*renewed->token, RedactionKind::Token);
        KW_INFO(LOG_TARGET, "account sign-in renewed");
        token = *renewed->token;
      }
    } else {
      const auto& e = renewed.error();
      KW_INFO(LOG_TARGET, "account sign-in not renewed", {"code", std::string_view(e.code)}, {"status", e.status});
    }
  }

  // Starts as expired, so a missing token or one about to run out takes the same path to the
  // password as a refused one.
  Result<std::vector<std::string>> outcome = fail(operator_expired());
  if (token) {
    // The token's own expiry claim comes first, because after an exchange the stored expiry still
    // belongs to the old token.
    const std::int64_t exp = token_exp_claim(*token).value_or(stored->exp);
    if (time::seconds_left(exp) > auth::REUSE_MARGIN_S) {
      outcome = sign_in_operator_mailboxes(engine, email, *token, stored->password, *ids, stored->ask_password);
    }
  }
  if (outcome) return token_after(engine, account_id, email, *outcome);
  // Other failures, such as a lost connection, say nothing about the credentials. They are
  // returned at once and the stored token and password stay.
  if (outcome.error().kind != ErrorKind::Auth && outcome.error().code != "operator_expired") {
    return fail(std::move(outcome.error()));
  }

  // The password fallback.
  std::optional<std::string> via;
  {
    // The inner block gives the database handle back before the network call. A failed read leaves
    // via empty, which affects only the wording of the error.
    auto db = engine.db();
    auto read = auth::read_secret(db, account_id, "operator_via");
    if (read) via = std::move(*read);
  }
  if (!stored->password) {
    clear_operator_token(engine, *ids);
    return fail(sign_in_ended_error(email, via));
  }
  auto login = api::operator_login(engine.api(), email, *stored->password);
  if (!login) {
    // The service refused the password itself, so it is deleted for each mailbox of the workspace
    // and is not tried again at the next renewal.
    if (login.error().kind == ErrorKind::Auth || login.error().code == "invalid_credentials") {
      for (const auto& id : *ids) {
        auto db = engine.db();
        (void)auth::delete_secret(db, id, "operator_password");
      }
      clear_operator_token(engine, *ids);
      return fail(sign_in_ended_error(email, std::nullopt));
    }
    return fail(std::move(login.error()).to_api_error());
  }
  if (!login->token) {
    clear_operator_token(engine, *ids);
    return fail(sign_in_ended_error(email, std::nullopt));
  }
  auto signed_in =
      sign_in_operator_mailboxes(engine, email, *login->token, stored->password, *ids, stored->ask_password);
  if (!signed_in) return fail(std::move(signed_in.error()));
  return token_after(engine, account_id, email, *signed_in);
}

// Returns the workspace token, not a mailbox token. Unless forced, a stored token with enough time
// left is used without a request.
Result<std::string> operator_token_for_contacts(Engine& engine, std::string_view account_id, const std::string& email,
                                                bool force) {
  auto stored_token = [&] {
    auto db = engine.db();
    return auth::read_secret(db, account_id, "operator_token");
  };
  if (!force) {
    auto token = stored_token();
    if (!token) return fail(token.error());
    if (*token) {
      // A token without a readable expiry claim is not trusted to last, so it leads to a renewal.
      const auto exp = token_exp_claim(**token);
      if (exp && time::seconds_left(*exp) > CONTACTS_MIN_LEFT_S) return std::move(**token);
    }
  }
  if (auto renewed = renew_operator_session(engine, account_id, email); !renewed) return fail(renewed.error());
  // The renewal returns the mailbox's session token, so the workspace token has to be read from
  // the store again.
  auto token = stored_token();
  if (!token) return fail(token.error());
  if (*token) return std::move(**token);
  return fail(ApiError::new_("workspace_signin_required",
                             "Contacts come from your Kestrelwing account. Sign in with it to see them here."));
}

}  // namespace kw::workspace
