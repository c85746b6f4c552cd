// Stands in for the application in the launcher's test of a killed application: it starts the
// tool with the launcher as the application does (the environment names the tool's script, its
// pid file and a login shell that is not there), reports each status on standard output and
// waits until it is killed.
#include <unistd.h>

#include <cstdio>

#include "launch/pollenroom.hpp"

int main() {
  using namespace kw::shell::pollenroom;
  std::shared_ptr<Pollenroom> room;
  ViewHost host;
  host.exists = [] { return false; };
  host.create = [&room](const std::string&) { room->set_status(PollenroomStatus::open()); };
  host.navigate = [](const std::string&) {};
  host.close = [] {};
  host.emit = [](const std::string& status) {
    std::printf("%s\n", status.c_str());
    std::fflush(stdout);
  };
  room = Pollenroom::create(host);
  room->start();
  while (true) ::pause();
}
