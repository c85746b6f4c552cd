// Message parts: their bytes, the part cache and its eviction, and the parts of the reading view.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "list/list.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::reading {
namespace {

namespace fs = std::filesystem;

// Serves the bytes of message parts and keeps downloaded ones as files, whose paths stand in the
// `parts` table. `fetch_part` answers from such a file or else from the service, and adds nothing
// to the cache; `download` fills it and then has `evict_part_cache` trim it. Both take the size
// cap of their request from `part_answer_limit`. They leave their `engine.db()` block before
// asking the network, and `download` also leaves it before the eviction, which takes the lock
// itself.
constexpr std::size_t PREFIX_CHARS = 8;

// What `fetch_part` needs of a parts row. Without a `path` the part is known but not on disk; its
// size still feeds the answer limit.
struct CachedPart {
  std::optional<std::string> path;
  std::string content_type;
  std::uint64_t size_bytes = 0;
};

// Gives nothing when the file does not open or a read breaks off; an empty file is a successful
// read of zero bytes.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The first `count` characters of a text (an ill-formed byte counts as one).
std::string_view first_chars(std::string_view text, std::size_t count) {
  // `next` moves `i` past a whole character, so the cut never splits a multi-byte one. A text
  // shorter than `count` comes back whole.
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) utf8::next(text, i);
  return text.substr(0, i);
}

// The marks a cached file's name may keep besides letters and digits. A slash is not among them,
// so a filename cannot add a folder to the path.
bool is_kept_mark(char32_t c) { return c == '.' || c == '-' || c == '_' || c == ' '; }

bool file_exists(const std::string& path) {
  // The `error_code` form does not throw on a filesystem error: a path that cannot be checked
  // counts as missing, and `download` fetches the part again.
  std::error_code ec;
  return fs::exists(path, ec);
}

// One row of the eviction's walk.
struct CachedFile {
  std::string message_id;
  std::string part_id;
  std::string path;
};

// The column is signed: without the floor at 0, a stored -1 would become 18446744073709551615 and
// lift the answer limit to the top of its range.
std::uint64_t stored_size(std::int64_t size) { return static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)); }

}  // namespace

// The cap on an answer's bytes: the larger of the part's known size and the store's attachment
// limit, plus an eighth of it and a fixed margin. For 8000 that is 8000 + 1000 +
// `PART_ANSWER_MARGIN_BYTES`. Callers pass 0 for an unknown size, which leaves the store's limit
// to decide.
Result<std::uint64_t> part_answer_limit(Engine& engine, std::uint64_t size_bytes) {
  auto limits = store::attachment_limits(engine);
  if (!limits) return fail(std::move(limits.error()));
  const std::uint64_t larger = std::max(size_bytes, limits->max_bytes);
  const std::uint64_t margin = larger / 8 + PART_ANSWER_MARGIN_BYTES;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction, because `larger + margin` could wrap round to a tiny limit; the
  // result stops at the type's maximum instead.
  return larger > most - margin ? most : larger + margin;
}

