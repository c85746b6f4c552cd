#include "mail_core/engine.hpp"

#include <sys/stat.h>

#include <charconv>

#include "mail_core/diagnostics.hpp"
#include "mail_core/log.hpp"
#include "mail_core/redact.hpp"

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

// An optional sign, then digits only; anything else (or an overflow) gives 0.
std::int64_t parse_expiry(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return static_cast<std::int64_t>(magnitude);
}

// The data directory with every missing parent; the directory itself is kept private.
Result<void> make_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ApiError::file(ec));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  }
  return {};
}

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
    RedactionRegistry::register_text(*token, RedactionKind::Token);
    (*cache)[*id] = SessionEntry{std::move(*token), parse_expiry(*expiry)};
  }
  return {};
}

Result<std::int64_t> count_accounts(Engine& engine) {
  auto db = engine.db();
  auto st = db.query("SELECT count(*) FROM accounts");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return st->integer(0);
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

Engine::~Engine() { tasks_.stop(); }

Result<std::shared_ptr<Engine>> Engine::open(EngineOptions options) {
  if (auto made = make_data_dir(options.data_dir); !made) return fail(made.error());
  if (options.background) (void)diagnostics::start(options.data_dir, "");

  auto store = store::Store::open(options.data_dir, options.db_key);
  if (!store) return fail(store.error());

  auto api = api::ApiClient::create(options.api_base);
  if (!api) return fail(api.error());

  std::shared_ptr<Engine> engine(new Engine(options, std::move(*store), std::move(*api)));

  if (auto loaded = load_tokens(*engine); !loaded) return fail(loaded.error());

  {
    auto db = engine->db();
    if (auto r = db.run("UPDATE outbox SET state = 'queued' WHERE state = 'sending'"); !r) return fail(r.error());
    auto share = store::get_setting(db, "share_diagnostics");
    if (!share) return fail(share.error());
    diagnostics::swap_sharing(engine::setting_is_on(*share));
  }

  const std::int64_t accounts = count_accounts(*engine).value_or(0);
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
