#include "kw_base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace kw::file_io {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Temporary names are unique within the process by a counter, and across processes by the pid;
// a stale file of a process that had the same pid only makes the next number be tried.
std::atomic<unsigned> temp_counter{0};
constexpr int TEMP_ATTEMPTS = 100;

}  // namespace

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto err = create_private_dirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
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
  const std::string prefix = "." + target.filename().string() + "." + std::to_string(::getpid()) + "-";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < TEMP_ATTEMPTS; ++attempt) {
    temp = target.parent_path() / (prefix + std::to_string(temp_counter.fetch_add(1)) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return last_error();
  std::error_code ec = fill(fd);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

}  // namespace kw::file_io
