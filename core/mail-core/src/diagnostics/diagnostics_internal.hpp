// The diagnostics module inside the engine: the sharing flag, the application version, the crash
// records in the logs folder, their upload, and the diagnostics methods of the front end. The
// shell starts diagnostics through the door (mail_core/diagnostics.hpp).
//
// The `detail` part at the end is shared by the module's normal paths and its crash handlers;
// everything there is async-signal-safe: no allocation, no locks, no locale.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/utf8.hpp"
#include "mail_core/diagnostics.hpp"
#include "mail_core/version.hpp"

namespace kw::api {
class ApiClient;
}  // namespace kw::api

namespace kw::diagnostics {

inline constexpr std::string_view LOG_TARGET = "mail_core::diagnostics";

using kw::ENGINE_VERSION;
inline constexpr std::string_view OS = BUILD_OS;
inline constexpr std::string_view ARCH = BUILD_ARCH;
inline constexpr std::string_view DEFAULT_APP_VERSION = "0.1.0";

// The diagnostics-sharing flag (off at start): mirrors the setting "share_diagnostics".
bool sharing_enabled();
// Sets the flag and returns its previous value.
bool swap_sharing(bool on);

// What diagnostics share across the process once started.
struct DiagnosticsState {
  std::optional<std::string> app_version;
  std::optional<std::filesystem::path> logs_dir;
  std::shared_ptr<log::LogFile> log_file;
};

// The state with its mutex held (taken before the log file's mutex where both are needed).
class StateGuard {
 public:
  ~StateGuard();
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  DiagnosticsState* operator->() { return state_; }
  DiagnosticsState& operator*() { return *state_; }

 private:
  friend StateGuard app_version_lock();
  StateGuard(std::mutex& mu, DiagnosticsState& state);
  std::unique_lock<std::mutex> lock_;
  DiagnosticsState* state_;
};
StateGuard app_version_lock();

// The version the shell passed to `start`, "0.1.0" while none is stored.
std::string app_version();

// The data folder joined with "logs".
std::filesystem::path logs_dir_of(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------------------------
// Crash records: one JSON file per crash or reported front-end error, pruned to the 20 newest.

inline constexpr std::size_t CRASH_BACKTRACE_MAX_BYTES = 65536;
inline constexpr std::size_t CRASH_RECORDS_KEPT = 20;

struct CrashRecord {
  std::string id;    // 32 lower-case hexadecimal digits of a version-4 UUID
  std::string kind;  // "panic" or "ui"
  std::optional<std::string> source;
  std::int64_t at = 0;
  std::string app_version;
  std::string engine_version;
  std::string os;
  std::string arch;
  std::optional<std::string> thread;
  std::string message;
  std::optional<std::string> location;
  std::string backtrace;
  bool consent = false;
  bool sent = false;

  // Pretty JSON, two spaces per level, members in declared order, absent ones left out, no final
  // line feed.
  std::string serialize() const;
  static std::optional<CrashRecord> deserialize(std::string_view json);
};

// How a record's texts are scrubbed: fully, or with the fixed patterns only (a crash on a thread
// that may hold the registry's or the log's lock).
enum class Scrub : std::uint8_t { Full, FixedPatternsOnly };

CrashRecord build_crash_record(std::string_view kind, std::optional<std::string_view> source, std::string_view message,
                               std::string_view backtrace, Scrub scrub = Scrub::Full);
// "crash-<first 8 of id>-<at>.json".
std::string crash_file_name(const CrashRecord& record);
// Writes through ".<name>.tmp" and a rename; gives the final path.
std::expected<std::filesystem::path, std::error_code> write_crash_record(const std::filesystem::path& logs_dir,
                                                                         const CrashRecord& record);
// Newest first; unreadable or damaged files are skipped.
std::vector<std::pair<std::filesystem::path, CrashRecord>> list_crash_records(const std::filesystem::path& logs_dir);
// Keeps the 20 newest records.
void prune_crash_files(const std::filesystem::path& logs_dir);

// ---------------------------------------------------------------------------------------------
// Crash upload to a crash service that speaks the envelope protocol (version 7).

// KW_DIAGNOSTICS_DSN, or none when it is unset, empty or white space only (not trimmed).
std::optional<std::string> crash_service_dsn();

// The parts of a DSN: scheme://public-key@host[:port][/path-prefix]/project-id.
struct Dsn {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // only when not the scheme's default
  std::string public_key;
  std::string path_prefix;
  std::string project_id;
  // "{scheme}://{host}{:port}{prefix}/api/{project}/envelope/"
  std::string envelope_endpoint() const;
};
// Trims the text and reads it; none when it is not a usable DSN.
std::optional<Dsn> parse_dsn(std::string_view text);

// The event object of a record (keys sorted), with the backtrace parsed into frames.
nlohmann::json crash_event(const CrashRecord& record);
// The three-line envelope of a record at `sent_at_unix_ns`, scrubbed once more.
std::string crash_envelope(const CrashRecord& record, std::int64_t sent_at_unix_ns);

// One upload pass over the logs folder: newest first, only records made with consent and not
// sent; an accepted record is marked sent in its file; the pass ends at the first refusal or
// missing answer. Passes run one at a time. Outcomes are logged, not returned.
// Requests go out through the service client's request transport.
void upload_crash_reports(const api::ApiClient& client, const std::filesystem::path& logs_dir);
// The pass 5 s after the engine opens, and the pass right after an error report; each runs on a
// task of its own.
void upload_after_delay(std::shared_ptr<const api::ApiClient> client, const std::filesystem::path& logs_dir);
void upload_task(std::shared_ptr<const api::ApiClient> client, const std::filesystem::path& logs_dir);

// ---------------------------------------------------------------------------------------------
// The diagnostics methods of the front end.

struct SavedLogs {
  std::string path;
  std::uint64_t bytes = 0;
};
void to_json(Json& out, const SavedLogs& saved);

struct DiagnosticsInfo {
  bool share_diagnostics = false;
  std::string app_version;
  std::string engine_version;
  bool reporting_available = false;
  std::uint64_t crash_reports = 0;
  std::uint64_t pending_reports = 0;
};
void to_json(Json& out, const DiagnosticsInfo& info);

// The bytes of mail.log.2, mail.log.1 and mail.log, read under the log file's lock.
std::string read_log_files(log::LogFile& log_file);

// The support export: a header, every crash record and the three log files, scrubbed once more.
// Without a path it goes to logs/export/kestrelwing-mail-logs-<UTC time>.txt. A chosen path must
// have been picked for writing in a save dialog; ".txt" is added unless it ends in .txt or .log.
// Written through a temporary file and a rename; a symbolic link at the target is replaced, never
// followed, and no missing parent folder of a chosen path is created.
Result<SavedLogs> save_logs(const std::filesystem::path& data_dir, const std::optional<std::string>& path);

// Records an error the front end caught (source kept only for "javascript", "native", "dart";
// otherwise "ui"), prunes, and starts an upload pass when sharing is on and a service is set.
Result<void> report_error(std::shared_ptr<const api::ApiClient> client, const std::filesystem::path& data_dir,
                          std::string_view source, std::string_view message, std::string_view stack);

// What the settings screen shows about diagnostics. Never fails.
DiagnosticsInfo summary(const std::filesystem::path& data_dir);

}  // namespace kw::diagnostics

namespace kw::diagnostics::detail {

// The members of a crash record, borrowed.
struct RecordView {
  std::string_view id;
  std::string_view kind;
  std::optional<std::string_view> source;
  std::int64_t at = 0;
  std::string_view app_version;
  std::string_view engine_version;
  std::string_view os;
  std::string_view arch;
  std::optional<std::string_view> thread;
  std::string_view message;
  std::optional<std::string_view> location;
  std::string_view backtrace;
  bool consent = false;
  bool sent = false;
};

// Decimal digits of `v` into `buf` (at least 20 bytes); gives the length.
inline std::size_t decimal(std::int64_t v, char* buf) {
  char tmp[24];
  std::size_t n = 0;
  const bool negative = v < 0;
  auto u = negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  std::size_t len = 0;
  if (negative) buf[len++] = '-';
  while (n > 0) buf[len++] = tmp[--n];
  return len;
}

// A JSON string as the record files hold it: quotes, backslashes and control characters escaped,
// ill-formed UTF-8 replaced by U+FFFD.
template <class Sink>
void json_string(Sink& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out("\"");
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t to) {
    if (to > plain_from) out(s.substr(plain_from, to - plain_from));
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = utf8::next(s, i);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc == nullptr && c >= 0x20 && c != utf8::INVALID) continue;
    flush(at);
    plain_from = i;
    if (esc != nullptr) {
      out(esc);
    } else if (c == utf8::INVALID) {
      out("\xEF\xBF\xBD");
    } else {
      const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
      out(std::string_view(u, sizeof u));
    }
  }
  flush(s.size());
  out("\"");
}

