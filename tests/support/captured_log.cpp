#include "captured_log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"

namespace kw::test {

CapturedLog::CapturedLog(log::Level own_threshold) : previous_(log::default_subscriber()) {
  log::set_default_subscriber(
      std::make_shared<log::LogSubscriber>(own_threshold, std::make_shared<log::LogFile>(dir_.path())));
}

CapturedLog::~CapturedLog() { log::set_default_subscriber(previous_); }

std::vector<std::string> CapturedLog::lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(log::LogFile::path(dir_.path(), 0)));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool CapturedLog::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool use_test_salt() {
  static const bool set = [] {
    redact::Salt salt{};
    for (std::uint8_t i = 0; i < salt.size(); ++i) salt[i] = i;
    return redact::set_salt(salt);
  }();
  return set;
}

namespace {

int failed_parts() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return 0;
  const auto* result = info->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

// Threads of the process (its entries in /proc/self/task).
std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

bool run_in_child(const std::function<void()>& body, std::chrono::seconds deadline) {
  const int failed_before = failed_parts();  // failures of the test so far are not the child's
  // Threads that earlier work let go of (a worker pool's, say) may still be on their way out: a
  // fork beside them hands the child whatever locks they hold. Give them a moment to end.
  (void)eventually([] { return thread_count() <= 1; }, std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(static_cast<unsigned>(deadline.count()));
    int code = 0;
    try {
      body();
      code = failed_parts() > failed_before ? 1 : 0;
    } catch (...) {
      code = 2;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    std::fprintf(stderr, "child process still running after %lld s: ended\n", static_cast<long long>(deadline.count()));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kw::test
