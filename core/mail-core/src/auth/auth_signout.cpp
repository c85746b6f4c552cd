// Sign-out and unlock.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "auth/auth.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"

namespace kw::auth {
namespace {

// Runs `phase` as an engine task and waits for it at most `ms` on the engine clock. A phase
// still running then is abandoned: its requests are cancelled and its outcome is dropped, so a
// stalled service cannot hold sign-out.
void run_bounded(Engine& engine, std::int64_t ms, std::function<void(std::stop_token)> phase) {
  // Owned jointly by the waiting thread and the task. An abandoned phase can go on after this
  // function has returned, so nothing it touches may live on this stack.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  // Taken from the monotonic clock, so a change of the wall clock does not move it; the addition
  // stops at the limit instead of overflowing.
  const std::int64_t deadline = time::saturating_add(time::mono_ms(), ms);
  engine.tasks().spawn("sign-out", [shared, phase = std::move(phase)](std::stop_token engine_stop) {
    // Passes an engine stop on to the shared source, so the phase has one token to watch for both
    // the engine's end and the timeout.
    std::stop_callback forward(engine_stop, [&] { shared->stop.request_stop(); });
    phase(shared->stop.get_token());
    {
      // Set under the mutex, so the change cannot fall between the waiter's test of `done` and its
      // going to sleep.
      std::lock_guard held(shared->mu);
      shared->done = true;
    }
    shared->cv.notify_all();
  });
  {
    std::unique_lock lock(shared->mu);
    time::clock().wait_until(lock, shared->cv, deadline, {}, [&] { return shared->done; });
  }
  // Cancels a phase that ran out of time; after one that finished there is nothing left to stop.
  shared->stop.request_stop();
}

Result<std::optional<std::string>> secret_of(Engine& engine, std::string_view account_id, std::string_view kind) {
  auto db = engine.db();
  return read_secret(db, account_id, kind);
}

}  // namespace

// Tells the service first, while the secrets are still stored, then removes the account here. The
// outcome of the service calls is ignored, so signing out also works offline.
Result<void> sign_out(Engine& engine, std::string_view account_id) {
  // The phase may outlive this call, so it captures copies of this string and not the caller's
  // view.
  const std::string id(account_id);
  auto device = secret_of(engine, id, "device_id");
  if (!device) return fail(device.error());
  auto account = account_by_id(engine, id);
  // A failed lookup counts as not active: the service calls are skipped and the local removal
  // still happens.
  const bool active = account && account->state == "active";
  if (*device && active) {
    // One key made before the phase, so the repeat after a renewal is the same request.
    run_bounded(
        engine, SIGN_OUT_PHASE_MS,
        [&engine, id, device = **device, key = api::new_idempotency_key()](std::stop_token stop) {
          // Push is taken back before the device is revoked, while the session can still be used
          // for it.
          upcalls.unregister_push(engine, id, stop);
          if (stop.stop_requested()) return;
          (void)authed_send(
              engine, id,
              [&](const std::string& token) { return api::revoke_device(engine.api(), token, device, key, stop); },
              stop);
        });
  } else {
    auto workspace = secret_of(engine, id, "operator_email");
    if (!workspace) return fail(workspace.error());
    // A workspace mailbox without a device id has no device to revoke, only its push registration
    // to take back.
    if (*workspace && active) {
      run_bounded(engine, SIGN_OUT_PHASE_MS,
                  [&engine, id](std::stop_token stop) { upcalls.unregister_push(engine, id, stop); });
    }
  }
  if (auto removed = remove_account(engine, id); !removed) return removed;
  engine.emit(events::AccountsChanged{});
  engine.emit(events::MessagesChanged{});
  return {};
}

Result<AccountView> unlock(Engine& engine, std::string_view account_id, const std::string& password) {
  auto account = account_by_id(engine, account_id);
  if (!account) return fail(account.error());
  auto workspace = secret_of(engine, account_id, "operator_email");
  if (!workspace) return fail(workspace.error());
  if (*workspace) {
    // Signed in again through its workspace, which signs in every mailbox it grants.
    auto views = upcalls.sign_in_workspace(engine, **workspace, password, std::nullopt, account->ask_password);
    if (!views) return fail(views.error());
    // The views cover the whole workspace sign-in, so the one account asked for is read again from
    // the store.
    return account_by_id(engine, account_id);
  }

  RedactionRegistry::register_text(password, RedactionKind::Password);
  // Read before the new session is stored, because the old device id is needed afterwards for the
  // comparison.
  auto previous = secret_of(engine, account_id, "device_id");
  if (!previous) return fail(previous.error());
  const DeviceInfo this_device = device(engine);
  auto answer = api::login(engine.api(), account->address, password, {this_device.name, this_device.platform});
  if (!answer) return fail(std::move(answer.error()).to_api_error());
  KW_INFO(LOG_TARGET, "unlocked", {"account", account_id});
  if (auto stored = store_session_secrets(engine, account_id, *answer, password, account->ask_password, true);
      !stored) {
    return fail(stored.error());
  }
  // With "d1" stored and "d2" in the answer, d1 is revoked using the new token. When both ids are
  // the same, revoking would end the session just opened.
  if (answer->device && *previous && **previous != answer->device->id) {
    revoke_previous_device_task(engine, answer->token, **previous);
  }
  engine.emit(events::AccountsChanged{});
  engine.emit(events::MessagesChanged{std::string(account_id)});
  upcalls.wake_sync(engine);
  return account_by_id(engine, account_id);
}

}  // namespace kw::auth
