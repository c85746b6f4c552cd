/*
 * Checks the time helpers and the rate-limit gate at their exact boundaries. Tests that depend on
 * elapsed time put a ManualClock in place through a ScopedClock, because calls such as
 * `gate.wait_ms()` or `time::seconds_left()` take no clock argument; moving that clock then
 * replaces real waiting. The gate tests feed an error to `note` and read back the remaining wait
 * and the slow mode. The calendar tests run texts through the reader and writer in both
 * directions, so a change to one usually has to be matched in the other.
 */
#include "kw_base/time.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kw_base/json.hpp"

namespace kw {
namespace {

// Member order matters: `installed` holds on to `clock`, so the clock has to be built first and
// destroyed last. Each test gets a fresh clock and a fresh gate.
class GateTest : public ::testing::Test {
 protected:
  time::ManualClock clock;
  time::ScopedClock installed{clock};
  RateLimitState gate;

  static ApiError limited(std::optional<std::uint64_t> retry_after_ms) {
    ApiError e = ApiError::new_("rate_limited", "Slow down.");
    // The kind is set by hand because the gate goes by it: the same error with another kind leaves
    // the gate untouched.
    e.kind = ErrorKind::RateLimited;
    e.retry_after_ms = retry_after_ms;
    return e;
  }
};

TEST(Time, NowMsFollowsTheSystemWallClock) {
  using namespace std::chrono;
  // No manual clock is installed here, so real time is read. Two readings bracket the call, and
  // equality is allowed since all three may fall within one millisecond.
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
  // Plain signed addition would overflow here, which is undefined behaviour in C++; the sum stops
  // at the limit instead.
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
  // Long after the delay has run out the wait stays at 0 and doesn't turn negative.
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
  // The 5 ms delay is long over, yet slow mode holds through 599,999 ms and ends exactly at
  // 600,000.
  clock.advance(599'999);
  EXPECT_TRUE(gate.slow_mode_active());
  clock.advance(1);
  EXPECT_FALSE(gate.slow_mode_active());
}

TEST_F(GateTest, OtherKindsChangeNothing) {
  for (ErrorKind kind :
       {ErrorKind::Network, ErrorKind::Server, ErrorKind::Auth, ErrorKind::Refused, ErrorKind::Validation}) {
    // The 9000 ms delay stays on the error, so the kind alone can be the reason it is ignored.
    ApiError e = limited(9000);
    e.kind = kind;
    gate.note(e);
  }
  EXPECT_EQ(gate.wait_ms(), 0);
  EXPECT_FALSE(gate.slow_mode_active());
}

TEST_F(GateTest, LatestRefusalWins) {
  gate.note(limited(30'000));
  // A shorter delay replaces a longer one: 1,000 ms is left, not the larger 30,000.
  gate.note(limited(1'000));
  EXPECT_EQ(gate.wait_ms(), 1000);
  clock.advance(500);
  gate.note(limited(20'000));
  EXPECT_EQ(gate.wait_ms(), 20'000);
  // By now 600,499 ms have passed since the first two refusals but only 599,999 since the third,
  // so slow mode is still on only because the third restarted it.
  clock.advance(599'999);
  EXPECT_TRUE(gate.slow_mode_active());  // ten minutes from the latest refusal
}

TEST_F(GateTest, HugeDelayIsClampedToAnHour) {
  gate.note(limited(UINT64_MAX));
  EXPECT_EQ(gate.wait_ms(), 3'600'000);
}

TEST_F(GateTest, SettingTheWallClockMovesNoWait) {
  gate.note(limited(2500));
  // The wall clock goes back one hour, then forward two. The wait stays at 2500 both times, so it
  // must not be computed from wall time.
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
  // The sleeper must be waiting before the clock moves. Otherwise it could start its 60,000 ms
  // after the advance, and the join below would never return.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59'999);
  // A real pause gives a thread woken too early the chance to set `woke`; without it the next
  // check could pass by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(woke.load());
  clock.advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

TEST(Rfc3339, ReadsServiceTimes) {
  // `nanos` counts forward from `seconds` even before 1970: one millisecond before the epoch is
  // second -1 plus 999,000,000 ns.
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", 1740823200, 0},
      {"2025-03-01T10:00:00.120Z", 1740823200, 120'000'000},
      {"2025-03-01T12:30:00+02:30", 1740823200, 0},
      {"2025-03-01T05:00:00-05:00", 1740823200, 0},
      {"2025-03-01t10:00:00z", 1740823200, 0},
      {"2025-03-01 10:00:00Z", 1740823200, 0},
      {"2025-03-01T10:00:00.000005Z", 1740823200, 5'000},
      {"2025-03-01T10:00:00.1234567891Z", 1740823200, 123'456'789},  // past nanoseconds dropped
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},  // leap second: the next second
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59+00:00", 253402300799, 0},
  };
  for (const auto& c : cases) {
    const auto t = time::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
  // Microseconds are cut, not rounded: .120999 gives 120 ms, not 121.
  EXPECT_EQ(time::parse_rfc3339_ms("2025-03-01T10:00:00.120999Z").value(), 1740823200120);
  // Before 1970 the dropped fraction still counts towards the past.
  EXPECT_EQ(time::parse_rfc3339_ms("1969-12-31T23:59:59.999Z").value(), -1);
}

TEST(Rfc3339, MalformedTextsFailAsValues) {
  // Each text is paired with the exact detail expected. An offset without its colon counts as an
  // invalid character, while an hour of 24 is well formed but out of range.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01T10:00:00", "premature end of input"},  // no offset
      {"", "premature end of input"},
      {"2025-03-01T10:00:00+0200", "input contains invalid characters"},
      {"2025-03-01T10:00:00.Z", "input contains invalid characters"},
      {"2025-03-01T10:00:00ZZ", "trailing input"},
      {"1740823200", "input contains invalid characters"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T10:00:00+24:00", "input is out of range"},
  };
  for (const auto& [text, fault] : cases) {
    const auto t = time::parse_rfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().code, "data") << text;
    EXPECT_EQ(t.error().detail, nlohmann::json(fault)) << text;
    EXPECT_FALSE(time::parse_rfc3339_ms(text)) << text;
  }
}

// A service time is read only when the program can write it back as it came: an offset or a leap
// second that carries it out of years 0000 to 9999 in UTC is out of range, up to the last
// nanosecond. An instant outside them (in a copy an earlier version stored) is written with a
// sign and four or more digits, and only a reader that asks for it takes that form back.
TEST(Rfc3339, ServiceTimesStayWithinTheFourDigitYears) {
  for (const char* edge : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999Z",
                           "0000-01-01T01:00:00+01:00", "9999-12-31T22:59:59-01:00"}) {
    const auto read = time::parse_rfc3339(edge);
    ASSERT_TRUE(read) << edge;
    // Instants are compared rather than texts, since an edge given with an offset is written back
    // in UTC: 01:00+01:00 returns as 00:00Z.
    EXPECT_EQ(time::parse_rfc3339(time::rfc3339_text(*read)), *read) << edge;
  }
  // Second 60 reads as the next second, which here falls in year 10000. The last text misses the
  // lower edge by a single millisecond.
  for (const char* outside : {"9999-12-31T23:59:60.999Z", "9999-12-31T23:59:60Z", "0000-01-01T00:30:00+01:00",
                              "9999-12-31T23:30:00.5-01:00", "0000-01-01T00:59:59.999+01:00"}) {
    const auto read = time::parse_rfc3339(outside);
    ASSERT_FALSE(read) << outside;
    EXPECT_EQ(read.error().detail, nlohmann::json("input is out of range")) << outside;
    EXPECT_FALSE(time::parse_rfc3339_ms(outside)) << outside;
    EXPECT_FALSE(json::convert::to_instant(nlohmann::json(outside))) << outside;
  }

  struct Case {
    time::UtcInstant instant;
    const char* written;
  };
  const Case cases[] = {
      {*time::parse_rfc3339("0000-01-01T00:30:00+01:00", time::Years::Signed), "-0001-12-31T23:30:00Z"},
      {*time::parse_rfc3339("9999-12-31T23:30:00.5-01:00", time::Years::Signed), "+10000-01-01T00:30:00.500Z"},
      {*time::parse_rfc3339("0000-01-01T00:00:00Z"), "0000-01-01T00:00:00Z"},
      {*time::parse_rfc3339("9999-12-31T23:59:59Z"), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time::rfc3339_text(c.instant), c.written);
    EXPECT_EQ(time::parse_rfc3339(c.written, time::Years::Signed), c.instant) << c.written;
  }
  EXPECT_EQ(time::parse_rfc3339("-0001-12-31T23:30:00Z").error().detail,
            nlohmann::json("input contains invalid characters"));
  // A plus sign on an ordinary four-digit year is accepted and changes nothing, though the writer
  // adds one only beyond 9999.
  EXPECT_EQ(time::parse_rfc3339("+2025-03-01T10:00:00Z", time::Years::Signed),
            time::parse_rfc3339("2025-03-01T10:00:00Z"));
  // Refused in turn: a three-digit year, a ten-digit year, a doubled sign, and 29 February in year
  // -1, which is no leap year.
  for (const char* bad :
       {"-001-12-31T23:30:00Z", "+1234567890-01-01T00:00:00Z", "--0001-01-01T00:00:00Z", "-0001-02-29T00:00:00Z"}) {
    EXPECT_FALSE(time::parse_rfc3339(bad, time::Years::Signed)) << bad;
  }
  // Year -4 is a leap year of the proleptic calendar.
  EXPECT_TRUE(time::parse_rfc3339("-0004-02-29T00:00:00Z", time::Years::Signed));
}

// Every time text the program writes: the log's and crash records' milliseconds, RFC 3339 with a
// fraction only as long as it needs, whole seconds, and the file-name stamp.
TEST(UtcTexts, WrittenFromOneCalendar) {
  const std::int64_t t0 = 1772355845123;  // 2026-03-01T09:04:05.123Z
  EXPECT_EQ(time::utc_ms_text(t0), "2026-03-01T09:04:05.123Z");
  EXPECT_EQ(time::utc_ms_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(time::utc_ms_text(951782400999), "2000-02-29T00:00:00.999Z");
  // Division has to round down: -1 ms is second -1 plus 999 ms. Rounding towards zero would land
  // in 1970.
  EXPECT_EQ(time::utc_ms_text(-1), "1969-12-31T23:59:59.999Z");

  const std::int64_t t = 1740823200;  // 2025-03-01T10:00:00Z
  EXPECT_EQ(time::rfc3339_text({t, 0}), "2025-03-01T10:00:00Z");
  // The fraction grows in groups of three digits, so 120,000,000 ns gives .120 and a single
  // nanosecond takes all nine.
  EXPECT_EQ(time::rfc3339_text({t, 120'000'000}), "2025-03-01T10:00:00.120Z");
  EXPECT_EQ(time::rfc3339_text({t, 5'000}), "2025-03-01T10:00:00.000005Z");
  EXPECT_EQ(time::rfc3339_text({t, 1}), "2025-03-01T10:00:00.000000001Z");
  EXPECT_EQ(time::rfc3339_text({0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(time::rfc3339_text({-1, 0}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(time::rfc3339_text({951782400, 0}), "2000-02-29T00:00:00Z");

  EXPECT_EQ(time::utc_seconds_text(t0), "2026-03-01T09:04:05Z");
  EXPECT_EQ(time::utc_seconds_text(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(time::utc_file_stamp(t0), "20260301-090405");
  EXPECT_EQ(time::utc_file_stamp(-1), "19691231-235959");
  // What the reader reads, the writer writes again.
  for (const char* text : {"2025-03-01T10:00:00Z", "1999-12-31T23:59:59.999Z", "2024-02-29T12:00:00.000001Z"}) {
    // The samples already have the writer's form, with Z and full groups of three digits; a
    // fraction of .12 would come back as .120.
    auto read = time::parse_rfc3339(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(time::rfc3339_text(*read), text);
  }
}

// The seconds left on an expiry, held at the limits where a stored or claimed expiry is extreme.
TEST(SecondsLeft, SaturatesAtTheLimits) {
  // The clock is set in milliseconds while expiries are in seconds, so now is 1,700,000,000. A
  // past expiry gives a negative count, not 0.
  time::ManualClock clock(1'700'000'000'000);
  time::ScopedClock installed(clock);
  EXPECT_EQ(time::seconds_left(1'700'000'600), 600);
  EXPECT_EQ(time::seconds_left(1'699'999'000), -1000);
  // Subtracting now from the minimum would overflow, so the result stays there. The maximum minus
  // a positive now still fits and is therefore exact.
  EXPECT_EQ(time::seconds_left(INT64_MIN), INT64_MIN);
  EXPECT_EQ(time::seconds_left(INT64_MAX), INT64_MAX - 1'700'000'000);
}

}  // namespace
}  // namespace kw
