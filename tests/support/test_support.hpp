// Helpers shared by the test programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kw::test {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Checks `ok` every millisecond of real time until it holds (true) or `real_timeout` passes
// (false): for effects of work that goes on after the call that started it.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds real_timeout = std::chrono::seconds(5));

// Opens `burst` connections to 127.0.0.1:`port` at once and counts those that were taken within
// half a second. A connection the server's listening queue has no room for is dropped by the
// kernel and tried again by the client a second later: all of a burst are counted only when the
// queue holds them.
int connections_taken_at_once(int port, int burst);

}  // namespace kw::test
