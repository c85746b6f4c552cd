/*
 * Fits file names into limits, creates directories and replaces files as a whole. New content goes
 * to a hidden temporary file beside the target, which is synced, closed and then renamed over it,
 * so a reader opening the target finds the old content or the new, not a part. The process-wide
 * counter keeps concurrent writers on different temporary names.
 */
#include "kw_base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "kw_base/utf8.hpp"

namespace kw::file_io {
namespace {

// Must be called right after the failing call, before another one can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Temporary names are unique within the process by a counter, and across processes by the pid;
// a stale file of a process that had the same pid only makes the next number be tried.
std::atomic<unsigned> temp_counter{0};
constexpr int TEMP_ATTEMPTS = 100;

// Where each character of a name begins, and its end.
std::vector<std::size_t> char_starts(std::string_view name) {
  // The end is stored as a last entry, so there is one entry more than characters and starts[i +
  // 1] is where character i ends.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < name.size();) {
    starts.push_back(i);
    utf8::next(name, i);
  }
  starts.push_back(name.size());
  return starts;
}

}  // namespace

std::string fit_name(std::string_view name, std::size_t max_bytes, std::size_t max_chars) {
  // A character takes at least one byte, so a byte count within both limits needs no decoding.
  if (name.size() <= max_bytes && name.size() <= max_chars) return std::string(name);
  const std::vector<std::size_t> starts = char_starts(name);
  const std::size_t chars = starts.size() - 1;
  if (name.size() <= max_bytes && chars <= max_chars) return std::string(name);

  // The extension stays whole when it fits at all; the beginning of the stem fills what is left.
  std::size_t ext = chars;  // index of the character where the kept extension starts
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.size() - dot <= MAX_EXTENSION_BYTES) {
    std::size_t at = 0;
    while (starts[at] != dot) ++at;
    // If the extension does not fit, ext stays at chars and the name is cut at its end; the
    // subtractions below therefore cannot wrap. "abcdef.txt" with 8 bytes allowed keeps 4 for
    // ".txt" and becomes "abcd.txt".
    if (name.size() - dot <= max_bytes && chars - at <= max_chars) ext = at;
  }
  const std::size_t ext_bytes = name.size() - starts[ext];
  const std::size_t byte_room = max_bytes - ext_bytes;
  const std::size_t char_room = max_chars - (chars - ext);
  std::size_t kept = 0;
  while (kept < ext && kept < char_room && starts[kept + 1] <= byte_room) ++kept;
  std::string out(name.substr(0, starts[kept]));
  out.append(name.substr(starts[ext]));
  return out;
}

std::string temporary_name(std::string_view name, std::string_view suffix) {
  // The 1 is the leading dot. A suffix that fills the limit leaves no room for the name instead of
  // wrapping.
  const std::size_t room = NAME_MAX_BYTES > suffix.size() + 1 ? NAME_MAX_BYTES - suffix.size() - 1 : 0;
  return "." + fit_name(name, room) + std::string(suffix);
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  // The root is its own parent, so the comparison ends the recursion there.
  if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto err = create_private_dirs(parent)) return err;
  }
  // EEXIST counts as success because another thread or process may have made the directory since
  // the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked, so the loop goes on from `done`; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::error_code write_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  return write_replacing_with(
      target, [bytes](int fd) { return write_all(fd, bytes) ? std::error_code() : last_error(); }, mode);
}

std::error_code write_replacing_with(const std::filesystem::path& target,
                                     const std::function<std::error_code(int fd)>& fill, mode_t mode) {
  const std::string name = target.filename().string();
  const std::string pid = "." + std::to_string(::getpid()) + "-";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < TEMP_ATTEMPTS; ++attempt) {
    // The same directory as the target, since rename() cannot cross file systems.
    temp = target.parent_path() / temporary_name(name, pid + std::to_string(temp_counter.fetch_add(1)) + ".tmp");
    // O_EXCL refuses a name that exists, so another writer's file is never opened; only that case
    // tries the next number.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return last_error();
  std::error_code ec = fill(fd);
  // Synced before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // Closes after a failure too, but keeps the first error.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

}  // namespace kw::file_io
