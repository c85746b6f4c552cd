// The engine: the one object through which every operation works. It owns the store, the
// service client, the in-memory caches, the event bus and the wake signals of the background
// tasks. The shell opens it once and shares it with every command.
//
//   auto engine = kw::Engine::open({.api_base = base, .data_dir = dir, .db_key = key, .background = true});
//   if (!engine) ...;                       // an ApiError ("file", "storage", "http_client")
//   auto answer = kw::rpc::mail(**engine, payload);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mail_api/client.hpp"
#include "mail_core/engine_events.hpp"
#include "kw_base/error.hpp"
#include "mail_core/rpc_args.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/store.hpp"
#include "kw_base/time.hpp"

namespace kw {

struct EngineOptions {
  std::string api_base;             // the service's base URL (trailing "/" removed)
  std::filesystem::path data_dir;   // mail.db, logs and files-cache live directly in it
  std::string db_key;               // 64 hexadecimal characters
  bool background = false;          // diagnostics, the background tasks and the crash upload
};

// A value behind its own mutex: `auto v = member.lock(); v->field = ...;`
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Lock lock() { return Lock(mu_, value_); }

 private:
  std::mutex mu_;
  T value_{};
};

// The device as the service sees it in a sign-in.
struct DeviceInfo {
  std::string name;
  std::string platform;
};

// One account's access token in memory.
struct SessionEntry {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds; 0 counts as expired
};
using SessionCache = std::map<std::string, SessionEntry>;

// A workspace sign-in waiting for its six-digit code.
struct PendingMfaChallenge {
  std::string email;
  std::string challenge_token;
  std::string password;
  bool ask_password = false;
};

// The live event streams: connected accounts, running streams, reconnect delay and mode.
struct LiveState {
  std::set<std::string> connected;
  std::map<std::string, std::shared_ptr<std::stop_source>> tasks;
  std::int64_t base_delay_ms = 2000;
  int mode = 1;  // streams only while the window is focused
};

namespace engine {
// "linux" on this build ("macos" / "other" elsewhere).
std::string_view platform_name();
// "Linux computer" on Linux ("Mac", "Kestrelwing Mail" elsewhere).
std::string_view device_label();
inline constexpr std::size_t EVENT_BUS_CAPACITY = 256;
inline constexpr std::int64_t STALE_LOCK_MS = 604'800'000;  // 7 days
}  // namespace engine

class Engine {
 public:
  // Opens the engine in its fixed order: the key's form (a malformed key makes nothing on
  // disk), data directory (0700), diagnostics (with `background`), the store, the event bus, the
  // service client, the token cache, the removal of stale locked accounts, interrupted sends back
  // to the queue, the sharing flag, the "engine opened" line, then the background tasks. Local
  // work only: no request is sent.
  static Result<std::shared_ptr<Engine>> open(EngineOptions options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // The connection, under its mutex for the life of the guard.
  store::Db db() { return store_.db(); }
  store::Store& store() { return store_; }
  api::ApiClient& api() { return *api_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool background() const { return background_; }

  // Sends an event to every receiver; dropped when there is none. Never blocks or fails.
  void emit(EngineEvent event);
  rt::Broadcast<EngineEvent>::Receiver subscribe();

  // The setSetting operation: store the value; "share_diagnostics" also switches the sharing flag.
  Result<void> set_setting(std::string_view key, std::string_view value);

  // The back-off gate.
  std::int64_t rate_limit_wait_ms() const { return rate_limit.wait_ms(); }
  void note_rate_limit(const ApiError& error) { rate_limit.note(error); }

  // The cached worker pool for engine calls and blocking jobs, and the background tasks.
  rt::WorkerPool& workers() { return workers_; }
  rt::TaskSet& tasks() { return tasks_; }

  // Members with their guards.
  RateLimitState rate_limit;
  Guarded<SessionCache> token_cache;
  Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> renew_locks;
  Guarded<DeviceInfo> device_info;
  Guarded<ViewState> view_state;
  rt::WakeSignal sync_wake;
  rt::WakeSignal ops_wake;
  rt::WakeSignal outbox_wake;
  rt::WakeSignal live_wake;
  Guarded<LiveState> live_state;
  Guarded<std::map<std::string, nlohmann::json>> template_cache;
  Guarded<std::map<std::string, std::int64_t>> push_backoff;  // account id -> Unix ms
  Guarded<std::optional<PendingMfaChallenge>> mfa_challenge;
  Guarded<std::optional<std::string>> google_verifier;
  Guarded<std::optional<std::string>> google_provider;  // "google" or "apple"
  rt::WakeSignal google_wake;
  std::mutex draft_push_lock;  // serialises pushes of drafts to the service

 private:
  Engine(EngineOptions options, store::Store store, std::shared_ptr<api::ApiClient> api);

  std::filesystem::path data_dir_;
  bool background_;
  store::Store store_;
  std::shared_ptr<api::ApiClient> api_;
  rt::Broadcast<EngineEvent> bus_{engine::EVENT_BUS_CAPACITY};
  rt::WorkerPool workers_;
  rt::TaskSet tasks_;
};

}  // namespace kw
