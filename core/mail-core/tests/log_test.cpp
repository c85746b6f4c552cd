/*
 * Records what the logging macros pass to a subscriber and checks it: log_both fires one debug and
 * one info callsite, while Capture counts how often its interest is asked and stores each event
 * that reaches write_event. The default subscriber is shared state, so the test installs one
 * Capture after another and ends by installing null.
 */
#include "mail_core/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::log {
namespace {

struct Captured {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::string> fields;
};

class Capture : public Subscriber {
 public:
  Level threshold = Level::Info;
  int interest_asks = 0;
  std::vector<Captured> events;

  bool callsite_interest(Level level, std::string_view) override {
    ++interest_asks;
    return level >= threshold;
  }
  bool enabled(Level level, std::string_view) override { return level >= threshold; }
  void write_event(const Event& e) override {
    Captured c{e.callsite.level, std::string(e.callsite.target), std::string(e.message), {}};
    for (const auto& f : e.fields) {
      // A field with an empty value leaves no name, so the empty optional passed as "skipped" is
      // missing from the expected list.
      if (!f.value.empty()) c.fields.emplace_back(f.name);
    }
    events.push_back(std::move(c));
  }
};

void log_both(int n) {
  KW_DEBUG("mail_core::test", "debug line", {"n", n});
  KW_INFO("mail_core::test", "info line", {"n", n}, {"skipped", std::optional<int>()});
}

TEST(LogFacade, CallsiteInterestIsCachedAndReevaluatedOnInstall) {
  auto capture = std::make_shared<Capture>();
  set_default_subscriber(capture);
  log_both(1);
  log_both(2);
  EXPECT_EQ(capture->interest_asks, 2);  // once per callsite
  ASSERT_EQ(capture->events.size(), 2u);
  EXPECT_EQ(capture->events[0].message, "info line");
  EXPECT_EQ(capture->events[0].fields, (std::vector<std::string>{"n"}));

  auto verbose = std::make_shared<Capture>();
  verbose->threshold = Level::Debug;
  set_default_subscriber(verbose);
  log_both(3);
  // The debug callsite was turned down under the first subscriber; both lines arriving here shows
  // that the cached answer did not outlive the install.
  ASSERT_EQ(verbose->events.size(), 2u);
  EXPECT_EQ(verbose->events[0].message, "debug line");
  EXPECT_EQ(capture->events.size(), 2u);

  set_default_subscriber(nullptr);
  log_both(4);
  EXPECT_EQ(verbose->events.size(), 2u);
}

}  // namespace
}  // namespace kw::log
