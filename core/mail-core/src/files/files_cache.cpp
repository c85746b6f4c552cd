// The files cache on disk: safe names, the entries' meta.json, the sweep and the clean-up at open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "auth/auth_paths.hpp"
#include "files/files.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"

namespace kw::files {
namespace {

namespace fs = std::filesystem;

// ---- Safe names

// One character of a name with the bytes that spell it.
struct Char {
  char32_t code;
  std::string_view bytes;
};

// Splits the text into code points, each with the slice of the input it was read from, so that
// kept characters can be copied byte for byte. The slices point into `text`, which must outlive
// the result.
std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    out.push_back({c, text.substr(start, i - start)});
  }
  return out;
}

// Invisible and direction-changing characters, which vanish without a trace in the name. U+202E,
// for example, would make "reportfdp.exe" with the mark after "report" display as "reportexe.pdf".
bool dropped(char32_t c) {
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Control characters, those Windows refuses in names, and bytes that aren't valid UTF-8; each
// becomes "_". The slashes are not listed because safe_file_name has already cut the name after
// the last one.
bool replaced(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' ||
         c == '*' || c == '"' || c == utf8::INVALID;
}

// Compares without regard to ASCII case, so "com1" and "Nul" match. "COM10" does not, as the
// numbered names are exactly four characters long.
bool is_reserved_stem(std::string stem) {
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// ---- meta.json

using json::Absent;
using json::Field;
using json::field;

constexpr json::Rules META_RULES{json::Order::Declared, json::Repeated::Refused};

Result<std::string> new_uuid() {
  std::array<std::uint8_t, 16> uuid{};
  if (!rt::random_uuid_v4(uuid)) return fail(ApiError::file("no random source"));
  return rt::uuid_text(uuid);
}

ApiError errno_file_error() { return ApiError::file(std::error_code(errno, std::generic_category())); }

// Describes a link itself, not its target, so a link's age and size are its own.
std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// ---- The sweep

struct Candidate {
  std::int64_t last_used_ms;
  std::uint64_t size_bytes;
  fs::path path;
};

// A link to a folder is not a real folder here, so the sweep neither walks into it nor reads an
// entry through it. A status that cannot be read counts as no folder.
bool is_real_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// `root` must be the "files-cache" folder directly under the data directory, because its parent is
// passed on as the data directory.
void remove_entry(const fs::path& root, const fs::path& path) { auth::remove_under_data_dir(root.parent_path(), path); }

}  // namespace

std::string safe_file_name(std::string_view name) {
  // Both separators count, whatever the platform: "C:\tmp\..report.pdf. " is first cut to
  // "..report.pdf. " and ends as "report.pdf".
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);

  std::string mapped;
  for (const Char& c : chars_of(name)) {
    if (dropped(c.code)) continue;
    if (replaced(c.code)) {
      mapped.push_back('_');
    } else {
      mapped.append(c.bytes);
    }
  }
  // Trimming comes after the mapping, so a dot or blank that stood behind an invisible character
  // is at the edge by now and goes too. A name such as "..." is left empty and becomes "file".
  std::string_view text = utf8::trim_white_space(mapped);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  std::string out = text.empty() ? std::string("file") : std::string(text);

  // Only the part before the first dot decides, since Windows reserves the name with any
  // extension: "con.txt" becomes "_con.txt".
  if (is_reserved_stem(out.substr(0, out.find('.')))) out.insert(out.begin(), '_');

  // A name the system refuses could never be cached, opened or saved.
  return file_io::fit_name(out, file_io::NAME_MAX_BYTES, MAX_NAME_CHARS);
}

bool older_than_an_hour(const fs::path& path) {
  const auto st = lstat_of(path);
  if (!st) return false;
  const std::int64_t modified_ms =
      static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st->st_mtim.tv_nsec / 1'000'000);
  // Signed on purpose: a time in the future gives a negative age, which is not old.
  const std::int64_t age = time::now_ms() - modified_ms;
  return age > ORPHAN_AGE_MS;
}

