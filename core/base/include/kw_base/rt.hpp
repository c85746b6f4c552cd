// Runtime primitives of the program: secure random bytes, named threads, guarded values, wake
// signals, a broadcast bus, background task sets and the cached worker pool that runs engine
// calls.
//
// Every timed wait here goes through kw::time::clock(), so a test's ManualClock drives them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kw_base/time.hpp"

namespace kw::rt {

// ---- Randomness: every random byte of the program comes from here.

// Fills `out` from the kernel's secure random source (getrandom, or /dev/urandom where the
// kernel lacks it), going on after interruptions and short reads. False when the source gives
// nothing: the caller then fails closed (refuses, or ends the process), never goes on with
// fewer random bytes. Only system calls, so a signal handler may use it.
[[nodiscard]] bool secure_random(std::span<std::uint8_t> out) noexcept;

// Lower-case hexadecimal of `bytes` into `out` (two characters a byte, no NUL). Signal-safe.
void hex_into(std::span<const std::uint8_t> bytes, char* out) noexcept;
std::string hex(std::span<const std::uint8_t> bytes);

// The 16 bytes of a random version-4 UUID (RFC 4122 variant); false as `secure_random`.
[[nodiscard]] bool random_uuid_v4(std::span<std::uint8_t, 16> out) noexcept;
// A UUID's canonical text: 36 lower-case characters in groups of 8-4-4-4-12.
std::string uuid_text(std::span<const std::uint8_t, 16> uuid);

// `bytes` random bytes as lower-case hexadecimal; "random_unavailable" when the source gives
// none, for callers that refuse then (a database key, the bridge's nonce).
Result<std::string> random_hex(std::size_t bytes);

// For the rare caller that cannot go on without randomness and has no failure to give: logs
// what it needed the bytes for at error level and ends the process.
[[noreturn]] void stop_without_randomness(std::string_view what);

// ---- Naming what the program runs

// A C++ name of the compiler's mangled form, demangled (the mangled text when it is not one).
std::string demangled(const char* mangled);
// The demangled type of the exception being handled ("unknown" outside a catch handler). Call it
// only while an exception is being handled; it never rethrows.
std::string current_exception_type();

// The name of the calling thread as this program knows it: the name given to a thread that rt
// started, "main" on the process's main thread, empty on any other thread.
std::string_view this_thread_name();
// Names the calling thread (also shown to the system, cut to 15 bytes).
void set_this_thread_name(std::string_view name);

// Gives the calling thread an alternate signal stack of its own (unless it has one at least as
// large), so that a fatal-signal handler still runs when the thread's own stack has run out. The
// stack is freed, and what the thread had before put back, when the thread ends. Every thread
// started here has one; a thread started elsewhere that should leave a crash record calls this.
void ensure_signal_stack();

// Starts a named std::jthread (with its own signal stack).
std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body);

// A value behind its own mutex: `auto v = member.lock(); v->field = ...;`
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Lock lock() { return Lock(mu_, value_); }

 private:
  std::mutex mu_;
  T value_{};
};

// A wake-up for a background task. It keeps at most one pending permit: notifications that
// arrive while nobody waits collapse into one, and the next wait returns at once.
class WakeSignal {
 public:
  void notify();
  // Waits until a permit is there (consumed, returns true), `ms` passes on the process clock
  // or `stop` is requested (returns false).
  bool wait_for(std::int64_t ms, std::stop_token stop = {});
  bool wait(std::stop_token stop = {}) { return wait_for(time::FOREVER, std::move(stop)); }
  // Takes a pending permit without waiting.
  bool try_take();
  bool pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// A fixed-capacity broadcast channel. Sending never blocks and returns how many receivers there
// were (0: the value was dropped). Each receiver sees every value sent after it subscribed; one
// that falls more than `capacity` values behind is told how many it missed and goes on with the
// oldest value still kept.
template <class T>
class Broadcast {
  struct Shared;

 public:
  struct Lagged {
    std::uint64_t missed;
  };
  struct Closed {};
  using Item = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept { *this = std::move(other); }
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits up to `ms` (process clock) for the next item; nullopt on time-out or stop.
    std::optional<Item> recv_for(std::int64_t ms, std::stop_token stop = {}) {
      std::unique_lock lock(shared_->mu);
      auto has_item = [&] { return shared_->closed || next_ < shared_->next_seq; };
      auto& clock = time::clock();
      if (!clock.wait_until(lock, shared_->cv, time::saturating_add(clock.mono_ms(), ms), stop, has_item)) {
        return std::nullopt;
      }
      return take_locked();
    }
    std::optional<Item> recv(std::stop_token stop = {}) { return recv_for(time::FOREVER, std::move(stop)); }
    std::optional<Item> try_recv() {
      std::lock_guard lock(shared_->mu);
      if (!shared_->closed && next_ >= shared_->next_seq) return std::nullopt;
      return take_locked();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t next) : shared_(std::move(shared)), next_(next) {}

    Item take_locked() {
      Shared& s = *shared_;
      const std::uint64_t oldest = s.next_seq - s.buffer.size();
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return Lagged{missed};
      }
      if (next_ < s.next_seq) {
        T value = s.buffer[next_ - oldest];
        ++next_;
        return value;
      }
      return Closed{};
    }
    // The last reference may be this one: the state (and its mutex) must outlive the lock.
    void release() {
      if (!shared_) return;
      const std::shared_ptr<Shared> shared = std::move(shared_);
      std::lock_guard lock(shared->mu);
      --shared->receivers;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>()) {
    shared_->capacity = capacity == 0 ? 1 : capacity;
  }
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  std::size_t send(T value) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(shared_->mu);
      receivers = shared_->receivers;
      if (receivers == 0 || shared_->closed) return 0;
      if (shared_->buffer.size() == shared_->capacity) shared_->buffer.pop_front();
      shared_->buffer.push_back(std::move(value));
      ++shared_->next_seq;
    }
    shared_->cv.notify_all();
    return receivers;
  }

  Receiver subscribe() {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    return Receiver(shared_, shared_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receivers;
  }

  // Receivers drain what is kept, then get Closed.
  void close() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> buffer;
    std::size_t capacity = 1;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
  };
  std::shared_ptr<Shared> shared_;
};

// Background tasks that stop together: each runs on its own named thread with a stop token;
// stop() (and the destructor) requests every stop and joins every thread. Threads of tasks that
// have ended are joined when the next task is spawned, so short tasks do not pile up.
class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { stop(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(std::string name, std::function<void(std::stop_token)> body);
  void stop();
  // Tasks spawned and not yet joined (ended tasks count until the next spawn joins them).
  std::size_t size() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
};

// The cached pool that runs engine calls and blocking jobs: an idle thread is reused, and when
// none is idle a new one starts (no queue and no fixed limit). A thread idle for `keep_alive_ms`
// of real time ends.
//
// Each job runs inside a last guard: an exception that escapes it is logged (target
// "mail_core::rt", its type only, never its text, which may quote what the job handled) and the
// thread goes on serving. The destructor waits for running jobs, except the one it runs in: a
// job may drop the last owner of its own pool (the engine, say), and its thread then finishes
// that job and ends on its own.
class WorkerPool {
 public:
  explicit WorkerPool(std::string thread_name = "worker", std::int64_t keep_alive_ms = 10'000);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t threads() const;
  std::size_t idle() const;

 private:
  // What the threads use, kept alive by each of them: a thread may outlive the pool object.
  struct Shared;
  static void worker_loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace kw::rt
