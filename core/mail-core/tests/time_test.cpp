/*
 * Checks the time helpers and the rate-limit gate against a hand-moved clock, so delays of up to
 * an hour are tested without real waiting. Each gate test feeds refusals to the gate, moves the
 * clock, then reads the remaining wait and the slow-mode flag. The last test runs a real thread to
 * show that sleeping follows the same clock.
 */
#include "mail_core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kw {
namespace {

class GateTest : public ::testing::Test {
 protected:
  time::ManualClock clock;
  // Declared after the clock it refers to, so it is destroyed first and never outlives it.
  time::ScopedClock installed{clock};
  RateLimitState gate;

  static ApiError limited(std::optional<std::uint64_t> retry_after_ms) {
    ApiError e = ApiError::new_("rate_limited", "Slow down.");
    e.kind = ErrorKind::RateLimited;
    e.retry_after_ms = retry_after_ms;
    return e;
  }
};

TEST(Time, NowMsFollowsTheSystemWallClock) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = time::now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Time, ClampAndSaturation) {
  EXPECT_EQ(time::clamp_service_delay_ms(0), 0u);
  EXPECT_EQ(time::clamp_service_delay_ms(3'599'999), 3'599'999u);
  EXPECT_EQ(time::clamp_service_delay_ms(3'600'000), 3'600'000u);
  EXPECT_EQ(time::clamp_service_delay_ms(UINT64_MAX), 3'600'000u);
  // Plain addition would overflow here, which is undefined for signed integers; the result must
  // stick at the limit.
  EXPECT_EQ(time::saturating_add(INT64_MAX - 1, 5), INT64_MAX);
  EXPECT_EQ(time::saturating_add(INT64_MIN + 1, -5), INT64_MIN);
  EXPECT_EQ(time::saturating_add(2, 3), 5);
}

TEST_F(GateTest, NothingWaitsAtStart) {
  EXPECT_EQ(gate.wait_ms(), 0);
  EXPECT_FALSE(gate.slow_mode_active());
}

TEST_F(GateTest, WaitCountsDownFromTheRefusal) {
  gate.note(limited(2500));
  EXPECT_EQ(gate.wait_ms(), 2500);
  clock.advance(2499);
  EXPECT_EQ(gate.wait_ms(), 1);
  clock.advance(1);
  EXPECT_EQ(gate.wait_ms(), 0);
  clock.advance(10'000);
  EXPECT_EQ(gate.wait_ms(), 0);
}

TEST_F(GateTest, DefaultDelayIsOneSecond) {
  gate.note(limited(std::nullopt));
  EXPECT_EQ(gate.wait_ms(), 1000);
}

TEST_F(GateTest, SlowModeLastsTenMinutesWhateverTheDelay) {
  gate.note(limited(5));
  EXPECT_TRUE(gate.slow_mode_active());
  // Ten minutes is 600,000 ms, so slow mode is still on at 599,999 and off one millisecond later,
  // although the wait itself was only 5 ms.
  clock.advance(599'999);
  EXPECT_TRUE(gate.slow_mode_active());
  clock.advance(1);
  EXPECT_FALSE(gate.slow_mode_active());
}

TEST_F(GateTest, OtherKindsChangeNothing) {
  for (ErrorKind kind : {ErrorKind::Network, ErrorKind::Server, ErrorKind::Auth, ErrorKind::Refused,
                         ErrorKind::Validation}) {
    // Keeps the 9000 ms delay and swaps only the kind, proving that a delay alone does not close
    // the gate.
    ApiError e = limited(9000);
    e.kind = kind;
    gate.note(e);
  }
  EXPECT_EQ(gate.wait_ms(), 0);
  EXPECT_FALSE(gate.slow_mode_active());
}

TEST_F(GateTest, LatestRefusalWins) {
  gate.note(limited(30'000));
  gate.note(limited(1'000));
  EXPECT_EQ(gate.wait_ms(), 1000);
  clock.advance(500);
  gate.note(limited(20'000));
  EXPECT_EQ(gate.wait_ms(), 20'000);
  // Now 600,499 ms after the first refusals, past their ten minutes, but 1 ms short of the end for
  // the latest.
  clock.advance(599'999);
  EXPECT_TRUE(gate.slow_mode_active());  // ten minutes from the latest refusal
}

TEST_F(GateTest, HugeDelayIsClampedToAnHour) {
  gate.note(limited(UINT64_MAX));
  EXPECT_EQ(gate.wait_ms(), 3'600'000);
}

TEST_F(GateTest, SettingTheWallClockMovesNoWait) {
  gate.note(limited(2500));
  clock.advance_wall(-3'600'000);
  EXPECT_EQ(gate.wait_ms(), 2500);
  clock.advance_wall(+7'200'000);
  EXPECT_EQ(gate.wait_ms(), 2500);
  EXPECT_TRUE(gate.slow_mode_active());
}

TEST(ManualClock, SleepEndsWhenTheClockIsMoved) {
  time::ManualClock clock;
  time::ScopedClock installed(clock);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    time::sleep_for(60'000);
    woke = true;
  });
  // The sleeper must be registered before the clock moves; an earlier advance would not count
  // towards its 60,000 ms and the join could hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59'999);
  // A real pause, giving a thread woken too early the chance to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(woke.load());
  clock.advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

}  // namespace
}  // namespace kw