// Puts one `_` for each character that is not kept, however many bytes it had: `a/b:c.pdf` becomes
// `a_b_c.pdf`. The result is therefore never longer than the input. Dots stay, so a text of dots
// alone comes back unchanged; the `-` that `part_cache_path` joins in front makes it an ordinary
// name.
std::string safe_part_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    if (is_kept_mark(c) || list::is_letter_or_digit(c)) {
      // Copies the source bytes that `next` stepped over, so a letter of several bytes keeps its
      // encoding.
      out.append(text.substr(start, i - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// Lays files out as parts/account/message/name under the data folder. The start of the part id
// goes before the filename to tell equal filenames of one message apart: part `att_00123` with
// `a.pdf` gives `att_0012-a.pdf`. The account and message ids are joined as they are, so the
// caller must have checked them, as `download` does.
fs::path part_cache_path(const fs::path& data_dir, std::string_view account_id, std::string_view message_id,
                         std::string_view part_id, std::string_view filename) {
  std::string name = safe_part_name(first_chars(part_id, PREFIX_CHARS));
  name += '-';
  name += safe_part_name(filename);
  return data_dir / "parts" / fs::path(std::string(account_id)) / fs::path(std::string(message_id)) /
         file_io::fit_name(name);
}

// A cached copy is returned without asking for a token, so whether the account may be read at all
// is for the caller to check first, as `fetch_message_part` does. A part with no row is not an
// error: it is requested with size 0 for the limit.
Result<api::PartBytes> fetch_part(Engine& engine, std::string_view account_id, std::string_view message_id,
                                  std::string_view part_id) {
  std::optional<CachedPart> cached;
  {
    auto db = engine.db();
    auto row = db.one(
        "SELECT cached_path, content_type, size_bytes FROM parts WHERE message_id = ?1 AND part_id = ?2",
        [](const store::Statement& r) -> Result<CachedPart> {
          auto path = r.optional_text(0);
          if (!path) return fail(path.error());
          auto type = r.text(1);
          if (!type) return fail(type.error());
          auto size = r.integer(2);
          if (!size) return fail(size.error());
          return CachedPart{std::move(*path), std::move(*type), stored_size(*size)};
        },
        message_id, part_id);
    if (!row) return fail(row.error());
    // The result is an error when the query failed and an empty optional when there is no such
    // row. It is kept outside the block so that the file is read without the lock.
    cached = std::move(*row);
  }
  if (cached && cached->path) {
    // A file that does not read is fetched again rather than failing the part.
    if (auto bytes = read_whole_file(*cached->path)) return api::PartBytes{cached->content_type, std::move(*bytes)};
  }
  auto limit = part_answer_limit(engine, cached ? cached->size_bytes : 0);
  if (!limit) return fail(std::move(limit.error()));
  return auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::part(engine.api(), token, message_id, part_id, *limit);
  });
}

// Returns the path of the part's file, reusing the cached one or streaming a new one. The order
// counts: the ids are checked before they become folders, the row names the file only once it is
// complete, and the eviction comes last so that it sees the new row.
Result<std::string> download(Engine& engine, std::string_view message_id, std::string_view part_id) {
  std::string account_id;
  // The name for a part without a row, `7.bin` for part `7`; the row's own filename replaces it
  // below.
  std::string filename = fmt::format("{}.bin", part_id);
  std::optional<std::string> cached_path;
  std::uint64_t size_bytes = 0;
  {
    auto db = engine.db();
    auto account = store::message_account_id(db, message_id);
    if (!account) return fail(account.error());
    if (!*account) return fail(ApiError::new_("not_found", "This message is no longer on this device."));
    account_id = std::move(**account);
    struct Known {
      std::string filename;
      std::optional<std::string> cached_path;
      std::uint64_t size_bytes;
    };
    auto known = db.one(
        "SELECT filename, cached_path, size_bytes FROM parts WHERE message_id = ?1 AND part_id = ?2",
        [](const store::Statement& r) -> Result<Known> {
          auto name = r.text(0);
          if (!name) return fail(name.error());
          auto path = r.optional_text(1);
          if (!path) return fail(path.error());
          auto size = r.integer(2);
          if (!size) return fail(size.error());
          return Known{std::move(*name), std::move(*path), stored_size(*size)};
        },
        message_id, part_id);
    if (!known) return fail(known.error());
    if (*known) {
      filename = std::move((*known)->filename);
      cached_path = std::move((*known)->cached_path);
      size_bytes = (*known)->size_bytes;
    }
  }
  // The ids become folders: one that could name another place is refused before anything is
  // fetched or written.
  if (!auth::is_single_component(account_id) || !auth::is_single_component(message_id)) {
    return fail(ApiError::file("the message's ids do not make a plain folder name"));
  }

  // A row whose file has gone from the disk falls through to a new download, which records the
  // path again.
  if (cached_path && file_exists(*cached_path)) {
    auto db = engine.db();
    // The eviction walks from the newest `last_used`, so this keeps a reused file near the front.
    if (auto ok = db.run("UPDATE parts SET last_used = ?3 WHERE message_id = ?1 AND part_id = ?2", message_id, part_id,
                         time::now_ms());
        !ok) {
      return fail(ok.error());
    }
    return *cached_path;
  }

  auto limit = part_answer_limit(engine, size_bytes);
  if (!limit) return fail(std::move(limit.error()));
  auto answer = auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::part_download(engine.api(), token, message_id, part_id, *limit);
  });
  if (!answer) return fail(std::move(answer.error()));

  // The body goes to the file as it comes (memory stays flat whatever the part's size), under a
  // temporary name that is renamed only once the whole body is there: a failed or oversized
  // download leaves nothing.
  const fs::path path = part_cache_path(engine.data_dir(), account_id, message_id, part_id, filename);
  if (auto ec = file_io::create_private_dirs(path.parent_path())) return fail(ApiError::file(ec));
  // Carries the service's error out of the write callback, which can only return an `error_code`.
  // It is tested before `file_error`, or the caller would learn no more than `operation_canceled`.
  std::optional<ApiError> unread;
  const auto file_error = file_io::write_replacing_with(
      path,
      [&](int fd) -> std::error_code {
        for (;;) {
          auto chunk = answer->body.next();
          if (!chunk) {
            unread = std::move(chunk.error()).to_api_error();
            return std::make_error_code(std::errc::operation_canceled);
          }
          // A chunk without a value is the end of the body; returning no error lets the finished
          // file take its final name.
          if (!*chunk) return {};
          if (!file_io::write_all(fd, **chunk)) return std::error_code(errno, std::generic_category());
        }
      },
      0600);
  if (unread) return fail(std::move(*unread));
  if (file_error) return fail(ApiError::file(file_error));
  const std::string path_text = utf8::lossy(path.string());
  {
    auto db = engine.db();
    // A new row gets a general content type and size 0, which the upsert in `store_message_detail`
    // can fill in later. An existing row keeps its filename, type and size; only the path and the
    // last use change.
    if (auto ok = db.run(
            "INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes, cached_path, last_used) "
            "VALUES (?1, ?2, ?3, 'application/octet-stream', 0, ?4, ?5) ON CONFLICT(message_id, part_id) "
            "DO UPDATE SET cached_path = excluded.cached_path, last_used = excluded.last_used",
            message_id, part_id, filename, path_text, time::now_ms());
        !ok) {
      return fail(ok.error());
    }
  }
  const PartKey written{std::string(message_id), std::string(part_id)};
  if (auto evicted = evict_part_cache(engine, &written); !evicted) return fail(evicted.error());
  return path_text;
}

