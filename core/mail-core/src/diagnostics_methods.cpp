// The support export, error reports from the front end and the diagnostics summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "mail_core/diagnostics.hpp"
#include "mail_core/grants.hpp"
#include "kw_base/log.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"

namespace kw::diagnostics {
namespace {

constexpr std::string_view kTarget = "mail_core::diagnostics";

std::error_code last_error() { return {errno, std::generic_category()}; }

// A file that cannot be opened gives an empty string, the same as an empty file, so callers can
// join log files without checking which exist.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "%Y%m%d-%H%M%S" and "%Y-%m-%dT%H:%M:%SZ" of one moment.
struct Stamp {
  // Holds no colons or spaces, so it can be part of a file name.
  std::string file;
  std::string header;
};
Stamp stamp_of(std::int64_t unix_ms) {
  using namespace std::chrono;
  // Rounds down for times before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1 s, that is 23:59:59
  // on 1969-12-31, where plain division would give 0.
  const sys_seconds tp{seconds(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000)};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  const int y = static_cast<int>(ymd.year());
  const unsigned mo = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  const auto h = hms.hours().count(), mi = hms.minutes().count(), s = hms.seconds().count();
  return {fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", y, mo, d, h, mi, s),
          fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, s)};
}

// The extension counts its dot, hence the length of 4. Case is folded for ASCII letters only, so
// "a.LOG" passes whatever the locale, while a file named just ".log" has no extension and fails.
bool has_log_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() != 4) return false;
  std::string lower;
  for (char c : ext.substr(1)) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "txt" || lower == "log";
}

// Writes through a temporary file beside the target and a rename, so a reader never sees half
// an export and a symbolic link at the target is replaced rather than followed.
std::error_code write_replacing(const std::filesystem::path& target, std::string_view bytes) {
  // Placed in the target's own directory because a rename cannot cross file systems.
  const auto temp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  // O_NOFOLLOW makes the open fail if a symbolic link already stands at the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  const bool written = write_all(fd, bytes);
  // The first error is the one reported: it is taken before close can change errno, and a close
  // error counts only if the write succeeded.
  std::error_code ec = written ? std::error_code() : last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  // After any failure past the open, the temporary file is removed and the old target stays as it
  // was.
  if (ec) ::unlink(temp.c_str());
  return ec;
}

}  // namespace

nlohmann::json to_json(const SavedLogs& saved) {
  return nlohmann::json{{"bytes", saved.bytes}, {"path", saved.path}};
}

nlohmann::json to_json(const DiagnosticsInfo& info) {
  return nlohmann::json{{"appVersion", info.app_version},         {"crashReports", info.crash_reports},
                        {"engineVersion", info.engine_version},   {"pendingReports", info.pending_reports},
                        {"reportingAvailable", info.reporting_available}, {"shareDiagnostics", info.share_diagnostics}};
}

// Joins the files numbered 2, 1 and 0 in that order, holding the log's lock across all three reads
// so that other holders of the lock cannot change them in between.
std::string read_log_files(LogFile& log_file) {
  return log_file.with_lock([&] {
    std::string out;
    for (unsigned n : {2u, 1u, 0u}) out += read_whole(LogFile::path(log_file.dir(), n));
    return out;
  });
}

