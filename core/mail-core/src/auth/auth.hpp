// Accounts and their sessions: the mailboxes signed in on this device, their secrets, the access
// tokens every authenticated request needs, sign-in and removal.
//
// An account exists on this device exactly while its `accounts` row exists. Its state is
// "active", "locked" (credentials refused; mail kept, every session operation fails with
// "account_locked") or "session_expired" (nothing left to renew with; the password is needed).
//
// Every authenticated request goes through `authed_send`:
//
//   auto listed = auth::authed_send(engine, account_id, [&](const std::string& token) {
//     return api::devices(engine.api(), token);
//   });
//
// Locks: an account's renewal mutex first, then (each alone, briefly) the database mutex or the
// token cache mutex. Neither plain mutex is held across a request to the service.
//
// The module's state (auth_internal.hpp): the token cache, the renewal locks and the device facts
// of sign-ins; other modules reach them through the functions under "Sessions" and "Device".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "mail_api/accounts.hpp"
#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::auth {

inline constexpr std::string_view LOG_TARGET = "mail_core::auth";

inline constexpr std::string_view DEFAULT_COLOR = "#1795cf";
inline constexpr std::int64_t DEFAULT_LIFETIME_S = 43'200;
// A cached token with this much life or less is renewed before use.
inline constexpr std::int64_t REUSE_MARGIN_S = 600;
// A locked account is removed from the device once it has been locked this long: 7 days.
inline constexpr std::int64_t STALE_LOCK_MS = 604'800'000;

struct AccountAlias {
  std::string id;
  std::string address;
  bool operator==(const AccountAlias&) const = default;
};

// One account as the front end lists it.
struct AccountView {
  std::string id;
  std::string address;
  std::string display_name;
  std::string color;
  std::string state;  // "active", "locked" or "sessionExpired"
  std::optional<std::int64_t> locked_since;
  bool ask_password = false;
  bool notify = true;
  std::uint64_t unread = 0;
  std::optional<std::int64_t> last_sync_at;
  std::vector<AccountAlias> aliases;
  std::optional<std::string> lock_message;
  std::optional<std::string> via_account;
  bool via_google = false;
  bool via_apple = false;
};
// The 15 keys, sorted; absent values null.
void to_json(Json& out, const AccountView& view);

enum class TargetState { Locked, SessionExpired };

// --- The account store ------------------------------------------------------------------

Result<std::vector<AccountView>> accounts(Engine& engine);
// The ids of the active accounts, in the order of the account list: the accounts the background
// work and the all-accounts operations go over.
Result<std::vector<std::string>> unlocked_account_ids(Engine& engine);
// "account_not_found" when no such account is signed in here.
Result<AccountView> account_by_id(Engine& engine, std::string_view account_id);

// --- The device ------------------------------------------------------------------------

// The device as the service sees it in a sign-in: its name ("Linux computer" until the shell
// names it after the host) and the platform word of the build ("linux").
struct DeviceInfo {
  std::string name;
  std::string platform;
};
DeviceInfo device(Engine& engine);
void set_device_name(Engine& engine, std::string name);
// The name a device has before the shell names it: "Linux computer" on Linux ("Mac",
// "Kestrelwing Mail" elsewhere).
std::string_view default_device_name();

// Single secrets; the caller holds the connection. Tokens and passwords read or written are
// registered for redaction.
Result<std::optional<std::string>> read_secret(store::Db& db, std::string_view account_id, std::string_view kind);
Result<void> write_secret(store::Db& db, std::string_view account_id, std::string_view kind, std::string_view value);
Result<void> delete_secret(store::Db& db, std::string_view account_id, std::string_view kind);
void redact_secret(std::string_view kind, std::string_view value);

// Seconds of a login answer's "expiresIn": leading digits, then an optional unit m, h or d;
// 43200 when there are no digits or they overflow.
std::int64_t lifetime_seconds(std::string_view expires_in);

// --- Sessions ----------------------------------------------------------------------------

// One account's access token in memory.
struct SessionEntry {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds; 0 counts as expired
};
std::optional<SessionEntry> cached_session(Engine& engine, std::string_view account_id);
void forget_session(Engine& engine, std::string_view account_id);
// Engine open: every stored secret registered for redaction by its kind (`redact_secret`), then
// every stored token with its expiry into the cache (a row that cannot be read is skipped; an
// unreadable expiry counts as expired).
Result<void> load_sessions(Engine& engine);

// The last step of every write of a login's secrets: commits the transaction, lets go of the
// connection, then caches the token, so the token cache never holds a session the store lacks
// and the two mutexes are never held together.
Result<void> commit_session(Engine& engine, store::Db db, store::Transaction tx, std::string_view account_id,
                            std::string token, std::int64_t expires_at);

// The renewal mutex of one key (an account id, or "operator:" + a workspace email), made on
// first use and never removed.
std::shared_ptr<std::mutex> renew_lock(Engine& engine, std::string_view key);

