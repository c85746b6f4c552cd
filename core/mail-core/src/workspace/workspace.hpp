// Workspace accounts: one sign-in (password, then a six-digit code when the workspace asks for
// one) brings in every mailbox the workspace grants. Each mailbox becomes an ordinary account that
// keeps no refresh token or password of its own, only the workspace's values (`operator_email`,
// `operator_token`, `operator_exp`, `operator_password`) through which it is renewed later.
//
//   auto first = workspace::sign_in_workspace(engine, "op@x.test", "pw", std::nullopt, false);
//   // first.error().code == "mfa_required": ask for the code, then
//   auto views = workspace::sign_in_workspace(engine, "op@x.test", "", "123456", false);
//
// The module's state (workspace_internal.hpp): the second-factor challenge a sign-in waits on and
// the browser sign-in's proof-key verifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "mail_api/accounts.hpp"

namespace kw::workspace {

inline constexpr std::string_view LOG_TARGET = "mail_core::workspace";

// A workspace token without a readable expiry is taken to last this long.
inline constexpr std::int64_t DEFAULT_WORKSPACE_LIFETIME_S = 432'000;

// With a code the call continues the held second-factor challenge, which it consumes whatever
// happens; without one it logs in with the password.
Result<std::vector<auth::AccountView>> sign_in_workspace(Engine& engine, std::string_view email,
                                                         const std::string& password,
                                                         const std::optional<std::string>& code, bool ask_password);
// Follows a workspace login answer: signs the mailboxes in, or holds the challenge and fails
// with "mfa_required".
Result<std::vector<auth::AccountView>> mfa_step(Engine& engine, const std::string& email, const std::string& password,
                                                bool ask_password, const api::OperatorLogin& answer);
// Signs in every mailbox the workspace grants; gives their ids in the service's order. With
// `known` (the workspace's accounts already here) those no longer granted are locked and only
// new mailboxes get the after-sign-in task.
Result<std::vector<std::string>> sign_in_operator_mailboxes(Engine& engine, const std::string& email,
                                                            const std::string& token,
                                                            const std::optional<std::string>& password,
                                                            const std::optional<std::vector<std::string>>& known,
                                                            bool ask_password);
// The accounts signed in through the workspace account with that (exact) email.
Result<std::vector<std::string>> account_by_operator_email(Engine& engine, std::string_view email);
// Drops each account's workspace token and moves it to session_expired. Never fails.
void clear_operator_token(Engine& engine, const std::vector<std::string>& ids);
// The "exp" claim of a token when it is a JSON integer that fits 64 bits.
std::optional<std::int64_t> token_exp_claim(std::string_view token);
// "session_expired", telling how to sign in again by `operator_via`.
ApiError sign_in_ended_error(std::string_view email, const std::optional<std::string>& via);

// --- Google and Apple ------------------------------------------------------------------
//
// The sign-in happens in the user's browser on the service's page; the engine holds the
// proof-key verifier and asks the service until that sign-in has an outcome.
//
//   std::string url = workspace::google_start(engine);   // open in the browser
//   auto views = workspace::google_finish(engine, false); // waits for the browser sign-in

// Each poll is given up after this long, and a pause of GOOGLE_PAUSE_MS follows it; the whole
// wait ends once more than GOOGLE_WAIT_LIMIT_S whole seconds have passed.
inline constexpr std::int64_t GOOGLE_POLL_LIMIT_MS = 15'000;
inline constexpr std::int64_t GOOGLE_PAUSE_MS = 2'000;
inline constexpr std::int64_t GOOGLE_WAIT_LIMIT_S = 300;

// The S256 proof-key challenge of a verifier: URL-safe base64, without padding, of its SHA-256.
std::string pkce_challenge(std::string_view verifier);
// A fresh verifier is held (replacing any other); the address of the browser sign-in page.
std::string google_start(Engine& engine);
std::string apple_start(Engine& engine);
// Waits for the browser sign-in of the held verifier, then signs in the workspace's mailboxes
// and gives their views. `google_wake` asks again at once; `google_cancel` gives up.
Result<std::vector<auth::AccountView>> google_finish(Engine& engine, bool ask_password);
void google_cancel(Engine& engine);
void google_wake(Engine& engine);

// --- Renewal ---------------------------------------------------------------------------

// A workspace session shorter than this is not renewed; longer than RENEW_MAX_LEFT_S it needs
// no renewal yet.
inline constexpr std::int64_t RENEW_MIN_LEFT_S = 601;
inline constexpr std::int64_t RENEW_MAX_LEFT_S = 519'423;

// The account's new mailbox token, renewed through its workspace: every mailbox of the
// workspace is signed in again at once (those no longer granted are locked). Falls back to the
// stored workspace password; with nothing left the workspace's accounts end session_expired.
// The caller holds the account's own renewal lock.
Result<std::string> renew_operator_session(Engine& engine, std::string_view account_id, const std::string& email);

// The workspace token for the directory's workspace requests of the account. A stored token
// whose "exp" claim leaves more than CONTACTS_MIN_LEFT_S is handed out as it is; otherwise, and
// always with `force` (after a request refused with it), the workspace session is renewed first.
inline constexpr std::int64_t CONTACTS_MIN_LEFT_S = 60;
Result<std::string> operator_token_for_contacts(Engine& engine, std::string_view account_id, const std::string& email,
                                                bool force);

}  // namespace kw::workspace