std::string CacheMeta::text(const CacheMeta& meta) {
  // The ordered type keeps the keys as inserted; the plain one would sort them.
  nlohmann::ordered_json value;
  value["filename"] = meta.filename;
  value["contentType"] = meta.content_type;
  value["sizeBytes"] = meta.size_bytes;
  value["lastUsedMs"] = meta.last_used_ms;
  value["fetchedMs"] = meta.fetched_ms;
  // The strict handler throws on text that is not valid UTF-8, which write() turns into a "data"
  // error.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// Writes a temporary file beside meta.json and renames it into place, so a reader such as the
// sweep, which takes no lock, finds the old record or the new one and never half of one.
Result<void> CacheMeta::write(const fs::path& entry, const CacheMeta& meta) {
  std::string text;
  try {
    text = CacheMeta::text(meta);
  } catch (const std::exception& e) {
    return fail(ApiError::data(e.what()));
  }
  auto uuid = new_uuid();
  if (!uuid) return fail(std::move(uuid.error()));
  const fs::path temp = entry / (".meta.json." + *uuid);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_file_error());
  const bool written = file_io::write_all(fd, text);
  // Closing can overwrite errno, so the write's own error is kept first.
  const int saved = errno;
  const bool closed = ::close(fd) == 0;
  std::error_code ignored;
  if (!written || !closed) {
    fs::remove(temp, ignored);
    return fail(ApiError::file(std::error_code(written ? errno : saved, std::generic_category())));
  }
  if (::rename(temp.c_str(), (entry / "meta.json").c_str()) != 0) {
    // The error is taken before the removal, which may change errno.
    const auto error = errno_file_error();
    fs::remove(temp, ignored);
    return fail(error);
  }
  return {};
}

// An entry is valid only as a pair of record and payload. The content itself is not compared, just
// its size.
std::optional<std::pair<fs::path, CacheMeta>> CacheMeta::deserialize(const fs::path& entry) {
  static constexpr Field<CacheMeta> fields[] = {
      field<&CacheMeta::filename>("filename"),
      field<&CacheMeta::content_type>("contentType"),
      field<&CacheMeta::size_bytes>("sizeBytes"),
      field<&CacheMeta::last_used_ms>("lastUsedMs"),
      field<&CacheMeta::fetched_ms>("fetchedMs", Absent::Default),
  };
  const fs::path meta_path = entry / "meta.json";
  const int fd = ::open(meta_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Bounds the memory a damaged or foreign meta.json can take; a longer one makes the entry
  // invalid.
  constexpr std::size_t MAX_META_BYTES = 1 << 20;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > MAX_META_BYTES) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::parse(text, json::Repeats::Noted);
  if (!parsed) return std::nullopt;
  auto meta = json::read_record<CacheMeta>(*parsed, "struct CacheMeta", fields, META_RULES);
  if (!meta) return std::nullopt;
  // The path is derived again from the recorded name and not stored. A change to safe_file_name
  // that maps a name differently therefore makes existing entries with such names invalid.
  fs::path payload = entry / "payload" / safe_file_name(meta->filename);
  std::error_code ec;
  const auto size = fs::file_size(payload, ec);
  if (ec || size != meta->size_bytes) return std::nullopt;
  return std::pair{std::move(payload), std::move(*meta)};
}

