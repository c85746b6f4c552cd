// The engine's one clock and the service back-off gate.
//
// Every reading of the time, every deadline and every timed wait of the engine goes through the
// process-wide Clock, so tests can replace it with a ManualClock and move time by hand. The
// clock has two readings: the wall clock (Unix milliseconds; every stored time uses it) and a
// monotonic one (deadlines and waits use it, so setting the system clock moves no wait).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"

namespace kw::time {

inline constexpr std::int64_t FOREVER = INT64_MAX;

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds, UTC, sub-millisecond part truncated; follows changes of the system clock.
  virtual std::int64_t wall_ms() const = 0;
  // Milliseconds of a monotonic clock with an arbitrary origin.
  virtual std::int64_t mono_ms() const = 0;
  // With `lock` held on the mutex that guards the caller's state, waits on `cv` until `ready()`
  // holds, `stop` is requested, or mono_ms() reaches `deadline_mono_ms` (FOREVER: no deadline).
  // Returns with `lock` held; the result is ready() as last seen.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::int64_t deadline_mono_ms, std::stop_token stop, const std::function<bool()>& ready) = 0;
};

// The system's clocks (std::chrono::system_clock and steady_clock).
class SystemClock final : public Clock {
 public:
  std::int64_t wall_ms() const override;
  std::int64_t mono_ms() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::int64_t deadline_mono_ms,
                  std::stop_token stop, const std::function<bool()>& ready) override;
};

