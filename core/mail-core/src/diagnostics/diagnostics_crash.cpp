/*
 * Turns crashes and reported errors into JSON files in the logs folder and reads them back. A
 * record is built from scrubbed texts, serialized by the writer in the detail part, and stored
 * under a name made of its id and time. Listing parses those files and sorts them newest first, an
 * order that pruning depends on to remove the oldest. Where the crashing thread may hold a lock,
 * the reduced scrub and the published version take the place of the calls that would wait for it.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/json.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"

namespace kw::diagnostics {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The texts are borrowed, so the view must not outlive r.
detail::RecordView view_of(const CrashRecord& r) {
  return detail::RecordView{r.id,      r.kind, view_of(r.source), r.at,      r.app_version,       r.engine_version,
                            r.os,      r.arch, view_of(r.thread), r.message, view_of(r.location), r.backtrace,
                            r.consent, r.sent};
}

}  // namespace

std::string CrashRecord::serialize() const {
  std::string out;
  auto sink = [&out](std::string_view s) { out += s; };
  detail::write_record_json(sink, view_of(*this));
  return out;
}

std::optional<CrashRecord> CrashRecord::deserialize(std::string_view text) {
  using json::field;
  // These names must match the keys in write_record_json, or a written record does not read back
  // whole.
  static constexpr json::Field<CrashRecord> fields[] = {
      field<&CrashRecord::id>("id"),
      field<&CrashRecord::kind>("kind"),
      field<&CrashRecord::source>("source"),
      field<&CrashRecord::at>("at"),
      field<&CrashRecord::app_version>("appVersion"),
      field<&CrashRecord::engine_version>("engineVersion"),
      field<&CrashRecord::os>("os"),
      field<&CrashRecord::arch>("arch"),
      field<&CrashRecord::thread>("thread"),
      field<&CrashRecord::message>("message"),
      field<&CrashRecord::location>("location"),
      field<&CrashRecord::backtrace>("backtrace"),
      field<&CrashRecord::consent>("consent"),
      field<&CrashRecord::sent>("sent"),
  };
  const auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto record = json::read_record<CrashRecord>(*parsed, "struct CrashRecord", fields, json::Order::Declared);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// With Scrub::Full the version comes from app_version(), which locks the state; a thread that may
// hold that lock must pass FixedPatternsOnly.
CrashRecord build_crash_record(std::string_view kind, std::optional<std::string_view> source, std::string_view message,
                               std::string_view backtrace, Scrub scrub) {
  auto clean = [scrub](std::string_view s) { return scrub == Scrub::Full ? redact_text(s) : redact_fixed_patterns(s); };
  CrashRecord r;
  // Scrubbed before it is cut: cutting first could split a sensitive text at the limit, and the
  // remaining piece might no longer match its pattern.
  r.backtrace = std::string(utf8::cut(clean(backtrace), CRASH_BACKTRACE_MAX_BYTES));
  char id[32];
  detail::new_crash_id(id);
  // new_crash_id writes 32 digits and no terminating zero, so the length is given.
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
  // Consent is fixed at this moment; turning sharing on later does not change a record already
  // made.
  r.consent = sharing_enabled();
  return r;
}

std::string crash_file_name(const CrashRecord& record) {
  // An id beginning "0a1b2c3d" with at = 1700000000000 gives "crash-0a1b2c3d-1700000000000.json",
  // 33 characters. The longest number takes 20, which makes 40 at most.
  char name[64];
  return std::string(name, detail::crash_file_name(record.id, record.at, name));
}

std::expected<std::filesystem::path, std::error_code> write_crash_record(const std::filesystem::path& logs_dir,
                                                                         const CrashRecord& record) {
  if (auto ec = file_io::create_private_dirs(logs_dir)) return std::unexpected(ec);
  const auto path = logs_dir / crash_file_name(record);
  if (auto ec = file_io::write_replacing(path, record.serialize())) return std::unexpected(ec);
  return path;
}

std::vector<std::pair<std::filesystem::path, CrashRecord>> list_crash_records(const std::filesystem::path& logs_dir) {
  std::vector<std::pair<std::filesystem::path, CrashRecord>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec);
  // A folder that is missing or cannot be opened sets ec and gives an empty list; an error midway
  // ends the loop and keeps the records found so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Passes over the salt, the logs and the temporary files, whose names begin with a dot.
    if (!name.starts_with("crash-") || !name.ends_with(".json")) continue;
    std::string_view check = name;
    bool valid = true;
    // utf8::next moves i forward, so the loop walks the whole name and stops at the first
    // ill-formed sequence.
    for (std::size_t i = 0; i < check.size() && valid;) valid = utf8::next(check, i) != utf8::INVALID;
    if (!valid) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string bytes;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // After a read error the bytes may be only part of the file, so they are dropped.
    if (n < 0) continue;
    if (auto record = CrashRecord::deserialize(bytes)) out.emplace_back(it->path(), std::move(*record));
  }
  // The stable sort leaves records of the same time in the order the folder gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.at > b.second.at; });
  return out;
}

void prune_crash_files(const std::filesystem::path& logs_dir) {
  const auto records = list_crash_records(logs_dir);
  // With 23 records, indexes 20 to 22, the three oldest, are removed. Files that could not be
  // parsed are not in the list, so they are neither counted nor deleted.
  for (std::size_t i = CRASH_RECORDS_KEPT; i < records.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(records[i].first, ec);
  }
}

namespace detail {

void new_crash_id(char out[32]) {
  std::array<std::uint8_t, 16> id{};
  if (!rt::random_uuid_v4(id)) {
    static std::atomic<std::uint32_t> count{0};
    const auto ms = static_cast<std::uint64_t>(time::now_ms());
    const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    const std::uint32_t n = count.fetch_add(1);
    // The clock fills bytes 0 to 7, the thread 8 to 11 and the count 12 to 15, so two ids made by
    // one thread in the same millisecond still differ.
    std::memcpy(id.data(), &ms, sizeof ms);
    std::memcpy(id.data() + 8, &tid, sizeof tid);
    std::memcpy(id.data() + 12, &n, sizeof n);
    id[6] = static_cast<std::uint8_t>(id[6] & 0x0F);  // version 0: not a random UUID
  }
  rt::hex_into(id, out);
}

}  // namespace detail

}  // namespace kw::diagnostics
