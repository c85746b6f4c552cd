/*
 * Finds the listening socket by walking the process's descriptors in /proc/self/fd, comparing
 * bound ports, and calls listen on it again with the new backlog.
 */
#include "listen_queue.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <netinet/in.h>

namespace kw::test {

bool widen_listen_queue(int port, int backlog) {
  bool widened = false;
  // If the folder cannot be opened, the loop has no entries and the result is false.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    // Files and pipes fail this call, so they are passed over together with sockets that do not
    // listen.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    int bound = -1;
    if (address.ss_family == AF_INET) bound = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // Listening again on a listening socket sets its queue's length and nothing else.
    if (bound == port && ::listen(fd, backlog) == 0) widened = true;
  }
  return widened;
}

}  // namespace kw::test
