// The engine: the one object through which every operation works. The shell opens it once and
// shares it with every command; the shell and the tools reach it only through the door headers
// in this folder (this one, rpc.hpp, services.hpp, ...).
//
//   auto engine = kw::Engine::open({.api_base = base, .data_dir = dir, .db_key = key, .background = true});
//   if (!engine) ...;                       // an ApiError ("file", "storage", "http_client")
//   auto answer = kw::rpc::mail(**engine, payload);
//
// Inside the engine the object is a handle: the store, the service client and each module's
// state live in `EngineState` (src/state/engine_internal.hpp), which only the engine's modules see.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/engine_events.hpp"

namespace kw {

namespace store {
class Db;
class Store;
}  // namespace store
namespace api {
class ApiClient;
}  // namespace api
struct EngineState;

struct EngineOptions {
  std::string api_base;            // the service's base URL (trailing "/" removed)
  std::filesystem::path data_dir;  // mail.db, logs and files-cache live directly in it
  std::string db_key;              // 64 hexadecimal characters
  bool background = false;         // diagnostics, the background tasks and the crash upload
};

namespace engine {
inline constexpr std::size_t EVENT_BUS_CAPACITY = 256;

// The form of a database key the engine accepts: exactly 64 hexadecimal characters (either
// letter case). The shell checks a stored key with it before handing it over.
bool is_database_key(std::string_view key);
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

  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool background() const { return background_; }

  // Sends an event to every receiver; dropped when there is none. Never blocks or fails.
  void emit(EngineEvent event);
  rt::Broadcast<EngineEvent>::Receiver subscribe();

  // The cached worker pool for engine calls and blocking jobs, and the background tasks.
  rt::WorkerPool& workers() { return workers_; }
  rt::TaskSet& tasks() { return tasks_; }

  // For the engine's modules, whose headers complete these types: the connection under its
  // mutex for the life of the guard, the store, the service client, and the modules' state.
  store::Db db();
  store::Store& store();
  api::ApiClient& api();
  EngineState& state() { return *state_; }

 private:
  Engine(EngineOptions options, std::unique_ptr<EngineState> state);
  // The background tasks of an engine opened with `background`, in their fixed order; each runs
  // in `tasks()` until the engine goes away.
  void start_tasks();

  std::filesystem::path data_dir_;
  bool background_;
  std::unique_ptr<EngineState> state_;
  rt::Broadcast<EngineEvent> bus_{engine::EVENT_BUS_CAPACITY};
  rt::WorkerPool workers_;
  rt::TaskSet tasks_;
};

}  // namespace kw