// Walks the cache once, removing what is too old and adding up what must stay, then trims the
// remaining candidates by last use. Entries in use and downloads in progress count towards the
// budget but are never trimmed, so the cache can stay above it when they alone exceed it.
void evict_cache(const fs::path& root, const std::optional<fs::path>& keep, std::int64_t max_age_s) {
  const std::int64_t now = time::now_ms();
  const std::int64_t max_age_ms = max_age_s * 1000;
  std::error_code ec;
  fs::directory_iterator top(root, ec);
  if (ec) return;
  std::uint64_t total = 0;
  std::vector<Candidate> candidates;
  for (const auto& folder : top) {
    if (!is_real_dir(folder)) continue;
    std::error_code list_ec;
    fs::directory_iterator inner(folder.path(), list_ec);
    if (list_ec) continue;
    if (folder.path().filename() == TMP_DIR) {
      for (const auto& file : inner) {
        if (older_than_an_hour(file.path())) {
          remove_entry(root, file.path());
        } else if (const auto st = lstat_of(file.path())) {
          // A running download takes up budget as well, which can push out cached entries.
          total += static_cast<std::uint64_t>(st->st_size);
        }
      }
      continue;
    }
    for (const auto& item : inner) {
      const fs::path& entry = item.path();
      // Skipped before any test so that nothing below can remove it; its size is added after the
      // walk.
      if (keep && entry == *keep) continue;
      const auto valid = is_real_dir(item) ? CacheMeta::deserialize(entry) : std::nullopt;
      if (!valid) {
        // A download places its payload before meta.json is written, so a new entry looks invalid
        // for a moment. The hour's grace keeps this sweep from removing it under another open.
        if (older_than_an_hour(entry)) remove_entry(root, entry);
        continue;
      }
      const CacheMeta& meta = valid->second;
      const std::int64_t idle = now - meta.last_used_ms;
      // Being in use comes before being stale: with a window of 300 s, an entry used 10 s ago
      // stays even if it was fetched 25 h ago. A last use in the future does not count as in use,
      // and a window of 0 matches nothing.
      if (idle >= 0 && idle < max_age_ms) {
        total += meta.size_bytes;
      } else if (now - meta.fetched_ms >= FRESH_MS) {
        remove_entry(root, entry);
      } else {
        candidates.push_back({meta.last_used_ms, meta.size_bytes, entry});
      }
    }
  }
  if (keep) {
    if (const auto kept = CacheMeta::deserialize(*keep)) total += kept->second.size_bytes;
  }
  if (candidates.empty()) return;
  for (const auto& c : candidates) total += c.size_bytes;
  // Least recently used first; entries with equal times keep the order in which they were listed.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_used_ms < b.last_used_ms; });
  for (const auto& c : candidates) {
    // With 300 MiB in all and candidates of 20, 30 and 50 MiB, oldest first, the first two go
    // (280, then 250) and the third stays.
    if (total <= CACHE_BUDGET_BYTES) break;
    remove_entry(root, c.path);
    total = total > c.size_bytes ? total - c.size_bytes : 0;
  }
}

Result<void> clean_cache_at_open(Engine& engine) {
  auto ids = auth::unlocked_account_ids(engine);
  if (!ids) return fail(std::move(ids.error()));
  std::set<std::string> keep{std::string(TMP_DIR)};
  // The same function names the account's folder in files_open; the two must agree, or the folders
  // of signed-in accounts would be removed here.
  for (const auto& id : *ids) keep.insert(auth::safe_file_name(id));
  const fs::path root = engine.data_dir() / CACHE_DIR;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (!ec) {
    // Collected first and removed after the walk, so the folder does not change while it is being
    // listed.
    std::vector<fs::path> gone;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = utf8::lossy(it->path().filename().string());
      if (keep.contains(name)) continue;
      // A folder goes whole and a link itself; a plain file stays.
      std::error_code type_ec;
      const auto type = it->symlink_status(type_ec).type();
      if (type_ec || type == fs::file_type::regular) continue;
      gone.push_back(it->path());
    }
    for (const auto& path : gone) auth::remove_under_data_dir(engine.data_dir(), path);
  }
  // Runs even when the listing failed or stopped early. No window is needed, as no earlier open is
  // still using an entry.
  evict_cache(root, std::nullopt, IN_USE_AT_OPEN_S);
  return {};
}

// The result is used as a folder name. With only hex digits and "-" allowed, it can hold neither a
// separator nor "..", and its byte count equals its character count.
Result<std::string> checked_part_id(std::string_view part_id) {
  const std::string_view trimmed = utf8::trim_white_space(part_id);
  const bool ok = !trimmed.empty() && trimmed.size() <= MAX_PART_ID_CHARS &&
                  std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                  });
  if (!ok) return fail(ApiError::new_("bad_argument", "partId: not a file id"));
  // Lower-casing gives both spellings of an id one entry and one lock: " AB-12 " becomes "ab-12".
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kw::files
