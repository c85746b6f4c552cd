// The support export, error reports from the front end and the diagnostics summary.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/services.hpp"

namespace kw::diagnostics {
namespace {

// Builds a redacted support export from crash records and log text, stores front-end errors as
// crash records, and counts those records for a status view. The records in the logs folder are
// the shared state: report_error writes and prunes them, while save_logs and summary read them
// through list_crash_records. save_logs settles the target first, then gathers the text in memory,
// redacts it and writes it out. read_whole gives an empty string for a file that cannot be opened,
// so a missing log file adds nothing.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

void to_json(Json& out, const SavedLogs& saved) { out = Json{{"bytes", saved.bytes}, {"path", saved.path}}; }

void to_json(Json& out, const DiagnosticsInfo& info) {
  out = Json{{"appVersion", info.app_version},
             {"crashReports", info.crash_reports},
             {"engineVersion", info.engine_version},
             {"pendingReports", info.pending_reports},
             {"reportingAvailable", info.reporting_available},
             {"shareDiagnostics", info.share_diagnostics}};
}

// Joins files 2, 1 and 0 in that order inside one with_lock call, so nobody else who takes this
// lock can change the set between two reads.
std::string read_log_files(log::LogFile& log_file) {
  return log_file.with_lock([&] {
    std::string out;
    for (unsigned n : {2u, 1u, 0u}) out += read_whole(log::LogFile::path(log_file.dir(), n));
    return out;
  });
}

Result<SavedLogs> save_logs(const std::filesystem::path& data_dir, const std::optional<std::string>& path) {
  const std::int64_t now = time::now_ms();
  const auto logs = logs_dir_of(data_dir);

  std::filesystem::path target;
  if (!path) {
    const auto export_dir = logs / "export";
    if (auto ec = file_io::create_private_dirs(export_dir)) return fail(ApiError::file(ec));
    target = export_dir / fmt::format("kestrelwing-mail-logs-{}.txt", time::utc_file_stamp(now));
  } else {
    // The page names the path, so it must be one the user picked in a save dialog.
    if (auto granted = grants::check_write(*path); !granted) return fail(granted.error());
    // A name without a log extension gains ".txt", so the path returned to the caller can differ
    // from the one passed in.
    target = services::has_log_extension(*path) ? std::filesystem::path(*path) : std::filesystem::path(*path + ".txt");
    if (target.has_parent_path()) {
      std::error_code ec;
      const auto parent = std::filesystem::status(target.parent_path(), ec);
      if (parent.type() == std::filesystem::file_type::none) return fail(ApiError::file(ec));  // cannot be examined
      // A missing parent has the type not_found, not none, so it lands here together with a parent
      // that is a plain file. A bare file name has no parent path and skips these checks.
      if (parent.type() != std::filesystem::file_type::directory) {
        return fail(ApiError::file(std::make_error_code(std::errc::no_such_file_or_directory)));
      }
    }
  }

  const auto records = list_crash_records(logs);
  std::string text = "Kestrelwing Mail \u2014 logs for support\n";
  text += fmt::format("App {} \u00b7 engine {} \u00b7 {} {} \u00b7 saved {}\n", app_version(), ENGINE_VERSION, OS, ARCH,
                      time::utc_seconds_text(now));
  text +=
      "Addresses, subjects, names, message text, passwords and tokens are replaced by placeholders such as "
      "<address#3f2a91>.\n";
  text += fmt::format("Share diagnostics: {} \u00b7 crash service: {}\n\n", sharing_enabled() ? "on" : "off",
                      crash_service_dsn() ? "configured" : "not configured");
  text += fmt::format("== Crash reports ({}) ==\n", records.size());
  for (const auto& [file, record] : records) text += record.serialize() + "\n";
  text += "\n== Log ==\n";

  std::shared_ptr<log::LogFile> shared;
  {
    // The state lock is held just long enough to copy the shared_ptr. The copy keeps the log alive
    // while it is read under its own lock, after this one is released.
    auto state = app_version_lock();
    // The open log counts only if it belongs to this data directory; otherwise a temporary LogFile
    // on the requested folder does the reading.
    if (state->log_file && state->logs_dir && *state->logs_dir == logs) shared = state->log_file;
  }
  if (shared) {
    text += read_log_files(*shared);
  } else {
    log::LogFile fresh(logs);
    text += read_log_files(fresh);
  }
  // Redaction comes after the last append, so header, crash records and log lines all pass through
  // it. The size reported below is that of the redacted text.
  text = redact_text(text);

  if (auto ec = file_io::write_replacing(target, text)) return fail(ApiError::file(ec));
  KW_INFO(LOG_TARGET, "logs saved for support", {"bytes", text.size()});
  return SavedLogs{utf8::lossy(target.string()), text.size()};
}

Result<void> report_error(std::shared_ptr<const api::ApiClient> client, const std::filesystem::path& data_dir,
                          std::string_view source, std::string_view message, std::string_view stack) {
  const auto logs = logs_dir_of(data_dir);
  // An unlisted source is stored as "ui": "dart" stays "dart", while "web" becomes "ui".
  const std::string_view kept = source == "javascript" || source == "native" || source == "dart" ? source : "ui";
  const CrashRecord record = build_crash_record("ui", kept, message, stack);
  // A failed write returns here, before anything is logged, pruned or uploaded.
  if (auto written = write_crash_record(logs, record); !written) return fail(ApiError::file(written.error()));
  KW_ERROR(LOG_TARGET, "ui error recorded", {"source", kept}, {"crash", std::string_view(record.id).substr(0, 8)},
           {"reason", record.message});
  prune_crash_files(logs);
  // The upload runs on its own thread, so its outcome never reaches the caller. run_pass tests
  // both conditions again; testing them here avoids starting a thread for nothing.
  if (sharing_enabled() && crash_service_dsn()) upload_task(std::move(client), logs);
  return {};
}

DiagnosticsInfo summary(const std::filesystem::path& data_dir) {
  DiagnosticsInfo info;
  const auto records = list_crash_records(logs_dir_of(data_dir));
  info.share_diagnostics = sharing_enabled();
  info.reporting_available = crash_service_dsn().has_value();
  info.app_version = app_version();
  info.engine_version = std::string(ENGINE_VERSION);
  info.crash_reports = records.size();
  // Uses the same condition by which run_pass picks records. Of three records, one sent and one
  // without consent, crash_reports is 3 and pending_reports is 1.
  for (const auto& [file, record] : records) info.pending_reports += record.consent && !record.sent ? 1 : 0;
  return info;
}

}  // namespace kw::diagnostics
