// The two roads by which a crash is recorded.
//
// An uncaught exception reaches the terminate handler, which may allocate and scrub fully (unless
// its thread holds the registry's or the log's lock). A fatal signal reaches a handler on the
// thread's alternate stack (rt gives each thread it starts one of its own) that uses only what
// `install_crash_handlers` prepared: static buffers, a pipe for the frame symbols, the published
// log descriptor. A process-wide owner guards both roads, so one crash leaves one record.
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#if __has_include(<backtrace.h>) && defined(KW_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#define KW_SYMBOLISE_WITH_LIBBACKTRACE 1
#endif

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"

namespace kw::diagnostics::detail {
namespace {

constexpr std::size_t PATH_CAP = 4096;
constexpr int MAX_FRAMES = 128;

struct Prepared {
  char logs_dir[PATH_CAP] = {};
  std::size_t logs_dir_len = 0;
  char home[PATH_CAP] = {};
  std::size_t home_len = 0;
  int symbols_read = -1;
  int symbols_write = -1;
};

Prepared prepared;
std::atomic<log::LogFile*> crash_log_file{nullptr};
std::atomic<const std::string*> app_version_text{nullptr};
std::atomic<pid_t> crash_owner{0};
std::atomic<bool> installed{false};

// Buffers of the fatal-signal road (never on the small alternate stack).
void* frames[MAX_FRAMES];
char trace_buf[CRASH_BACKTRACE_MAX_BYTES + 4096];
char record_buf[8 * (CRASH_BACKTRACE_MAX_BYTES + 4096)];
char path_buf[PATH_CAP + 128];
char temp_path_buf[PATH_CAP + 128];

#ifdef KW_SYMBOLISE_WITH_LIBBACKTRACE
backtrace_state* symbol_state = nullptr;
#endif

constexpr std::pair<int, std::string_view> FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"}};

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

enum class Claim { First, SameThread, OtherThread };

Claim claim_crash() {
  pid_t expected = 0;
  const pid_t me = this_tid();
  if (crash_owner.compare_exchange_strong(expected, me)) return Claim::First;
  return expected == me ? Claim::SameThread : Claim::OtherThread;
}

// Another thread records the crash and then ends the process; give it time to finish.
void wait_for_owner() {
  for (int i = 0; i < 300; ++i) {
    timespec ts{0, 100'000'000};
    ::nanosleep(&ts, nullptr);
  }
}

struct FixedSink {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;
  void operator()(std::string_view s) {
    const std::size_t n = s.size() < cap - len ? s.size() : cap - len;
    if (n == 0) return;  // an empty view may carry a null pointer
    std::memcpy(buf + len, s.data(), n);
    len += n;
  }
};

// "<time> ERROR mail_core::diagnostics: panic recorded crash=<id8> at=<location>\n"
std::size_t panic_line(char* out, std::size_t cap, std::string_view id, std::string_view location) {
  FixedSink sink{out, cap};
  char time[24];
  time::format_utc_ms(time::now_ms(), time);
  sink(std::string_view(time, sizeof time));
  sink(" ERROR mail_core::diagnostics: panic recorded crash=");
  sink(id.substr(0, 8));
  sink(" at=");
  sink(location);
  sink("\n");
  return sink.len;
}

void stderr_line(std::string_view message) {
  char buf[1024];
  FixedSink sink{buf, sizeof buf - 1};
  sink("Kestrelwing Mail stopped: ");
  sink(message);
  buf[sink.len++] = '\n';
  file_io::write_all(STDERR_FILENO, std::string_view(buf, sink.len));
}

// Writes a record file through its temporary name and a rename, with system calls only.
void write_record_raw(const RecordView& record) {
  FixedSink json{record_buf, sizeof record_buf};
  write_record_json(json, record);
  char name[64];
  const std::size_t name_len = crash_file_name(record.id, record.at, name);
  FixedSink final_path{path_buf, sizeof path_buf - 1};
  final_path(std::string_view(prepared.logs_dir, prepared.logs_dir_len));
  final_path("/");
  final_path(std::string_view(name, name_len));
  path_buf[final_path.len] = '\0';
  FixedSink temp_path{temp_path_buf, sizeof temp_path_buf - 1};
  temp_path(std::string_view(prepared.logs_dir, prepared.logs_dir_len));
  temp_path("/.");
  temp_path(std::string_view(name, name_len));
  temp_path(".tmp");
  temp_path_buf[temp_path.len] = '\0';
  const int fd = ::open(temp_path_buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  file_io::write_all(fd, std::string_view(record_buf, json.len));
  ::close(fd);
  ::rename(temp_path_buf, path_buf);
}

// The raw frames in the numbered layout, the home folder shown as "~". Symbols come from
// backtrace_symbols_fd through a pipe, which needs no allocation.
std::size_t raw_frames_text(int count) {
  FixedSink out{trace_buf, sizeof trace_buf};
  char line[2048];
  for (int i = 0; i < count; ++i) {
    char number[32];
    std::size_t n = decimal(i, number);
    for (std::size_t pad = n; pad < 4; ++pad) out(" ");
    out(std::string_view(number, n));
    out(": ");
    std::size_t len = 0;
    if (prepared.symbols_write >= 0) {
      ::backtrace_symbols_fd(&frames[i], 1, prepared.symbols_write);
      const ssize_t got = ::read(prepared.symbols_read, line, sizeof line);
      if (got > 0) len = static_cast<std::size_t>(got);
      while (::read(prepared.symbols_read, number, sizeof number) > 0) {
      }  // drop what did not fit
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    const std::string_view symbol(line, len);
    const std::string_view home(prepared.home, prepared.home_len);
    std::size_t from = 0;
    for (std::size_t at = 0; home.size() > 0 && at + home.size() <= symbol.size();) {
      if (symbol.substr(at, home.size()) == home) {
        out(symbol.substr(from, at - from));
        out("~");
        at += home.size();
        from = at;
      } else {
        ++at;
      }
    }
    out(symbol.substr(from));
    out("\n");
  }
  return out.len;
}

void reset_and_raise(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  switch (claim_crash()) {
    case Claim::SameThread: reset_and_raise(sig); return;
    case Claim::OtherThread:
      wait_for_owner();
      reset_and_raise(sig);
      return;
    case Claim::First: break;
  }
  log::enter_writing();

  std::string_view signal_name = "unknown";
  for (const auto& [number, name] : FATAL_SIGNALS) {
    if (number == sig) signal_name = name;
  }
  char message[64];
  FixedSink msg{message, sizeof message};
  msg("fatal signal ");
  msg(signal_name);

  const int count = ::backtrace(frames, MAX_FRAMES);
  const std::string_view trace =
      utf8::cut(std::string_view(trace_buf, raw_frames_text(count)), CRASH_BACKTRACE_MAX_BYTES);

  char id[32];
  new_crash_id(id);
  RecordView record;
  record.id = std::string_view(id, sizeof id);
  record.kind = "panic";
  record.at = time::now_ms();
  record.app_version = published_app_version();
  record.engine_version = ENGINE_VERSION;
  record.os = OS;
  record.arch = ARCH;
  if (const auto name = rt::this_thread_name(); !name.empty()) record.thread = name;
  record.message = std::string_view(message, msg.len);
  record.backtrace = trace;
  record.consent = sharing_enabled();
  write_record_raw(record);

  if (log::LogFile* file = crash_log_file.load(); file != nullptr) {
    if (const int fd = file->current_fd(); fd >= 0) {
      char line[256];
      file_io::write_all(fd, std::string_view(line, panic_line(line, sizeof line, record.id, {})));
    }
  }
  stderr_line(record.message);
  errno = saved_errno;
  reset_and_raise(sig);
}

#ifdef KW_SYMBOLISE_WITH_LIBBACKTRACE
struct Frames {
  std::string text;
  int count = 0;
};

void no_error(void*, const char*, int) {}

int add_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& frames_text = *static_cast<Frames*>(data);
  if (pc == UINTPTR_MAX) return 0;  // the unwinder's end marker, not a frame
  // The symbol table knows the qualified name of the function a pc lies in; the debug
  // information may know only the bare name, but also the functions inlined there.
  std::string qualified;
  backtrace_syminfo(
      symbol_state, pc,
      [](void* into, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
        if (symbol != nullptr) *static_cast<std::string*>(into) = rt::demangled(symbol);
      },
      no_error, &qualified);
  std::string name = function != nullptr ? rt::demangled(function) : qualified;
  if (function != nullptr && name.find("::") == std::string::npos &&
      (qualified.starts_with(name + "(") || qualified.find("::" + name + "(") != std::string::npos ||
       qualified.find("::" + name + "[") != std::string::npos)) {
    name = qualified;
  }
  if (name.empty()) name = fmt::format("{:#x}", pc);
  frames_text.text += fmt::format("{:>4}: {}\n", frames_text.count++, name);
  if (file != nullptr) frames_text.text += fmt::format("      at {}:{}\n", file, line);
  return 0;
}
#endif

// The current thread's frames, innermost first: "   N: function" and, where the debug
// information knows it, "      at file:line".
std::string symbolised_backtrace() {
#ifdef KW_SYMBOLISE_WITH_LIBBACKTRACE
  Frames frames_text;
  if (symbol_state != nullptr) backtrace_full(symbol_state, 0, add_frame, no_error, &frames_text);
  return frames_text.text;
#else
  void* pcs[MAX_FRAMES];
  const int count = ::backtrace(pcs, MAX_FRAMES);
  char** symbols = ::backtrace_symbols(pcs, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += fmt::format("{:>4}: {}\n", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  return text;
#endif
}

[[noreturn]] void abort_once_recorded() {
  ::signal(SIGABRT, SIG_DFL);  // the abort below must not be recorded a second time
  std::abort();
}

[[noreturn]] void on_terminate() {
  std::string message = "panic";
  if (const auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  switch (claim_crash()) {
    case Claim::SameThread: abort_once_recorded();
    case Claim::OtherThread: wait_for_owner(); abort_once_recorded();
    case Claim::First: break;
  }
  // A thread that holds the registry's, the log's or the state's lock must take none again.
  const bool locks_held =
      log::writing_on_this_thread() || redaction_busy_on_this_thread() || state_held_on_this_thread();
  const bool entered = log::enter_writing();
  const Scrub scrub = locks_held ? Scrub::FixedPatternsOnly : Scrub::Full;

  const CrashRecord record = build_crash_record("panic", std::nullopt, message, symbolised_backtrace(), scrub);
  (void)write_crash_record(std::filesystem::path(std::string_view(prepared.logs_dir, prepared.logs_dir_len)), record);

  char line[256];
  const std::string_view text(line, panic_line(line, sizeof line, record.id, record.location.value_or("")));
  if (locks_held) {
    if (log::LogFile* file = crash_log_file.load(); file != nullptr && file->current_fd() >= 0) {
      file_io::write_all(file->current_fd(), text);
    }
  } else {
    auto guard = app_version_lock();
    if (guard->log_file) guard->log_file->append(text);
  }
  if (entered) log::leave_writing();
  stderr_line(record.message);
  abort_once_recorded();
}

}  // namespace

void publish_app_version(std::string_view version) {
  app_version_text.store(new std::string(version));  // a few per process; never freed, never stale
}

std::string_view published_app_version() {
  const std::string* v = app_version_text.load();
  return v != nullptr ? std::string_view(*v) : DEFAULT_APP_VERSION;
}

void install_crash_handlers(std::string_view logs_dir, log::LogFile* log_file) {
  if (installed.exchange(true)) return;
  const std::size_t n = logs_dir.size() < PATH_CAP - 1 ? logs_dir.size() : PATH_CAP - 1;
  std::memcpy(prepared.logs_dir, logs_dir.data(), n);
  prepared.logs_dir_len = n;
  if (const char* home = std::getenv("HOME");
      home != nullptr && std::strlen(home) > 1 && std::strlen(home) < PATH_CAP) {
    prepared.home_len = std::strlen(home);
    while (prepared.home_len > 1 && home[prepared.home_len - 1] == '/') --prepared.home_len;
    std::memcpy(prepared.home, home, prepared.home_len);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    prepared.symbols_read = fds[0];
    prepared.symbols_write = fds[1];
  }
  crash_log_file.store(log_file);
  // The first backtrace() loads the unwinder; that must not happen inside a signal handler.
  ::backtrace(frames, MAX_FRAMES);
#ifdef KW_SYMBOLISE_WITH_LIBBACKTRACE
  symbol_state = backtrace_create_state(nullptr, 1, no_error, nullptr);
#endif

  // The threads rt starts have their own alternate stacks; this thread gets one too.
  rt::ensure_signal_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const auto& [sig, name] : FATAL_SIGNALS) ::sigaction(sig, &action, nullptr);
  std::set_terminate(on_terminate);
}

}  // namespace kw::diagnostics::detail
