// The frame of the engine's tests against the fake service: a manual clock, the fake service with
// its mailboxes, an engine over a temporary store that talks to it, and the sign-in most tests
// start from. The steps after a sign-in (address refresh, account sync, push registration) are
// none while the test runs, so no background work races it (a test may set its own), and are put
// back after it.
//
//   class ListTest : public test::SignedInTest {
//    protected:
//     void SetUp() override {
//       boxes_.add(ann());
//       open_signed_in();          // a new engine, ann@x.test signed in, events_ subscribed
//     }
//   };
//
// A test with mail on the fake makes `mail_` (`serve_mail()`) before it signs in; a test of the
// sign-in itself opens the engine alone (`open_engine()`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "mail_core/engine.hpp"

namespace kw::test {

// One sign-in: a mailbox's address and its password.
struct Login {
  std::string address;
  std::string password = "pw";
};

class SignedInTest : public ::testing::Test {
 public:
  SignedInTest() { auth::after_sign_in_steps() = {}; }
  // The manual clock starting at `wall_ms` instead.
  explicit SignedInTest(std::int64_t wall_ms) : clock_(wall_ms) { auth::after_sign_in_steps() = {}; }
  ~SignedInTest() override { auth::after_sign_in_steps() = saved_steps_; }

  // The mailbox most tests sign in to: "mb1", ann@x.test, password "pw", shown as "Ann".
  static FakeMailbox ann() {
    return {.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "Ann", .color = ""};
  }

  Engine& engine() { return fx_->engine(); }

  // The fake's mail routes (messages, folders, drafts, ...), made anew: the new routes shadow the
  // last ones.
  void serve_mail() { mail_ = std::make_unique<FakeMail>(fake_, boxes_); }

  // A new engine over a new folder, talking to the fake (the last one is dropped first).
  void open_engine() {
    fx_.reset();
    fx_ = std::make_unique<EngineFixture>(fake_.url("/v1"));
  }

  // A new engine signed in to each login in turn; then `events_` receives from there on and the
  // fake's log starts empty.
  void open_signed_in(const std::vector<Login>& logins = {{"ann@x.test"}}) {
    open_engine();
    for (const auto& login : logins) {
      ASSERT_TRUE(auth::sign_in(engine(), login.address, login.password, false)) << login.address;
    }
    events_ = engine().subscribe();
    fake_.clear_log();
  }

  const auth::AfterSignInSteps saved_steps_ = auth::after_sign_in_steps();
  time::ManualClock clock_;
  time::ScopedClock scoped_{clock_};
  FakeService fake_;
  FakeMailboxes boxes_{fake_};
  std::unique_ptr<FakeMail> mail_;
  std::unique_ptr<EngineFixture> fx_;
  rt::Broadcast<EngineEvent>::Receiver events_;
};

}  // namespace kw::test