// Replaces the session secrets of one login in one transaction, then the cached token. With
// `reactivate` the account row turns active in the same transaction, so an account never shows
// active without the session that makes it so. "account_not_found" once the account is gone.
Result<void> store_session_secrets(Engine& engine, std::string_view account_id, const api::LoginResponse& login,
                                   const std::optional<std::string>& password, bool ask_password,
                                   bool reactivate = false);
// The same writes inside the caller's transaction (no cache update); gives the token's expiry in
// Unix seconds.
Result<std::int64_t> write_session_secrets(store::Db& db, std::string_view account_id, const api::LoginResponse& login,
                                           const std::optional<std::string>& password, bool ask_password);

// Moves an account to locked or session_expired (an agent inbox is removed instead). Never fails.
void set_account_state(Engine& engine, std::string_view account_id, TargetState target);

std::string lock_message(std::string_view address, bool device_known);
ApiError account_locked_error(std::string_view address, bool device_known);
bool is_agent_address(std::string_view address);

// Trims Unicode white space and lower-cases ASCII A-Z only.
std::string normalize_address(std::string_view address);
// Lower-cases ASCII A-Z only.
std::string ascii_lower(std::string_view text);

Result<void> set_ask_password(Engine& engine, std::string_view account_id, bool ask);
// Success for an active account; "account_locked" or "account_not_found" otherwise.
Result<void> account_for_files(Engine& engine, std::string_view account_id);

// --- Sessions ----------------------------------------------------------------------------

// The cached token while it has more than REUSE_MARGIN_S left, else a renewal.
Result<std::string> access_token(Engine& engine, std::string_view account_id);
// A fresh token. `stale` is the token the service just refused (none: no usable token).
// Concurrent renewals of one account run one after another; the later ones find the new token.
Result<std::string> renew_session(Engine& engine, std::string_view account_id, const std::optional<std::string>& stale);

// The longest wait of the back-off gate that a call from the page sits out: past it the call
// answers at once with the service client's rate-limit error (its retryAfterMs the wait left),
// which the page shows as any failure. The engine's own tasks (the workers, the sync loop, the
// live stream) wait the whole delay.
inline constexpr std::int64_t PAGE_CALL_MAX_WAIT_MS = 30'000;

// Marks the calling thread as serving a call from the page (an engine method, a part the webview
// asks for) for the life of the guard; guards may nest.
class PageCall {
 public:
  PageCall();
  ~PageCall();
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
  static bool active();
};

namespace detail {
template <class T>
Result<T> success(api::ServiceResult<T>&& result) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// The back-off gate of `authed_send`: waits out the service's last request to slow down. Fails
// with "cancelled" when `stop` ended the wait, and at once with "rate_limited" for a call from
// the page whose wait would pass PAGE_CALL_MAX_WAIT_MS.
Result<void> wait_for_backoff(Engine& engine, std::stop_token stop);
// Notes a failure of a request itself in the back-off gate.
void note_request_failure(Engine& engine, const ApiError& error);
}  // namespace detail

// The authenticated request: wait out the back-off gate, take the token, send; on an Auth
// failure renew (with the failed token as stale) and send once more. `send` must reuse its
// idempotency key. Only failures of the request itself reach the back-off gate. A `stop` during
// the wait ends the call with "cancelled" (ServiceError::cancelled) before anything is sent; a
// call from the page that would wait longer than PAGE_CALL_MAX_WAIT_MS gets "rate_limited".
template <class Send>
auto authed_send(Engine& engine, std::string_view account_id, Send&& send, std::stop_token stop = {})
    -> Result<typename std::invoke_result_t<Send&, const std::string&>::value_type> {
  if (auto waited = detail::wait_for_backoff(engine, stop); !waited) return fail(std::move(waited.error()));
  auto token = access_token(engine, account_id);
  if (!token) return fail(std::move(token.error()));
  auto first = send(std::as_const(*token));
  if (first) return detail::success(std::move(first));
  if (first.error().kind != ErrorKind::Auth) {
    auto error = std::move(first.error()).to_api_error();
    detail::note_request_failure(engine, error);
    return fail(std::move(error));
  }
  auto renewed = renew_session(engine, account_id, *token);
  if (!renewed) return fail(std::move(renewed.error()));
  auto second = send(std::as_const(*renewed));
  if (second) return detail::success(std::move(second));
  auto error = std::move(second.error()).to_api_error();
  detail::note_request_failure(engine, error);
  return fail(std::move(error));
}

// The service has no such thing: code "not_found", or "Not Found" in the message.
bool names_not_found(const ApiError& error);

// --- Devices -----------------------------------------------------------------------------

// One device session of a mailbox, as the front end lists it.
struct DeviceView {
  std::string id;
  std::string name;
  std::optional<std::string> platform;
  std::int64_t created_at = 0;    // Unix ms
  std::int64_t last_used_at = 0;  // Unix ms
  bool current = false;           // the service says so, or it is this device's stored id
};
void to_json(Json& out, const DeviceView& view);

