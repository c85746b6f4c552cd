#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kw_base/log_file.hpp"

namespace kw::diagnostics {

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto err = create_private_dirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

void format_utc_ms(std::int64_t ms, char out[24]) {
  std::int64_t secs = ms / 1000;
  std::int64_t milli = ms % 1000;
  if (milli < 0) milli += 1000, --secs;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) rem += 86400, --days;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto put = [&](int at, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  out[4] = '-';
  put(5, month, 2);
  out[7] = '-';
  put(8, day, 2);
  out[10] = 'T';
  put(11, rem / 3600, 2);
  out[13] = ':';
  put(14, rem / 60 % 60, 2);
  out[16] = ':';
  put(17, rem % 60, 2);
  out[19] = '.';
  put(20, milli, 3);
  out[23] = 'Z';
}

std::string utc_ms_text(std::int64_t ms) {
  char buf[24];
  format_utc_ms(ms, buf);
  return std::string(buf, sizeof buf);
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

LogFile::LogFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

LogFile::~LogFile() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

std::filesystem::path LogFile::path(const std::filesystem::path& dir, unsigned n) {
  return dir / (n == 0 ? std::string("mail.log") : "mail.log." + std::to_string(n));
}

void LogFile::open_locked() {
  (void)create_private_dirs(dir_);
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
  if (write_all(fd_.load(), line)) written_ += line.size();
}

}  // namespace kw::diagnostics
