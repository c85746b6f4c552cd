// Access tokens and their renewal, and the back-off gate of authenticated requests.
#include <mutex>

#include "auth/auth.hpp"
#include "auth/auth_internal.hpp"
#include "kw_base/log.hpp"

namespace kw::auth {
namespace {

// Gives the cached token only while more than REUSE_MARGIN_S seconds remain; exactly the margin
// already counts as used up. No value sends the callers on to renewal.
std::optional<std::string> fresh_token(Engine& engine, std::string_view account_id,
                                       const std::optional<std::string>& stale) {
  auto session = cached_session(engine, account_id);
  if (!session) return std::nullopt;
  if (time::seconds_left(session->expires_at) <= REUSE_MARGIN_S) return std::nullopt;
  // A caller whose token was refused passes it as `stale`. If the cache still holds that token it
  // is useless, however long it has left; a different one means somebody has renewed since.
  if (stale && session->token == *stale) return std::nullopt;
  return std::move(session->token);
}

// Holds the database handle for this one read, so renew_session has none in hand while it talks to
// the service.
Result<std::optional<std::string>> secret(Engine& engine, std::string_view account_id, std::string_view kind) {
  auto db = engine.db();
  return read_secret(db, account_id, kind);
}

}  // namespace

// The map's own lock is held just for the lookup. The mutex is handed out as a shared pointer, so
// a caller can wait on it without blocking renewals under other keys.
std::shared_ptr<std::mutex> renew_lock(Engine& engine, std::string_view key) {
  auto locks = state(engine).renew_locks.lock();
  auto& slot = (*locks)[std::string(key)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The quick path, without the renewal mutex; renew_session repeats the check once it holds it.
Result<std::string> access_token(Engine& engine, std::string_view account_id) {
  if (auto token = fresh_token(engine, account_id, std::nullopt)) return std::move(*token);
  return renew_session(engine, account_id, std::nullopt);
}

// Tries the ways to a new token in a fixed order: workspace, refresh token, stored password. The
// first one present decides the outcome; a failure there does not fall through to the next.
Result<std::string> renew_session(Engine& engine, std::string_view account_id,
                                  const std::optional<std::string>& stale) {
  // Declared before the guard, so the mutex is still alive when the guard releases it.
  const auto lock = renew_lock(engine, account_id);
  std::lock_guard held(*lock);
  // Second look, now under the mutex. Two requests refused with token A both come here: the first
  // renews to B, the second then finds B differs from A and returns it without another login.
  if (auto token = fresh_token(engine, account_id, stale)) return std::move(*token);

  auto facts = [&] {
    auto db = engine.db();
    return detail::account_state(db, account_id);
  }();
  if (!facts) return fail(facts.error());
  // A locked account is answered from the device alone, with no request to the service.
  if (facts->state == "locked") {
    auto device = secret(engine, account_id, "device_id");
    if (!device) return fail(device.error());
    return fail(account_locked_error(facts->address, device->has_value()));
  }
  auto operator_email = secret(engine, account_id, "operator_email");
  if (!operator_email) return fail(operator_email.error());
  // Called with the account's renewal mutex held, and std::mutex is not recursive: this upcall
  // must not come back into renew_session for the same account on this thread.
  if (*operator_email) return upcalls.renew_operator_session(engine, account_id, **operator_email);

  auto refresh = secret(engine, account_id, "refresh");
  if (!refresh) return fail(refresh.error());
  if (*refresh) {
    auto answer = api::refresh(engine.api(), **refresh);
    if (!answer) {
      // Only a refusal locks the account. Other failures, such as an unreachable service, leave
      // its state alone, so the next request can try again.
      if (answer.error().kind == ErrorKind::Auth) {
        set_account_state(engine, account_id, TargetState::Locked);
        return fail(account_locked_error(facts->address, true));
      }
      return fail(std::move(answer.error()).to_api_error());
    }
    // The token is handed out only after it is stored; a failed store fails the whole renewal.
    if (auto stored = store_session_secrets(engine, account_id, *answer, std::nullopt, false); !stored) {
      return fail(stored.error());
    }
    return std::move(answer->token);
  }

  auto password = secret(engine, account_id, "password");
  if (!password) return fail(password.error());
  if (*password) {
    const DeviceInfo this_device = device(engine);
    auto answer = api::login(engine.api(), facts->address, **password, {this_device.name, this_device.platform});
    if (!answer) {
      if (answer.error().kind == ErrorKind::Auth || answer.error().code == "invalid_credentials") {
        KW_WARN(LOG_TARGET, "password refused on renewal; account locked", {"account", account_id});
        set_account_state(engine, account_id, TargetState::Locked);
        return fail(account_locked_error(facts->address, false));
      }
      return fail(std::move(answer.error()).to_api_error());
    }
    KW_INFO(LOG_TARGET, "session renewed", {"account", account_id});
    if (auto stored = store_session_secrets(engine, account_id, *answer, *password, false); !stored) {
      return fail(stored.error());
    }
    return std::move(answer->token);
  }

  KW_INFO(LOG_TARGET, "session ended; password needed", {"account", account_id});
  // With neither a refresh token nor a password left, the device cannot go on by itself. No
  // credential was refused, so this state is kept apart from Locked.
  set_account_state(engine, account_id, TargetState::SessionExpired);
  return fail(ApiError::new_("session_expired", "Your session ended — enter your password to continue."));
}

namespace {
// One count per thread, so a page call on one thread does not shorten the waits of another.
thread_local int page_calls = 0;
}  // namespace

// A count rather than a flag lets the objects nest: with two alive, the end of the inner one takes
// 2 to 1 and the thread is still in a page call. An object must end on the thread that made it.
PageCall::PageCall() { ++page_calls; }
PageCall::~PageCall() { --page_calls; }
bool PageCall::active() { return page_calls > 0; }

namespace detail {

Result<void> wait_for_backoff(Engine& engine, std::stop_token stop) {
  const auto wait = engine.state().rate_limit.wait_ms();
  if (wait <= 0) return {};
  // The page gets an answer it can show rather than a call that hangs for up to an hour.
  if (PageCall::active() && wait > PAGE_CALL_MAX_WAIT_MS) {
    // The wait travels in the error. It is above zero here, so the cast to unsigned keeps its
    // value.
    return fail(api::ServiceError::from_status(429, "", static_cast<std::uint64_t>(wait)).to_api_error());
  }
  // The sleep ends early on a stop request, which is reported as a cancelled call and not as a
  // finished wait.
  if (!time::sleep_for(wait, std::move(stop))) return fail(api::ServiceError::cancelled().to_api_error());
  return {};
}

// Feeds the same rate_limit state that wait_for_backoff reads, so a failure noted here can hold
// back later requests.
void note_request_failure(Engine& engine, const ApiError& error) { engine.state().rate_limit.note(error); }

}  // namespace detail

}  // namespace kw::auth