// "devices_unavailable" when the service keeps no device list.
Result<std::vector<DeviceView>> devices(Engine& engine, std::string_view account_id);
// Refuses this device's own session ("current_device"): that one ends with sign-out.
Result<void> revoke_device(Engine& engine, std::string_view account_id, std::string_view device_id);

// --- Sign-out and unlock -----------------------------------------------------------------

// Each network phase of sign-out ends after this long, finished or not.
inline constexpr std::int64_t SIGN_OUT_PHASE_MS = 8'000;

// Withdraws the push registration and this device's session (both bounded, outcomes dropped),
// then removes the account. Fails only on the database.
Result<void> sign_out(Engine& engine, std::string_view account_id);
// Signs the account in again with a typed password; a refused login changes nothing.
Result<AccountView> unlock(Engine& engine, std::string_view account_id, const std::string& password);

// --- Removal -----------------------------------------------------------------------------

// Every row of the account in one transaction, a secure vacuum, then its files. Files are
// deleted only where they resolve under the data directory, following no symbolic link.
Result<void> remove_account(Engine& engine, std::string_view account_id);
void remove_account_cache_dir(Engine& engine, std::string_view account_id);
// ASCII letters, digits and "-" kept, everything else "_", at most 80 characters; "" -> "_".
std::string safe_file_name(std::string_view text);
// An id names a folder of its own (parts/<account>/<message>) only when it is one plain path
// component: not empty, ".", "..", and without "/" or NUL.
bool is_single_component(std::string_view id);
// Engine open: removes accounts locked longer than seven days (or with no lock time), and locked
// agent inboxes, in row order; the first failure stops it.
Result<void> remove_stale_accounts(Engine& engine);

// --- Sign-in -----------------------------------------------------------------------------

Result<AccountView> sign_in(Engine& engine, std::string_view address, const std::string& password, bool ask_password);
Result<std::vector<AccountView>> sign_in_any(Engine& engine, std::string_view email, const std::string& password,
                                             const std::optional<std::string>& code, bool ask_password);
// Inserts or reactivates the account row and its own address row inside the caller's
// transaction; true when the account is new on this device.
Result<bool> upsert_account_row(store::Db& db, const api::LoginResponse& login, bool ask_password);
// The service offers no workspace sign-in.
ApiError workspace_unavailable();

// Writes the account row, its own address row and the session secrets in one transaction, then
// the cache, the event and the after-sign-in task.
Result<AccountView> store_signed_in_account(Engine& engine, const api::LoginResponse& login,
                                            const std::optional<std::string>& password, bool ask_password);
// One detached task: address refresh, account sync, push registration, one after the other,
// each result discarded.
void after_sign_in_task(Engine& engine, std::string_view account_id);
// The three steps, which the modules above this one perform: the engine layer composes them
// (engine_upcalls.cpp), tests may replace them; a step left unset is passed over. Each gets the
// task's stop token, which the engine's shutdown requests: a step ends its requests and waits
// when it is.
struct AfterSignInSteps {
  void (*refresh_addresses)(Engine&, const std::string&, std::stop_token) = nullptr;
  void (*sync_account)(Engine&, const std::string&, std::stop_token) = nullptr;
  void (*register_push)(Engine&, const std::string&, std::stop_token) = nullptr;
};
AfterSignInSteps& after_sign_in_steps();

// The calls sign-in, renewal, sign-out and unlock make into the modules above this one: the
// workspace sign-in (workspace.hpp), which stands on this module, the device's push registration
// and the sync loop. The engine layer fills them in (engine_upcalls.cpp), so this module
// includes none of their headers.
struct Upcalls {
  Result<std::vector<AccountView>> (*sign_in_workspace)(Engine&, std::string_view email, const std::string& password,
                                                        const std::optional<std::string>& code, bool ask_password);
  Result<std::vector<AccountView>> (*workspace_mfa_step)(Engine&, const std::string& email, const std::string& password,
                                                         bool ask_password, const api::OperatorLogin& answer);
  Result<std::string> (*renew_operator_session)(Engine&, std::string_view account_id, const std::string& email);
  void (*unregister_push)(Engine&, std::string_view account_id, std::stop_token stop);
  void (*wake_sync)(Engine&);
};
extern const Upcalls upcalls;

// A detached revocation of a device session that a sign-in made redundant: no back-off, no
// renewal, no retry, the outcome dropped.
void revoke_previous_device_task(Engine& engine, std::string token, std::string device_id);

// A stored expiry (Unix seconds): an optional sign, then digits only; anything else, or a value
// that does not fit 64 bits, gives 0.
std::int64_t parse_stored_expiry(std::string_view text);

// --- Workspace tokens --------------------------------------------------------------------

// One claim of a token's payload (URL-safe base64 JSON between the first and second "."), or
// none. The signature is never checked: the claims steer only the engine's own choices.
std::optional<Json> jwt_claim(std::string_view token, std::string_view name);

}  // namespace kw::auth
