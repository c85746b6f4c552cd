// Diagnostics of the process: the sharing flag, the application version, the start of logging
// and crash recording, and the crash records in the logs folder.
//
// `start` runs twice in a normal start (the shell's set-up with the application's version, then
// the engine's opening without one); the first call that creates the logs folder does the work.
// After it, an uncaught exception or a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// leaves one crash record, one "panic recorded" line in mail.log and one line on standard error.
// The signal handler runs on an alternate stack only on the thread that called `start`, so a
// stack overflow is recorded there; on other threads it ends the process unrecorded.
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

#include <nlohmann/json.hpp>

#include "kw_base/error.hpp"
#include "mail_core/version.hpp"

namespace kw::diagnostics {

class LogFile;

using kw::ENGINE_VERSION;
inline constexpr std::string_view OS = "linux";
inline constexpr std::string_view ARCH = "x86_64";
inline constexpr std::string_view DEFAULT_APP_VERSION = "0.1.0";

// The diagnostics-sharing flag (off at start): mirrors the setting "share_diagnostics".
bool sharing_enabled();
// Sets the flag and returns its previous value.
bool swap_sharing(bool on);

// What diagnostics share across the process once started.
struct DiagnosticsState {
  std::optional<std::string> app_version;
  std::optional<std::filesystem::path> logs_dir;
  std::shared_ptr<LogFile> log_file;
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

// Starts diagnostics for the process (see the top of this file). Gives the error of creating the
// logs folder; callers may ignore it, and a later call tries again.
std::error_code start(const std::filesystem::path& data_dir, std::string_view version);

// ---------------------------------------------------------------------------------------------
// Crash records: one JSON file per crash or reported front-end error, pruned to the 20 newest.

inline constexpr std::size_t CRASH_BACKTRACE_MAX_BYTES = 65536;
inline constexpr std::size_t CRASH_RECORDS_KEPT = 20;

struct CrashRecord {
  std::string id;  // 32 lower-case hexadecimal digits of a version-4 UUID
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

CrashRecord build_crash_record(std::string_view kind, std::optional<std::string_view> source,
                               std::string_view message, std::string_view backtrace, Scrub scrub = Scrub::Full);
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
void upload_crash_reports(const std::filesystem::path& logs_dir);
// The pass 5 s after the engine opens, and the pass right after an error report; each runs on a
// task of its own.
void upload_after_delay(const std::filesystem::path& logs_dir);
void upload_task(const std::filesystem::path& logs_dir);

// ---------------------------------------------------------------------------------------------
// The diagnostics methods of the front end.

struct SavedLogs {
  std::string path;
  std::uint64_t bytes = 0;
};
nlohmann::json to_json(const SavedLogs& saved);

struct DiagnosticsInfo {
  bool share_diagnostics = false;
  std::string app_version;
  std::string engine_version;
  bool reporting_available = false;
  std::uint64_t crash_reports = 0;
  std::uint64_t pending_reports = 0;
};
nlohmann::json to_json(const DiagnosticsInfo& info);

// The bytes of mail.log.2, mail.log.1 and mail.log, read under the log file's lock.
std::string read_log_files(LogFile& log_file);

// The support export: a header, every crash record and the three log files, scrubbed once more.
// Without a path it goes to logs/export/kestrelwing-mail-logs-<UTC time>.txt. A chosen path must
// have been picked for writing in a save dialog; ".txt" is added unless it ends in .txt or .log.
// Written through a temporary file and a rename; a symbolic link at the target is replaced, never
// followed, and no missing parent folder of a chosen path is created.
Result<SavedLogs> save_logs(const std::filesystem::path& data_dir, const std::optional<std::string>& path);

// Records an error the front end caught (source kept only for "javascript", "native", "dart";
// otherwise "ui"), prunes, and starts an upload pass when sharing is on and a service is set.
Result<void> report_error(const std::filesystem::path& data_dir, std::string_view source, std::string_view message,
                          std::string_view stack);

// What the settings screen shows about diagnostics. Never fails.
DiagnosticsInfo summary(const std::filesystem::path& data_dir);

}  // namespace kw::diagnostics
