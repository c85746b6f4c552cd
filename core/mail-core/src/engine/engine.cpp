/*
 * Opens the engine, runs its background tasks and gives the other modules access to store and API
 * client through one shared EngineState. Engine::open goes from key check to directory, store and
 * client, then builds the Engine and brings the stored data into order: sessions, stale accounts,
 * file cache, interrupted sends. The tasks start last, so they meet only settled data. They run on
 * the Engine itself until the destructor stops them.
 */
#include "mail_core/engine.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "auth/auth.hpp"
#include "changes/changes.hpp"
#include "compose/outbox_worker.hpp"
#include "diagnostics/diagnostics_internal.hpp"
#include "files/files.hpp"
#include "kw_base/log.hpp"
#include "live/live.hpp"
#include "settings/settings.hpp"
#include "state/engine_internal.hpp"
#include "sync/sync.hpp"

namespace kw {
namespace engine {

// 64 hex digits, in either case, spell 32 bytes. Other lengths and a prefix such as "0x" are
// refused.
bool is_database_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace engine

namespace {

// The data directory with every missing parent; the directory itself is kept private.
Result<void> make_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ApiError::file(ec));
  struct stat st {};
  // errno is read in the same statement as the failed call, before another call can overwrite it.
  if (::stat(dir.c_str(), &st) != 0) return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace

Engine::Engine(EngineOptions options, std::unique_ptr<EngineState> state)
    : data_dir_(std::move(options.data_dir)),
      background_(options.background),
      state_(std::move(state)),
      workers_("worker") {}

// The tasks hold a plain pointer to this engine, so they have to end before its members are
// destroyed.
Engine::~Engine() { tasks_.stop(); }

Result<std::shared_ptr<Engine>> Engine::open(EngineOptions options) {
  // A malformed key is refused before anything is made on disk.
  if (auto key = store::check_key(options.db_key); !key) return fail(key.error());
  if (auto made = make_data_dir(options.data_dir); !made) return fail(made.error());
  if (options.background) (void)diagnostics::start(options.data_dir, "");

  auto store = store::Store::open(options.data_dir, options.db_key);
  if (!store) return fail(store.error());

  auto api = api::ApiClient::create(options.api_base);
  if (!api) return fail(api.error());

  auto state = std::unique_ptr<EngineState>(new EngineState{std::move(*store), std::move(*api)});
  std::shared_ptr<Engine> engine(new Engine(options, std::move(state)));

  if (auto loaded = auth::load_sessions(*engine); !loaded) return fail(loaded.error());
  if (auto removed = auth::remove_stale_accounts(*engine); !removed) return fail(removed.error());
  if (auto cleaned = files::clean_cache_at_open(*engine); !cleaned) return fail(cleaned.error());

  {
    auto db = engine->db();
    // Has to run before start_tasks: once the outbox worker is active, this update could put a
    // message it is just sending back in the queue, and it could go out twice.
    if (auto r = db.run("UPDATE outbox SET state = 'queued' WHERE state = 'sending'"); !r) return fail(r.error());
    auto share = store::get_setting(db, "share_diagnostics");
    if (!share) return fail(share.error());
    // Set before the check further down, which decides by this value whether logs are uploaded.
    diagnostics::swap_sharing(settings::is_on(*share));
  }

  const auto listed = auth::accounts(*engine);
  const std::int64_t accounts = listed ? static_cast<std::int64_t>(listed->size()) : 0;
  KW_INFO(engine::LOG_TARGET, "engine opened", {"accounts", accounts}, {"background", options.background});

  if (options.background) {
    // Without the background option no task runs, and the opened engine works only when called.
    engine->start_tasks();
    if (diagnostics::sharing_enabled()) {
      diagnostics::upload_after_delay(engine->state().api, diagnostics::logs_dir_of(engine->data_dir()));
    }
  }
  return engine;
}

// The lambdas capture `this` and not a shared_ptr: an owning capture would keep the engine alive
// through its own tasks, and the destructor that stops them would not run. Each task gets a
// stop_token and has to heed it, or closing would wait.
void Engine::start_tasks() {
  // The sync loop, the pending-changes worker, the outbox worker and the live-updates manager,
  // in that order, as they are built.
  tasks_.spawn("sync-loop", [this](std::stop_token stop) { sync::run_sync_loop(*this, stop); });
  tasks_.spawn("pending-changes", [this](std::stop_token stop) { changes::run_pending_ops(*this, stop); });
  tasks_.spawn("outbox", [this](std::stop_token stop) { compose::run_outbox(*this, stop); });
  tasks_.spawn("live-updates", [this](std::stop_token stop) { live::run_live_updates(*this, stop); });
}

void Engine::emit(EngineEvent event) { bus_.send(std::move(event)); }

rt::Broadcast<EngineEvent>::Receiver Engine::subscribe() { return bus_.subscribe(); }

store::Db Engine::db() { return state_->store.db(); }

store::Store& Engine::store() { return state_->store; }

api::ApiClient& Engine::api() { return *state_->api; }

}  // namespace kw
