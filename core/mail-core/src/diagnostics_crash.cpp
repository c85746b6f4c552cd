/*
 * Turns a crash or error into a redacted JSON record and keeps each record as one file in the logs
 * directory. build_crash_record fills a CrashRecord, write_crash_record serialises it and renames
 * it into place, and list_crash_records reads the files back, newest first, so that
 * prune_crash_files can drop the oldest. The JSON text and the file name come from the detail
 * helpers shared with the crash handlers, which keeps the format the same on both paths. Files
 * that cannot be read or parsed are skipped when listing, so one damaged record does not hide the
 * others.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "diagnostics_internal.hpp"
#include "mail_core/diagnostics.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"

namespace kw::diagnostics {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The views point into `r`, so the result is usable only while `r` lives unchanged. Members are
// set by position and must follow the order in which RecordView declares them.
detail::RecordView view_of(const CrashRecord& r) {
  return detail::RecordView{r.id,      r.kind,           view_of(r.source), r.at,     r.app_version,
                            r.engine_version, r.os,       r.arch,            view_of(r.thread), r.message,
                            view_of(r.location), r.backtrace, r.consent,     r.sent};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `bytes` to a fresh file at `path` (mode 0600).
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  if (!write_all(fd, bytes)) {
    // errno is read before close, which may overwrite it.
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  // Some file systems report a failed write only at close, so its result counts too and keeps a
  // damaged file from being renamed into place.
  if (::close(fd) != 0) return last_error();
  return {};
}

}  // namespace

std::string CrashRecord::serialize() const {
  std::string out;
  auto sink = [&out](std::string_view s) { out += s; };
  detail::write_record_json(sink, view_of(*this));
  return out;
}

// Each member check clears `ok` on failure, and one missing or mistyped required member refuses
// the whole record. Source, thread and location may be missing or null; unknown members are
// ignored.
std::optional<CrashRecord> CrashRecord::deserialize(std::string_view text) {
  const auto parsed = kw::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& json = *parsed;
  CrashRecord r;
  bool ok = true;
  auto text_member = [&](const char* name, std::string& into) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string()) {
      ok = false;
      return;
    }
    into = it->get<std::string>();
  };
  auto optional_member = [&](const char* name, std::optional<std::string>& into) {
    const auto it = json.find(name);
    if (it == json.end() || it->is_null()) return;
    if (!it->is_string()) {
      ok = false;
      return;
    }
    into = it->get<std::string>();
  };
  auto flag_member = [&](const char* name, bool& into) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_boolean()) {
      ok = false;
      return;
    }
    into = it->get<bool>();
  };
  text_member("id", r.id);
  text_member("kind", r.kind);
  optional_member("source", r.source);
  if (const auto it = json.find("at"); it != json.end() && it->is_number_integer()) {
    // The parser holds non-negative integers as unsigned, so 9223372036854775808, one past
    // INT64_MAX, would otherwise become a negative time.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) ok = false;
    r.at = it->get<std::int64_t>();
  } else {
    ok = false;
  }
  text_member("appVersion", r.app_version);
  text_member("engineVersion", r.engine_version);
  text_member("os", r.os);
  text_member("arch", r.arch);
  optional_member("thread", r.thread);
  text_member("message", r.message);
  optional_member("location", r.location);
  text_member("backtrace", r.backtrace);
  flag_member("consent", r.consent);
  flag_member("sent", r.sent);
  if (!ok) return std::nullopt;
  return r;
}

CrashRecord build_crash_record(std::string_view kind, std::optional<std::string_view> source, std::string_view message,
                               std::string_view backtrace, Scrub scrub) {
  auto clean = [scrub](std::string_view s) {
    return scrub == Scrub::Full ? redact_text(s) : redact_fixed_patterns(s);
  };
  CrashRecord r;
  // Redaction runs before the cut: cutting first could split a sensitive value at the limit and
  // leave a piece that no pattern matches.
  r.backtrace = std::string(utf8::cut(clean(backtrace), CRASH_BACKTRACE_MAX_BYTES));
  char id[32];
  detail::random_uuid_hex(id);
  // `id` holds 32 characters and no terminating null, so the length must be given.
  r.id.assign(id, sizeof id);
  r.kind.assign(kind);
  if (source) r.source = std::string(*source);
  r.at = time::now_ms();
  // A crash that may hold the state's lock reads the version the signal handler keeps.
  r.app_version = scrub == Scrub::Full ? app_version() : std::string(detail::published_app_version());
  r.engine_version.assign(ENGINE_VERSION);
  r.os.assign(OS);
  r.arch.assign(ARCH);
  if (const auto name = rt::this_thread_name(); !name.empty()) r.thread = std::string(name);
  r.message = clean(message);
  // Consent is fixed when the record is built; a later change of the setting does not alter it
  // here.
  r.consent = sharing_enabled();
  return r;
}

// An id starting with 3f2a91c0 and an `at` of 1700000000000 give
// crash-3f2a91c0-1700000000000.json. The longest name is 40 bytes (6 + 8 + 1 + 20 + 5), which fits
// the buffer.
std::string crash_file_name(const CrashRecord& record) {
  char name[64];
  return std::string(name, detail::crash_file_name(record.id, record.at, name));
}

std::expected<std::filesystem::path, std::error_code> write_crash_record(const std::filesystem::path& logs_dir,
                                                                       const CrashRecord& record) {
  if (auto ec = create_private_dirs(logs_dir)) return std::unexpected(ec);
  const std::string name = crash_file_name(record);
  const auto final_path = logs_dir / name;
  // The leading dot and the .tmp ending keep an unfinished file out of list_crash_records, and
  // sharing the directory lets the rename replace the final name in one step.
  const auto temp_path = logs_dir / ("." + name + ".tmp");
  if (auto ec = write_whole_file(temp_path, record.serialize())) return std::unexpected(ec);
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return std::unexpected(last_error());
  return final_path;
}

std::vector<std::pair<std::filesystem::path, CrashRecord>> list_crash_records(const std::filesystem::path& logs_dir) {
  std::vector<std::pair<std::filesystem::path, CrashRecord>> out;
  std::error_code ec;
  // A missing or unreadable directory sets `ec`, so the loop does not start and the list is empty.
  // An error while stepping ends the loop with the records found so far.
  std::filesystem::directory_iterator it(logs_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("crash-") || !name.ends_with(".json")) continue;
    std::string_view check = name;
    bool valid = true;
    for (std::size_t i = 0; i < check.size() && valid;) valid = utf8::next(check, i) != utf8::INVALID;
    if (!valid) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string bytes;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // `n` is 0 at the end of the file and negative after a read error, in which case the partial
    // bytes are dropped.
    if (n < 0) continue;
    if (auto record = CrashRecord::deserialize(bytes)) out.emplace_back(it->path(), std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.at > b.second.at; });
  return out;
}

// Relies on the newest-first order: records from index CRASH_RECORDS_KEPT on are the oldest and go
// whether sent or not. Files that do not parse are not listed, so they neither count nor get
// removed.
void prune_crash_files(const std::filesystem::path& logs_dir) {
  const auto records = list_crash_records(logs_dir);
  for (std::size_t i = CRASH_RECORDS_KEPT; i < records.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(records[i].first, ec);
  }
}

}  // namespace kw::diagnostics