// The record file's text: two spaces of indentation, members in the record's order, absent
// optional members left out, no line feed after the closing brace.
template <class Sink>
void write_record_json(Sink& out, const RecordView& r) {
  bool first = true;
  auto key = [&](std::string_view name) {
    out(first ? "{\n  \"" : ",\n  \"");
    first = false;
    out(name);
    out("\": ");
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    json_string(out, value);
  };
  auto optional_text = [&](std::string_view name, const std::optional<std::string_view>& value) {
    if (value) text(name, *value);
  };
  auto flag = [&](std::string_view name, bool value) {
    key(name);
    out(value ? "true" : "false");
  };
  text("id", r.id);
  text("kind", r.kind);
  optional_text("source", r.source);
  key("at");
  char digits[24];
  out(std::string_view(digits, decimal(r.at, digits)));
  text("appVersion", r.app_version);
  text("engineVersion", r.engine_version);
  text("os", r.os);
  text("arch", r.arch);
  optional_text("thread", r.thread);
  text("message", r.message);
  optional_text("location", r.location);
  text("backtrace", r.backtrace);
  flag("consent", r.consent);
  flag("sent", r.sent);
  out("\n}");
}

// A new crash record's id into `out`: the 32 lower-case hexadecimal digits of a random
// version-4 UUID. A crash is recorded whatever happens, so without a secure random source the id
// is made of the clock, the thread and a count instead (it names a record and guards nothing),
// and it then reads as no version-4 UUID: its version digit is 0. Signal-safe.
void new_crash_id(char out[32]);

// "crash-<first 8 of id>-<at>.json" into `out` (at least 48 bytes); gives the length.
inline std::size_t crash_file_name(std::string_view id, std::int64_t at, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) out[n++] = c;
  };
  put("crash-");
  put(id.substr(0, 8));
  put("-");
  n += decimal(at, out + n);
  put(".json");
  return n;
}

// Installs the terminate handler and the fatal-signal handlers (once), writing records into
// `logs_dir` and lines into `log_file`, which lives for the rest of the process.
void install_crash_handlers(std::string_view logs_dir, log::LogFile* log_file);
// True while the calling thread holds the diagnostics state's lock.
bool state_held_on_this_thread();

// Keeps the version that the fatal-signal handler writes into its record.
void publish_app_version(std::string_view version);
// The last published version ("0.1.0" before any).
std::string_view published_app_version();

}  // namespace kw::diagnostics::detail
