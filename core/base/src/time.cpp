/*
 * Gives the program its time source and the waits built on it. Callers reach a clock through
 * clock(), which hands out the one installed by set_clock() or, when there is none, a single
 * SystemClock. SystemClock waits in real time, while ManualClock measures deadlines against
 * counters that move only when told to. RateLimitState keeps its deadlines on the monotonic clock,
 * so a change of the wall clock does not shift them.
 */
#include "kw_base/time.hpp"

#include <thread>

namespace kw::time {
namespace {

SystemClock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::atomic<Clock*>& installed() {
  static std::atomic<Clock*> clock{nullptr};
  return clock;
}

bool wait_for_count(const std::atomic<std::size_t>& counter, std::size_t count,
                    std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  // The count is tested before the deadline, so a zero timeout still succeeds when the count is
  // already reached. Real time is used here because a manual clock that nobody moves would never
  // end the loop.
  while (counter.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

std::int64_t SystemClock::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::mono_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             std::int64_t deadline_mono_ms, std::stop_token stop, const std::function<bool()>& ready) {
  using namespace std::chrono;
  if (deadline_mono_ms == FOREVER) return cv.wait(lock, stop, ready);
  // Deadlines far in the future would overflow the steady clock's representation.
  const std::int64_t now = mono_ms();
  const std::int64_t left = deadline_mono_ms - now;
  // 365 days is 31,536,000,000 ms. A wait longer than that is treated like FOREVER and ends only
  // by ready or stop.
  if (left > std::int64_t{365} * 24 * 3600 * 1000) return cv.wait(lock, stop, ready);
  const auto deadline = steady_clock::time_point(milliseconds(deadline_mono_ms));
  return cv.wait_until(lock, stop, deadline, ready);
}

ManualClock::ManualClock(std::int64_t wall, std::int64_t mono) : wall_(wall), mono_(mono) {}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             std::int64_t deadline_mono_ms, std::stop_token stop, const std::function<bool()>& ready) {
  // Both counters rise even when ready is already true. sleepers_ falls again on the way out, but
  // waits_ only grows, so a wait too short to be caught by the first still shows in the second.
  ++sleepers_;
  ++waits_;
  bool result = ready();
  while (!result && !stop.stop_requested() && mono_.load() < deadline_mono_ms) {
    // Poll in real-time slices: a move of the clock is seen within a millisecond.
    result = cv.wait_for(lock, stop, std::chrono::milliseconds(1), ready);
  }
  --sleepers_;
  return result;
}

void ManualClock::advance(std::int64_t ms) {
  // Nobody is notified: a waiter sees the move at its next poll.
  wall_ += ms;
  mono_ += ms;
}

void ManualClock::advance_wall(std::int64_t ms) { wall_ += ms; }

void ManualClock::set_wall_ms(std::int64_t ms) { wall_ = ms; }

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  return wait_for_count(sleepers_, count, real_timeout);
}

bool ManualClock::wait_for_waits(std::size_t count, std::chrono::milliseconds real_timeout) const {
  return wait_for_count(waits_, count, real_timeout);
}

Clock& clock() {
  Clock* c = installed().load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

// The pointer is only stored, so the caller keeps the clock alive while it is installed; null
// brings the system clock back.
void set_clock(Clock* c) { installed().store(c, std::memory_order_release); }

bool sleep_for(std::int64_t ms, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Clock& c = clock();
  // The predicate is never true and nothing notifies the local cv, so only the deadline or a stop
  // ends the wait.
  c.wait_until(lock, cv, saturating_add(c.mono_ms(), ms), stop, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kw::time

namespace kw {

std::int64_t RateLimitState::wait_ms() const {
  std::lock_guard lock(mu_);
  if (!noted_) return 0;
  const std::int64_t left = until_mono_ - time::mono_ms();
  return left > 0 ? left : 0;
}

void RateLimitState::note(const ApiError& error) {
  // Other kinds of error leave an earlier delay in force.
  if (error.kind != ErrorKind::RateLimited) return;
  const auto delay =
      static_cast<std::int64_t>(time::clamp_service_delay_ms(error.retry_after_ms.value_or(DEFAULT_DELAY_MS)));
  std::lock_guard lock(mu_);
  const std::int64_t now = time::mono_ms();
  noted_ = true;
  // The newest note wins, even when its delay ends sooner than the one before. Slow mode runs from
  // the same moment, not from the end of the delay.
  until_mono_ = time::saturating_add(now, delay);
  slow_until_mono_ = time::saturating_add(now, SLOW_MODE_MS);
}

bool RateLimitState::slow_mode_active() const {
  std::lock_guard lock(mu_);
  return noted_ && time::mono_ms() < slow_until_mono_;
}

}  // namespace kw
