/*
 * Opens the mail engine and carries its events and setting changes. Engine::open checks the key,
 * prepares the data directory, opens the store and API client, and builds the Engine from them;
 * only then can it load tokens into the cache, drop stale accounts and requeue interrupted sends.
 * A failure in one of these steps ends the opening with its error. Events pass through one
 * broadcast bus from emit to the receivers of subscribe.
 */
#include "mail_core/engine.hpp"

#include <sys/stat.h>


#include "mail_core/auth.hpp"
#include "mail_core/diagnostics.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"

namespace kw {
namespace engine {

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

std::string_view device_label() {
  const std::string_view platform = platform_name();
  if (platform == "macos") return "Mac";
  if (platform == "linux") return "Linux computer";
  return "Kestrelwing Mail";
}

}  // namespace engine

namespace {

constexpr std::string_view kTarget = "mail_core";

// The data directory with every missing parent; the directory itself is kept private.
Result<void> make_data_dir(const std::filesystem::path& dir) {
  // The error_code form reports failure without throwing, and a directory that already exists is
  // no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ApiError::file(ec));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  // Only the permission bits are compared: 0755 is changed to 0700, while 0700 needs no chmod
  // call.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  }
  return {};
}

// The join asks for a token and its expiry together, so a token stored without a "token_exp" row
// is not loaded. The cache stays locked for the whole loop, so no reader sees it half filled.
Result<void> load_tokens(Engine& engine) {
  auto db = engine.db();
  auto st = db.prepare(
      "SELECT t.account_id, t.value, e.value FROM secrets t "
      "JOIN secrets e ON e.account_id = t.account_id AND e.kind = 'token_exp' "
      "WHERE t.kind = 'token'");
  if (!st) return fail(st.error());
  auto cache = engine.token_cache.lock();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->text(0);
    auto token = st->text(1);
    auto expiry = st->text(2);
    if (!id || !token || !expiry) continue;  // a row that cannot be read is skipped
    // Comes before the move into the cache on the next line, which leaves *token without its text.
    RedactionRegistry::register_text(*token, RedactionKind::Token);
    (*cache)[*id] = SessionEntry{std::move(*token), auth::parse_stored_expiry(*expiry)};
  }
  return {};
}

}  // namespace

Engine::Engine(EngineOptions options, store::Store store, std::shared_ptr<api::ApiClient> api)
    : data_dir_(std::move(options.data_dir)),
      background_(options.background),
      store_(std::move(store)),
      api_(std::move(api)),
      workers_("worker") {
  *device_info.lock() = DeviceInfo{std::string(engine::device_label()), std::string(engine::platform_name())};
}

// Stops the tasks while the members they may use still exist; those are destroyed after this body.
Engine::~Engine() { tasks_.stop(); }

Result<std::shared_ptr<Engine>> Engine::open(EngineOptions options) {
  // A malformed key is refused before anything is made on disk.
  if (auto key = store::check_key(options.db_key); !key) return fail(key.error());
  if (auto made = make_data_dir(options.data_dir); !made) return fail(made.error());
  // The result is dropped on purpose: the engine opens even when diagnostics cannot start.
  if (options.background) (void)diagnostics::start(options.data_dir, "");

  auto store = store::Store::open(options.data_dir, options.db_key);
  if (!store) return fail(store.error());

  auto api = api::ApiClient::create(options.api_base);
  if (!api) return fail(api.error());

  std::shared_ptr<Engine> engine(new Engine(options, std::move(*store), std::move(*api)));

  if (auto loaded = load_tokens(*engine); !loaded) return fail(loaded.error());
  if (auto removed = auth::remove_stale_accounts(*engine); !removed) return fail(removed.error());

  {
    auto db = engine->db();
    // No send has begun at this point, so a row still marked 'sending' was cut off by an earlier
    // end of the process. Queued again, it can be picked up.
    if (auto r = db.run("UPDATE outbox SET state = 'queued' WHERE state = 'sending'"); !r) return fail(r.error());
    auto share = store::get_setting(db, "share_diagnostics");
    if (!share) return fail(share.error());
    diagnostics::swap_sharing(engine::setting_is_on(*share));
  }

  // The count serves the log line alone, so a failed listing is logged as 0 and does not stop the
  // opening.
  const auto listed = auth::accounts(*engine);
  const std::int64_t accounts = listed ? static_cast<std::int64_t>(listed->size()) : 0;
  KW_INFO(kTarget, "engine opened", {"accounts", accounts}, {"background", options.background});

  if (options.background) {
    // The background tasks (sync loop, pending changes, outbox, live updates) start here, in
    // that order, as they land.
    if (diagnostics::sharing_enabled()) diagnostics::upload_after_delay(diagnostics::logs_dir_of(engine->data_dir()));
  }
  return engine;
}

void Engine::emit(EngineEvent event) { bus_.send(std::move(event)); }

rt::Broadcast<EngineEvent>::Receiver Engine::subscribe() { return bus_.subscribe(); }

Result<void> Engine::set_setting(std::string_view key, std::string_view value) {
  return store::change_setting(store_, key, value);
}

}  // namespace kw
