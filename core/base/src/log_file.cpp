#include "kw_base/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kw_base/file_io.hpp"

namespace kw::log {

LogFile::LogFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

LogFile::~LogFile() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

std::filesystem::path LogFile::path(const std::filesystem::path& dir, unsigned n) {
  return dir / (n == 0 ? std::string("mail.log") : "mail.log." + std::to_string(n));
}

void LogFile::open_locked() {
  (void)file_io::create_private_dirs(dir_);
  const int fd = ::open(path(dir_, 0).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  written_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_.store(fd, std::memory_order_release);
}

void LogFile::append(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_.load() < 0) open_locked();
  if (fd_.load() < 0) return;
  if (written_ + line.size() > LOG_ROTATE_BYTES) {
    // The old descriptor stays open across the renames (it then names mail.log.1) and is closed
    // only once the fresh file is published, so the fatal-signal handler never sees a stale number.
    const int old = fd_.load();
    ::unlink(path(dir_, 2).c_str());
    ::rename(path(dir_, 1).c_str(), path(dir_, 2).c_str());
    ::rename(path(dir_, 0).c_str(), path(dir_, 1).c_str());
    written_ = 0;
    open_locked();
    if (fd_.load() == old) fd_.store(-1, std::memory_order_release);
    ::close(old);
    if (fd_.load() < 0) return;
  }
  if (file_io::write_all(fd_.load(), line)) written_ += line.size();
}

}  // namespace kw::log
