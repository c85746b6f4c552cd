// Capturing what the engine logs, and running a test body in a child process.
//
// CapturedLog installs the real log subscriber, writing into a temporary logs folder, for as long
// as it lives; the previous subscriber comes back afterwards. Lines are the exact lines of
// mail.log (scrubbed, without the line feed):
//
//   kw::test::CapturedLog log;                       // KW_LOG-style threshold, default INFO
//   KW_WARN("mail_core::sync", "pass failed", {"code", "network"});
//   EXPECT_THAT(log.lines(), Contains(HasSubstr("pass failed code=network")));
//   EXPECT_TRUE(log.contains("pass failed"));
//
// run_in_child runs a body in a forked child and gives true when it passed: use it for
// process-wide state that a test must not leave behind (the salt, the registry, diagnostics::start).
// GoogleTest assertions inside the body work; their messages appear in the test's output.
//
//   EXPECT_TRUE(kw::test::run_in_child([] { ... EXPECT_EQ(...); }));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/log.hpp"
#include "test_support.hpp"

namespace kw::test {

class CapturedLog {
 public:
  explicit CapturedLog(log::Level own_threshold = log::Level::Info);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line written so far, oldest first.
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  const std::filesystem::path& logs_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::shared_ptr<log::Subscriber> previous_;
};

// Sets the placeholder salt of this process to the bytes 0 to 15, so tests can name placeholders
// (true once it is that salt). Call it before anything draws a placeholder.
bool use_test_salt();

// Forks, runs `body` in the child and gives true when it ran without a failed assertion
// (or an exception) and exited. A child still running after `deadline` of real time is ended
// (a hang is then a failure, not a stuck test run).
bool run_in_child(const std::function<void()>& body, std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace kw::test