// A clock that moves only when a test moves it. Wall and monotonic readings move together with
// `advance`, apart with `set_wall_ms` / `advance_wall`. Waiters notice a move within a
// millisecond of real time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000, std::int64_t mono_ms = 1'000'000);

  std::int64_t wall_ms() const override { return wall_.load(); }
  std::int64_t mono_ms() const override { return mono_.load(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::int64_t deadline_mono_ms,
                  std::stop_token stop, const std::function<bool()>& ready) override;

  void advance(std::int64_t ms);       // both readings
  void advance_wall(std::int64_t ms);  // the wall clock alone (negative: set back)
  void set_wall_ms(std::int64_t ms);

  // How many threads are waiting on this clock right now, and a real-time wait until at least
  // `count` are (false when `real_timeout` passes first): lets a test advance only once a task
  // is asleep.
  std::size_t sleepers() const { return sleepers_.load(); }
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;
  // How many waits have begun on this clock so far, and a real-time wait until at least `count`
  // have. A wait's deadline is fixed once it is counted, so a test that has seen the n-th wait
  // begin can advance the clock past it without a race.
  std::size_t waits() const { return waits_.load(); }
  bool wait_for_waits(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

 private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_;
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<std::size_t> waits_{0};
};

// The process-wide clock (a SystemClock unless replaced).
Clock& clock();
// Replaces the process-wide clock; nullptr restores the system clock. The caller keeps `clock`
// alive while it is installed. Meant for tests and tools.
void set_clock(Clock* clock);

// Installs a clock for the life of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { set_clock(&clock); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Unix milliseconds of the process-wide clock.
inline std::int64_t now_ms() { return clock().wall_ms(); }
inline std::int64_t mono_ms() { return clock().mono_ms(); }

// Sleeps `ms` milliseconds of the process-wide clock; returns false when `stop` ended it early.
bool sleep_for(std::int64_t ms, std::stop_token stop = {});

// The longest delay the engine accepts from the service (Retry-After, retryAfterMs): 1 hour.
inline constexpr std::uint64_t MAX_SERVICE_DELAY_MS = 3'600'000;
// Every delay the service asks for passes through here before anything waits on it.
constexpr std::uint64_t clamp_service_delay_ms(std::uint64_t ms) {
  return ms < MAX_SERVICE_DELAY_MS ? ms : MAX_SERVICE_DELAY_MS;
}

// a + b, held at the limits of int64 instead of overflowing.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace kw::time

namespace kw {

using time::now_ms;

// The engine's memory of the service's last request to slow down. Requests that carry an access
// token wait until `until`; the sync loop runs at half speed while slow mode is active. Both
// marks are monotonic deadlines, so a change of the system clock moves neither.
class RateLimitState {
 public:
  static constexpr std::uint64_t DEFAULT_DELAY_MS = 1000;
  static constexpr std::int64_t SLOW_MODE_MS = 600'000;

  // Milliseconds left before a request with an access token may be sent; 0 when none.
  std::int64_t wait_ms() const;
  // A RateLimited error moves `until` to now + its (clamped) retryAfterMs, 1000 ms when absent,
  // and slow mode to now + 10 minutes; the latest refusal wins. Other kinds change nothing.
  void note(const ApiError& error);
  // True while the last refusal is less than 10 minutes old.
  bool slow_mode_active() const;

 private:
  mutable std::mutex mu_;
  bool noted_ = false;
  std::int64_t until_mono_ = 0;
  std::int64_t slow_until_mono_ = 0;
};

}  // namespace kw

namespace kw::time {

// A point in time in UTC, to the nanosecond, over the whole range RFC 3339 can write (years 0000
// to 9999), which a 64-bit nanosecond count cannot hold.
struct UtcInstant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 to 999,999,999

  // The store's form: seconds times 1000 plus the whole milliseconds of the fraction (the rest
  // dropped), so an instant before 1970 rounds towards the past.
  constexpr std::int64_t unix_ms() const { return seconds * 1000 + nanos / 1'000'000; }
  auto operator<=>(const UtcInstant&) const = default;
};

// Which years a time text may write. RFC 3339 has four digits (0000 to 9999); an instant outside
// them in UTC is written by `rfc3339_text` with a sign and at least four digits
// ("-0001-12-31T23:30:00Z", "+10000-01-01T00:00:00Z"), and only readers of what this program
// wrote accept that form back (copies stored by earlier versions may hold one).
enum class Years : std::uint8_t { FourDigits, Signed };

// Reads the service's time texts: an RFC 3339 date-time with a zone offset ("Z" or "+02:00"),
// converted to UTC. Lenient where the service's libraries are: "t", "z" and a blank separator
// are accepted, a fraction may have any number of digits (digits past the ninth are dropped),
// and a leap second (:60) reads as the next second. With `Years::FourDigits` the instant must
// also lie in UTC within years 0000 to 9999, the range every time text of the program is
// written in: 0000-01-01T00:30:00+01:00 (year -1) and 9999-12-31T23:59:60Z (year 10000) are
// "input is out of range". A malformed text fails with `ApiError::data`; its `detail` holds the
// bare description of the fault (a JSON string) for readers that quote it.
Result<UtcInstant> parse_rfc3339(std::string_view text, Years years = Years::FourDigits);
// The same, as Unix milliseconds.
Result<std::int64_t> parse_rfc3339_ms(std::string_view text);

// ---- Writing UTC times: every text of a time this program writes comes from here.

// RFC 3339 text in UTC of an instant: 2025-03-01T10:00:00Z, with a fraction of 3, 6 or 9 digits
// only as the sub-second part needs (.120, .000005, .000000001). A year outside 0000 to 9999 is
// written with a sign and at least four digits (see `Years::Signed`).
std::string rfc3339_text(UtcInstant instant);

// "%Y-%m-%dT%H:%M:%S.mmmZ" of `ms` (Unix milliseconds) into `out`, 24 bytes, no NUL. Pure
// arithmetic, so the crash handlers may use it.
void format_utc_ms(std::int64_t ms, char out[24]);
std::string utc_ms_text(std::int64_t ms);

// "%Y-%m-%dT%H:%M:%SZ" of `ms` (Unix milliseconds, the fraction dropped).
std::string utc_seconds_text(std::int64_t ms);
// "%Y%m%d-%H%M%S" of `ms` (Unix milliseconds, the fraction dropped): for file names.
std::string utc_file_stamp(std::int64_t ms);

// Seconds from now (the process clock) until `expires_at` (Unix seconds), held at the limits of
// int64 rather than overflowing on an extreme stored or claimed expiry.
inline std::int64_t seconds_left(std::int64_t expires_at) { return saturating_add(expires_at, -(now_ms() / 1000)); }

}  // namespace kw::time
