// Opening a file of the files view: the cached copy while it is fresh, else a download into the
// cache, one open of an entry at a time.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/auth_paths.hpp"
#include "files/files.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/file_content.hpp"

namespace kw::files {
namespace {

namespace fs = std::filesystem;

// The locks of the entries being opened, by entry folder; the table's own mutex is held only to
// find, insert or drop a lock, never across a wait.
class CacheLockTable {
 public:
  // Returns a share of the entry's mutex without locking it; the caller locks it after the table's
  // own mutex is free, so a long download of one entry does not hold up the others.
  std::shared_ptr<std::mutex> acquire(const std::string& entry) {
    std::lock_guard guard(mu_);
    auto& slot = locks_[entry];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }
  // Drops the entry's lock unless another open still holds it.
  void release(const std::string& entry, std::shared_ptr<std::mutex>& lock) {
    std::lock_guard guard(mu_);
    // The caller's share goes first, so a count of 1 means that only the table still holds the
    // mutex. With two opens the count is 3; the first release leaves 2 and keeps it, the second
    // leaves 1 and erases it. New shares are only handed out under `mu_`, so the count cannot grow
    // in between.
    lock.reset();
    auto it = locks_.find(entry);
    if (it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

CacheLockTable& cache_lock() {
  static CacheLockTable table;
  return table;
}

// Holds one entry's lock for the whole open.
class EntryLock {
 public:
  // `entry_` must stay declared before `lock_`, because the acquire call reads the member already
  // moved into.
  explicit EntryLock(std::string entry) : entry_(std::move(entry)), lock_(cache_lock().acquire(entry_)) {
    lock_->lock();
  }
  ~EntryLock() {
    // Unlocked before the release, which may destroy the mutex; destroying a locked one is
    // undefined behaviour.
    lock_->unlock();
    cache_lock().release(entry_, lock_);
  }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  std::string entry_;
  std::shared_ptr<std::mutex> lock_;
};

ApiError too_large() {
  return ApiError::new_("file_too_large",
                        fmt::format("This file is larger than {} MB, too large to open here.", MAX_FILE_BYTES >> 20));
}

ApiError errno_file_error() { return ApiError::file(std::error_code(errno, std::generic_category())); }

// Reduces a header value to its bare type: "Text/HTML; charset=utf-8" becomes "text/html".
std::string media_type(std::string_view content_type) {
  std::string out(utf8::trim_white_space(content_type.substr(0, content_type.find(';'))));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The service's name wins over the caller's. A blank one becomes "file" without trying the other.
std::string chosen_name(const std::optional<std::string>& from_answer, const std::optional<std::string>& asked) {
  std::string name = from_answer ? *from_answer : asked ? *asked : std::string("file");
  if (utf8::trim_white_space(name).empty()) name = "file";
  return name;
}

// The ".part" file of a download: removed when the download does not place it.
class PartFile {
 public:
  PartFile(const fs::path& data_dir, fs::path path) : data_dir_(data_dir), path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) auth::remove_under_data_dir(data_dir_, path_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Result<void> open() {
    // Owner-only; a link at the name is never followed.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(errno_file_error());
    return {};
  }
  Result<void> write(std::string_view chunk) {
    if (!file_io::write_all(fd_, chunk)) return fail(errno_file_error());
    return {};
  }
  // Closes before the rename, since a close can still report a failed write. `fd_` is reset in
  // both cases so the destructor doesn't close it again, and `placed_` is set last, so after any
  // failure the destructor removes the file.
  Result<void> place(const fs::path& target) {
    if (::close(fd_) != 0) {
      fd_ = -1;
      return fail(errno_file_error());
    }
    fd_ = -1;
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(errno_file_error());
    placed_ = true;
    return {};
  }

 private:
  // A reference, so the path passed in must outlive this object.
  const fs::path& data_dir_;
  fs::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

struct Downloaded {
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  fs::path payload;
};

// The missing route is tested first because it is a "not_found" too; what remains is taken as the
// file being gone. Other errors pass unchanged.
ApiError mapped(ApiError error) {
  if (error.code != "not_found") return error;
  if (is_missing_route(error)) return files_unavailable();
  return ApiError::new_("file_not_found", "This file is no longer available.");
}

// Streams the body into a ".part" file and moves it into the entry's payload folder only once it
// is complete. It leaves meta.json to files_open, so the entry isn't valid yet on return.
Result<Downloaded> download(Engine& engine, std::string_view account_id, const std::string& part_id,
                            const fs::path& root, const fs::path& entry, const std::optional<std::string>& filename) {
  auto answer = auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::file_content(engine.api(), token, part_id); });
  if (!answer) return fail(mapped(std::move(answer.error())));
  api::FileDownload& file = *answer;
  // An announced size over the limit is refused before anything is written to disk.
  if (file.content_length && *file.content_length > MAX_FILE_BYTES) return fail(too_large());

  Downloaded out{chosen_name(file.filename, filename), media_type(file.content_type), 0, {}};
  const fs::path tmp = root / TMP_DIR;
  if (auto ec = file_io::create_private_dirs(tmp)) return fail(ApiError::file(ec));
  std::array<std::uint8_t, 16> uuid{};
  if (!rt::random_uuid_v4(uuid)) return fail(ApiError::file("no random source"));
  PartFile part(engine.data_dir(), tmp / (rt::uuid_text(uuid) + ".part"));
  if (auto opened = part.open(); !opened) return fail(std::move(opened.error()));

  for (;;) {
    auto chunk = file.body.next();
    if (!chunk) return fail(std::move(chunk.error()).to_api_error());
    if (!*chunk) break;
    out.size_bytes += (*chunk)->size();
    // Counted again while reading, as the announced length may be absent or wrong. The test
    // precedes the write, so the file never exceeds the limit; exactly 67108864 bytes still pass.
    if (out.size_bytes > MAX_FILE_BYTES) return fail(too_large());
    if (auto written = part.write(**chunk); !written) return fail(std::move(written.error()));
  }

  // The transfer may have taken long enough for the account to be signed out or locked, so it is
  // checked again before the entry's folder is created.
  if (auto account = auth::account_for_files(engine, account_id); !account) return fail(std::move(account.error()));
  const fs::path payload_dir = entry / "payload";
  if (auto ec = file_io::create_private_dirs(payload_dir)) return fail(ApiError::file(ec));
  out.payload = payload_dir / safe_file_name(out.filename);
  if (auto placed = part.place(out.payload); !placed) return fail(std::move(placed.error()));
  return out;
}

OpenedFile opened(const fs::path& payload, const CacheMeta& meta) {
  std::error_code ec;
  // If no absolute path can be formed, the payload path is given as it is.
  const fs::path absolute = fs::absolute(payload, ec);
  return {utf8::lossy((ec ? payload : absolute).string()), meta.content_type, meta.filename, meta.size_bytes};
}

// Removes a new entry that cannot stay, and its account folder once that is empty.
void drop_entry(Engine& engine, const fs::path& entry) {
  auth::remove_under_data_dir(engine.data_dir(), entry);
  auth::remove_empty_dir_under_data_dir(engine.data_dir(), entry.parent_path());
}

}  // namespace

void to_json(Json& out, const OpenedFile& file) {
  out = Json{{"path", file.path},
             {"contentType", file.content_type},
             {"filename", file.filename},
             {"sizeBytes", file.size_bytes}};
}

Result<OpenedFile> files_open(Engine& engine, std::string_view account_id, std::string_view part_id,
                              const std::optional<std::string>& filename) {
  auto id = checked_part_id(part_id);
  if (!id) return fail(std::move(id.error()));
  if (auto account = auth::account_for_files(engine, account_id); !account) return fail(std::move(account.error()));

  const fs::path root = engine.data_dir() / CACHE_DIR;
  const fs::path entry = root / auth::safe_file_name(account_id) / *id;
  // Taken before the cache is looked at, so a second open of the same file waits for the first and
  // can then use its copy instead of downloading again.
  EntryLock lock(entry.string());

  if (auto cached = CacheMeta::deserialize(entry); cached && time::now_ms() - cached->second.fetched_ms < FRESH_MS) {
    CacheMeta& meta = cached->second;
    // `fetched_ms` is left alone, so the 24 hours run from the download and frequent use does not
    // extend them. A failed write of the record doesn't fail the open.
    meta.last_used_ms = time::now_ms();
    (void)CacheMeta::write(entry, meta);
    return opened(cached->first, meta);
  }
  // Clears a stale or invalid entry first; otherwise an old payload could remain beside the new
  // one when the name has changed.
  auth::remove_under_data_dir(engine.data_dir(), entry);

  auto file = download(engine, account_id, *id, root, entry, filename);
  if (!file) return fail(std::move(file.error()));
  const std::int64_t now = time::now_ms();
  const CacheMeta meta{file->filename, file->content_type, file->size_bytes, now, now};
  // The record is written last because it is what makes the entry valid for later opens.
  auto written = CacheMeta::write(entry, meta);
  // Checked once more after the write: if the account went away in the meantime, its folder may
  // already have been cleared, and this open must not leave a new one behind.
  auto account = written ? auth::account_for_files(engine, account_id) : Result<void>{};
  if (!written || !account) {
    drop_entry(engine, entry);
    return fail(std::move(!written ? written.error() : account.error()));
  }
  // Still under the entry's lock. The new file is kept whatever its size, and files used in the
  // last 300 s stay, as they may still be open in another program.
  evict_cache(root, entry, IN_USE_AFTER_DOWNLOAD_S);
  return opened(file->payload, meta);
}

}  // namespace kw::files
