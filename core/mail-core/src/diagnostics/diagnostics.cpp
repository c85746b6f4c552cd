/*
 * Sets up diagnostics for the process and holds the state they share: application version, logs
 * folder and log file. A start stores the version, then, unless an earlier one got through,
 * creates the folder, loads the redaction salt, fills the state, and goes on to the log subscriber
 * and crash handlers. The state is reached through StateGuard, which holds its mutex and marks the
 * thread as the holder. The sharing flag is atomic and needs no lock.
 */
#include "mail_core/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/log.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"

namespace kw::diagnostics {
namespace {

std::atomic<bool> sharing{false};
bool started = false;  // under start_mutex()
// Kept per thread, because the question is whether this very thread would block on itself by
// locking the state again.
thread_local bool holding_state = false;

// Never destroyed, so code that runs during process exit can still lock it.
std::mutex& state_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
// Held for the whole of a start, so that of starts made at once exactly one sets up.
std::mutex& start_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
DiagnosticsState& state() {
  static auto* s = new DiagnosticsState();  // never destroyed: crash handlers may read it at exit
  return *s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<redact::Salt> read_salt(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text = utf8::trim_white_space(std::string_view(buf, static_cast<std::size_t>(n)));
  // Two digits stand for each byte, and any other length counts as damage; load_salt then draws a
  // new salt.
  if (text.size() != 2 * sizeof(redact::Salt)) return std::nullopt;
  redact::Salt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits "4f" give 4 * 16 + 15 = 79.
    salt[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return salt;
}

// Reads the installation's salt, or draws a fresh one and stores it (storing it is best effort).
void load_salt(const std::filesystem::path& logs) {
  if (redact::salt_is_set()) return;
  const auto file = logs / "diagnostics.salt";
  if (const auto salt = read_salt(file)) {
    redact::set_salt(*salt);
    return;
  }
  redact::Salt salt{};
  if (!rt::secure_random(salt)) return;
  (void)file_io::write_replacing(file, rt::hex(salt));
  // Set even if the write failed: this process then redacts with the salt, and a later one without
  // a usable file draws another.
  redact::set_salt(salt);
}

}  // namespace

bool sharing_enabled() { return sharing.load(); }
bool swap_sharing(bool on) { return sharing.exchange(on); }

// lock_ is built before the body runs, so the mark is set with the mutex held; the destructor
// clears it before lock_ lets go.
StateGuard::StateGuard(std::mutex& mu, DiagnosticsState& s) : lock_(mu), state_(&s) { holding_state = true; }
StateGuard::~StateGuard() { holding_state = false; }

StateGuard app_version_lock() { return StateGuard(state_mutex(), state()); }

bool detail::state_held_on_this_thread() { return holding_state; }

std::string app_version() {
  // The mutex is not recursive, so a thread that already holds a StateGuard must not call this.
  auto guard = app_version_lock();
  return guard->app_version.value_or(std::string(DEFAULT_APP_VERSION));
}

std::filesystem::path logs_dir_of(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

std::error_code start(const std::filesystem::path& data_dir, std::string_view version) {
  // Runs on every call, even after diagnostics have started; an empty version leaves the stored
  // one alone.
  if (!version.empty()) {
    auto guard = app_version_lock();
    guard->app_version = std::string(version);
    detail::publish_app_version(version);
  }
  std::lock_guard once(start_mutex());
  if (started) return {};
  const auto logs = logs_dir_of(data_dir);
  // On failure started stays false, so a later call can try again.
  if (auto ec = file_io::create_private_dirs(logs)) return ec;
  started = true;

  load_salt(logs);
  auto file = std::make_shared<log::LogFile>(logs);
  const log::Level own_level = log::own_level_from(std::getenv("KW_LOG"));
  {
    // The scope ends the lock before the log line below, whose app_version() takes the same mutex.
    auto guard = app_version_lock();
    guard->logs_dir = logs;
    guard->log_file = file;
  }
  if (!log::default_subscriber()) log::set_default_subscriber(std::make_shared<log::LogSubscriber>(own_level, file));
  // The handlers get a bare pointer; the state, which is never destroyed, holds a shared_ptr to
  // the file.
  detail::install_crash_handlers(logs.string(), file.get());
  prune_crash_files(logs);
  KW_INFO(LOG_TARGET, "diagnostics started", {"app", app_version()}, {"engine", ENGINE_VERSION}, {"os", OS},
          {"arch", ARCH});
  return {};
}

}  // namespace kw::diagnostics
