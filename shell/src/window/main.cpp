// The program's start: standard streams that the launcher left closed are reopened on the null
// device (so no file the process opens later becomes fd 0, 1 or 2 by accident), and broken-pipe
// signals are ignored (a write to a closed pipe fails with EPIPE instead of ending the process).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "window/shell.hpp"

int main(int argc, char** argv) {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  signal(SIGPIPE, SIG_IGN);
  return kw::shell::run(argc, argv);
}