// Adds up file sizes from the most recently used on and deletes what lies past the limit. A
// deletion does not lower the total, so older files go as well: with a limit of 100 and sizes 60,
// 50 and 10 the totals are 60, 110 and 120, and the last two are deleted. `keep` may be null.
Result<void> evict_part_cache(Engine& engine, const PartKey* keep) {
  auto db = engine.db();
  std::vector<CachedFile> files;
  auto listed = db.each(
      "SELECT message_id, part_id, cached_path FROM parts WHERE cached_path IS NOT NULL ORDER BY last_used DESC",
      [&](const store::Statement& r) {
        auto message_id = r.text(0);
        auto part_id = r.text(1);
        auto path = r.text(2);
        if (message_id && part_id && path) files.push_back({std::move(*message_id), std::move(*part_id), *path});
      });
  if (!listed) return listed;

  std::uint64_t total = 0;
  for (const auto& file : files) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file.path, ec);
    // A file that cannot be measured, for instance because it is gone, adds nothing to the total;
    // the sum stops at the maximum rather than wrapping below the limit.
    if (!ec)
      total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + size;
    if (total <= PART_CACHE_LIMIT_BYTES) continue;
    // The file just downloaded is counted, never deleted: its path is what the download returns.
    if (keep && keep->message_id == file.message_id && keep->part_id == file.part_id) continue;
    // Removing a file that no longer exists sets no error, so its row loses the path as well.
    fs::remove(file.path, ec);
    if (ec) continue;  // still there: it keeps its path and is tried again next time
    if (auto ok = db.run("UPDATE parts SET cached_path = NULL WHERE message_id = ?1 AND part_id = ?2", file.message_id,
                         file.part_id);
        !ok) {
      return ok;
    }
  }

  // fetched_at 0 is the stale mark of a grown thread, not an age: such a body is still the copy an
  // offline opening serves.
  return db.run(
      "DELETE FROM bodies WHERE fetched_at <> 0 AND fetched_at < ?1 "
      "AND message_id NOT IN (SELECT id FROM messages WHERE starred = 1)",
      time::now_ms() - BODY_MAX_AGE_MS);
}

// Copies the rows under the lock and builds the views after it, in filename order.
Result<std::vector<safety::AttachmentSafetyView>> message_parts_view(Engine& engine, std::string_view message_id,
                                                                     const api::MessageDetail* detail, bool check) {
  std::vector<safety::PartRow> rows;
  {
    auto db = engine.db();
    auto listed = db.each(
        "SELECT part_id, filename, content_type, size_bytes, cached_path FROM parts WHERE message_id = ?1 "
        "ORDER BY filename",
        [&](const store::Statement& r) {
          auto part_id = r.text(0);
          auto filename = r.text(1);
          auto content_type = r.text(2);
          auto size = r.integer(3);
          auto cached_path = r.optional_text(4);
          // A row with an unreadable column is left out; the other parts still show.
          if (!part_id || !filename || !content_type || !size || !cached_path) return;
          rows.push_back({std::move(*part_id), std::move(*filename), std::move(*content_type),
                          static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0)), std::move(*cached_path)});
        },
        message_id);
    if (!listed) return fail(listed.error());
  }
  // Whether each cached file is still there is asked of the disk, outside the lock.
  std::vector<safety::AttachmentSafetyView> views;
  views.reserve(rows.size());
  const safety::AttachmentsById attachments(detail);
  for (const auto& row : rows) views.push_back(safety::attachment_view(row, attachments, check));
  return views;
}

}  // namespace kw::reading