// Without a path the export goes to a time-stamped file under the logs directory; with one, the
// path must have been granted first. The whole text is built in memory, redacted once and only
// then written.
Result<SavedLogs> save_logs(const std::filesystem::path& data_dir, const std::optional<std::string>& path) {
  const std::int64_t now = time::now_ms();
  const Stamp stamp = stamp_of(now);
  const auto logs = logs_dir_of(data_dir);

  std::filesystem::path target;
  if (!path) {
    const auto export_dir = logs / "export";
    if (auto ec = create_private_dirs(export_dir)) return fail(ApiError::file(ec));
    target = export_dir / fmt::format("kestrelwing-mail-logs-{}.txt", stamp.file);
  } else {
    // The page names the path, so it must be one the user picked in a save dialog.
    if (auto granted = grants::check_write(*path); !granted) return fail(granted.error());
    // "report.csv" becomes "report.csv.txt", while "report.LOG" is kept as it is.
    target = has_log_extension(*path) ? std::filesystem::path(*path) : std::filesystem::path(*path + ".txt");
    // A bare file name has no parent to examine and skips this check.
    if (target.has_parent_path()) {
      std::error_code ec;
      const auto parent = std::filesystem::status(target.parent_path(), ec);
      if (parent.type() == std::filesystem::file_type::none) return fail(ApiError::file(ec));  // cannot be examined
      // A parent that does not exist and one that is not a directory both end here, with the same
      // error.
      if (parent.type() != std::filesystem::file_type::directory) {
        return fail(ApiError::file(std::make_error_code(std::errc::no_such_file_or_directory)));
      }
    }
  }

  const auto records = list_crash_records(logs);
  std::string text = "Kestrelwing Mail \u2014 logs for support\n";
  text += fmt::format("App {} \u00b7 engine {} \u00b7 {} {} \u00b7 saved {}\n", app_version(), ENGINE_VERSION, OS, ARCH,
                      stamp.header);
  text += "Addresses, subjects, names, message text, passwords and tokens are replaced by placeholders such as "
          "<address#3f2a91>.\n";
  // Only whether a crash service is set goes into the export, not its address.
  text += fmt::format("Share diagnostics: {} \u00b7 crash service: {}\n\n", sharing_enabled() ? "on" : "off",
                      crash_service_dsn() ? "configured" : "not configured");
  text += fmt::format("== Crash reports ({}) ==\n", records.size());
  for (const auto& [file, record] : records) text += record.serialize() + "\n";
  text += "\n== Log ==\n";

  std::shared_ptr<LogFile> shared;
  {
    auto state = app_version_lock();
    // The copied shared_ptr keeps the log file alive after the state's lock is released, so the
    // slow file reads happen outside that lock.
    if (state->log_file && state->logs_dir && *state->logs_dir == logs) shared = state->log_file;
  }
  if (shared) {
    text += read_log_files(*shared);
  } else {
    LogFile fresh(logs);
    text += read_log_files(fresh);
  }
  // Runs over the finished text, so log lines and crash records written earlier with lighter
  // redaction are covered as well. The size reported below is that of the redacted text.
  text = redact_text(text);

  if (auto ec = write_replacing(target, text)) return fail(ApiError::file(ec));
  KW_INFO(kTarget, "logs saved for support", {"bytes", text.size()});
  return SavedLogs{utf8::lossy(target.string()), text.size()};
}

// Fails only when the record cannot be written; pruning and uploading do not affect the result.
Result<void> report_error(const std::filesystem::path& data_dir, std::string_view source, std::string_view message,
                          std::string_view stack) {
  const auto logs = logs_dir_of(data_dir);
  // An unknown source is replaced by "ui", so text from the caller cannot reach the record or the
  // log through this field.
  const std::string_view kept = source == "javascript" || source == "native" || source == "dart" ? source : "ui";
  const CrashRecord record = build_crash_record("ui", kept, message, stack);
  if (auto written = write_crash_record(logs, record); !written) return fail(ApiError::file(written.error()));
  // Logs the record's message, which has been through redaction, rather than the raw argument. The
  // first 8 characters of the id match those in the record's file name.
  KW_ERROR(kTarget, "ui error recorded", {"source", kept}, {"crash", std::string_view(record.id).substr(0, 8)},
           {"reason", record.message});
  // Pruning follows the write so that the new record counts towards the number kept.
  prune_crash_files(logs);
  if (sharing_enabled() && crash_service_dsn()) upload_task(logs);
  return {};
}

// Reads the record files afresh on each call, so the counts reflect what is on disk.
DiagnosticsInfo summary(const std::filesystem::path& data_dir) {
  DiagnosticsInfo info;
  const auto records = list_crash_records(logs_dir_of(data_dir));
  info.share_diagnostics = sharing_enabled();
  info.reporting_available = crash_service_dsn().has_value();
  info.app_version = app_version();
  info.engine_version = std::string(ENGINE_VERSION);
  info.crash_reports = records.size();
  // Of three records, one consented and unsent, one already sent and one without consent, only the
  // first is pending: crash_reports is 3 and pending_reports 1.
  for (const auto& [file, record] : records) info.pending_reports += record.consent && !record.sent ? 1 : 0;
  return info;
}

}  // namespace kw::diagnostics
