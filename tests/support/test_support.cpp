/*
 * Gives tests temporary folders, whole-file reads and writes, a polling wait and a count of the
 * connections a loopback port takes in a burst. Both waits measure real time on steady_clock.
 */
#include "test_support.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kw::test {

TempDir::TempDir() {
  // mkdtemp writes the unique name over the six X characters, so the pattern must be a writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kw-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  // The check comes before the deadline, so `ok` runs at least once even with a timeout of 0.
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int connections_taken_at_once(int port, int burst) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> sockets;
  for (int i = 0; i < burst; ++i) {
    // Non-blocking, so the connects start together without waiting for each other; EINPROGRESS
    // below is then the normal answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Listed before the connect, so the closing loop also covers a socket whose connect fails.
    sockets.push_back(pollfd{fd, POLLOUT, 0});
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) break;
  }
  int taken = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // At least one look, however late this thread runs: the kernel completes what it queued alone.
  do {
    ::poll(sockets.data(), sockets.size(), 10);
    // poll rewrites every revents, so each pass counts from the start.
    taken = 0;
    for (const auto& s : sockets) {
      int error = 0;
      socklen_t size = sizeof error;
      if ((s.revents & POLLOUT) && ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) ++taken;
    }
  } while (taken < burst && std::chrono::steady_clock::now() < until);
  for (const auto& s : sockets) ::close(s.fd);
  return taken;
}

}  // namespace kw::test
