/*
 * Supplies random bytes and identifiers, thread names and signal stacks, and the means to run and
 * wake background work. Randomness comes from the kernel through `secure_random`, on which the
 * UUID and hex-key helpers build. Threads of `start_thread` and of a WorkerPool pass through
 * `enter_thread`, which names them and sets up the signal stack before their first work. TaskSet
 * keeps joinable threads and collects ended ones at the next spawn, while WorkerPool detaches its
 * threads and counts them in state shared with the pool.
 */
#include "kw_base/rt.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <typeinfo>

#include "kw_base/log.hpp"

namespace kw::rt {
namespace {

thread_local std::string thread_name;
thread_local bool thread_named = false;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The kernel's pool through its device, for kernels without getrandom.
bool read_urandom(std::span<std::uint8_t> out) noexcept {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

// getrandom may give fewer bytes than asked, so the loop goes on from `got`. On false, `out` may
// be partly filled and must not be used. The caller's errno is kept either way.
bool secure_random(std::span<std::uint8_t> out) noexcept {
  const int saved_errno = errno;
  std::size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // ENOSYS alone leads to the device, and just for the bytes still due; another error fails.
      ok = n < 0 && errno == ENOSYS && read_urandom(out.subspan(got));
      break;
    }
  }
  errno = saved_errno;
  return ok;
}

// `out` needs two characters per byte and gets no terminator: 0xA7 becomes "a7".
void hex_into(std::span<const std::uint8_t> bytes, char* out) noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[bytes[i] & 15];
  }
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size(), '\0');
  hex_into(bytes, out.data());
  return out;
}

bool random_uuid_v4(std::span<std::uint8_t, 16> out) noexcept {
  if (!secure_random(out)) return false;
  // Fixed bits replace random ones: a drawn 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes
  // 0xBF.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}

std::string uuid_text(std::span<const std::uint8_t, 16> uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX_DIGITS[uuid[i] >> 4]);
    out.push_back(HEX_DIGITS[uuid[i] & 15]);
  }
  return out;
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> drawn(bytes);
  if (!secure_random(drawn)) {
    return fail(ApiError::new_("random_unavailable", "The system's random source could not give a new key."));
  }
  return hex(drawn);
}

void stop_without_randomness(std::string_view what) {
  KW_ERROR(log::LOG_TARGET, "no secure random source", {"for", what});
  std::abort();
}

std::string demangled(const char* mangled) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string current_exception_type() {
  const std::type_info* info = abi::__cxa_current_exception_type();
  return info != nullptr ? demangled(info->name()) : std::string("unknown");
}

// The view points into this thread's own string, so it goes stale once the thread is renamed or
// ends. On Linux the first thread's id equals the process id, which identifies an unnamed main
// thread.
std::string_view this_thread_name() {
  if (thread_named) return thread_name;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  return {};
}

void set_this_thread_name(std::string_view name) {
  thread_name.assign(name);
  thread_named = true;
  // Linux rejects names over 15 bytes instead of cutting them; `thread_name` keeps the full one.
  std::string system_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

namespace {

// Large enough for the crash recorder's handler (its buffers are static) under a sanitizer too.
constexpr std::size_t SIGNAL_STACK_BYTES = 128 * 1024;

// One thread's alternate signal stack, with a guard page below it: a handler that overruns it
// faults rather than writing over whatever lies beneath.
class SignalStack {
 public:
  SignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= SIGNAL_STACK_BYTES) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, SIGNAL_STACK_BYTES + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(base) + page;
    ours.ss_size = SIGNAL_STACK_BYTES;
    // The guard is in place before the stack is installed, and if either step fails nothing is
    // installed, so the mapping can go. The members are set after success, which is what the
    // destructor tests.
    if (::mprotect(base, page, PROT_NONE) != 0 || ::sigaltstack(&ours, &previous_) != 0) {
      ::munmap(base, SIGNAL_STACK_BYTES + page);
      return;
    }
    mapping_ = base;
    mapping_bytes_ = SIGNAL_STACK_BYTES + page;
    stack_ = ours.ss_sp;
  }
  ~SignalStack() {
    if (mapping_ == nullptr) return;
    // What the thread had goes back first: a sanitizer's runtime frees the stack it finds
    // installed when the thread ends, and that must be its own, never this mapping.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) return;
    // A stack installed later by someone else is left alone. If restoring fails, the mapping
    // stays, since the kernel may still use it.
    if (current.ss_sp == stack_ && ::sigaltstack(&previous_, nullptr) != 0) return;
    ::munmap(mapping_, mapping_bytes_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  void* stack_ = nullptr;
  stack_t previous_{};
};

// What every thread started here does first.
void enter_thread(std::string_view name) {
  set_this_thread_name(name);
  ensure_signal_stack();
}

}  // namespace

void ensure_signal_stack() { thread_local const SignalStack stack; }

std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
    enter_thread(name);
    body(std::move(stop));
  });
}

// Notifications do not add up: three before a wait let one wait through. Setting the permit under
// the lock keeps a waiter from missing it between its check and its sleep.
void WakeSignal::notify() {
  {
    std::lock_guard lock(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait_for(std::int64_t ms, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto& clock = time::clock();
  const std::int64_t deadline = ms == time::FOREVER ? time::FOREVER : time::saturating_add(clock.mono_ms(), ms);
  clock.wait_until(lock, cv_, deadline, std::move(stop), [this] { return permit_; });
  // The permit decides, not the reason for waking; false means the wait ended without one, by
  // deadline or stop.
  if (!permit_) return false;
  permit_ = false;
  return true;
}

bool WakeSignal::try_take() {
  std::lock_guard lock(mu_);
  const bool had = permit_;
  permit_ = false;
  return had;
}

bool WakeSignal::pending() const {
  std::lock_guard lock(mu_);
  return permit_;
}

void TaskSet::spawn(std::string name, std::function<void(std::stop_token)> body) {
  std::vector<Task> ended;
  {
    std::lock_guard lock(mu_);
    // Running tasks go to the front and ended ones are moved out: with A running, B ended and C
    // running, B alone leaves.
    auto it = std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.ended->load(); });
    std::move(it, tasks_.end(), std::back_inserter(ended));
    tasks_.erase(it, tasks_.end());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{start_thread(std::move(name),
                                       [flag, body = std::move(body)](std::stop_token stop) {
                                         body(std::move(stop));
                                         flag->store(true);
                                       }),
                          flag});
  }
  // `ended` joins here, outside the lock: those threads have finished their bodies.
}

// Joining happens without the lock, so a task that calls `spawn` or `size` while finishing does
// not deadlock. Stop requests all go out before the first join, so the tasks wind down side by
// side.
void TaskSet::stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Ended tasks still count until the next `spawn` or `stop` removes them.
std::size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

// Owned jointly by the pool and its workers, so a detached thread can still release `mu` after the
// pool is gone.
struct WorkerPool::Shared {
  std::string name;
  std::int64_t keep_alive_ms;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> handoff;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// The pool whose thread this is (null on every other thread), so that a pool destroyed by one of
// its own jobs knows not to wait for the thread it runs on.
thread_local const void* serving_pool = nullptr;

void run_guarded(const std::function<void()>& job, std::string_view pool) noexcept {
  try {
    job();
  } catch (...) {
    log::exception_escaped("worker_pool", pool);
  }
}

}  // namespace

WorkerPool::WorkerPool(std::string thread_name, std::int64_t keep_alive_ms) : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(thread_name);
  shared_->keep_alive_ms = keep_alive_ms;
}

// Jobs already queued still run, because workers empty the queue before they look at `stopping`.
// Called from one of the pool's own jobs, this waits for the other threads but not the current
// one.
WorkerPool::~WorkerPool() {
  Shared& s = *shared_;
  const std::size_t own = serving_pool == &s ? 1 : 0;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  s.done_cv.wait(lock, [&] { return s.threads == own; });
}

void WorkerPool::submit(std::function<void()> job) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  // The new job counts in the size below: with 2 idle threads, a second waiting job wakes one (2
  // >= 2), a third starts a thread.
  s.handoff.push_back(std::move(job));
  // Hand the job to an idle thread when one is free of earlier hand-offs; otherwise start one.
  if (s.idle >= s.handoff.size()) {
    s.cv.notify_one();
    return;
  }
  // Counted under the lock before the thread exists, so the destructor waits for it too.
  ++s.threads;
  lock.unlock();
  std::thread([shared = shared_] {
    serving_pool = shared.get();
    enter_thread(shared->name);
    worker_loop(shared);
  }).detach();
}

void WorkerPool::worker_loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mu);
  for (;;) {
    while (!s.handoff.empty()) {
      auto job = std::move(s.handoff.front());
      s.handoff.pop_front();
      lock.unlock();
      run_guarded(job, s.name);
      // Must happen unlocked: if this destroys the pool, its destructor takes the same mutex.
      job = nullptr;  // what the job holds goes here, the pool's last owner perhaps
      lock.lock();
    }
    if (s.stopping) break;
    ++s.idle;
    const bool got = s.cv.wait_for(lock, std::chrono::milliseconds(s.keep_alive_ms),
                                   [&] { return s.stopping || !s.handoff.empty(); });
    --s.idle;
    // A keep-alive that runs out with no job ends this thread; a wake for stopping goes round to
    // the check above.
    if (!got && s.handoff.empty()) break;
  }
  --s.threads;
  // One remaining thread may be the one running the destructor, so waiters are woken at 1 as well
  // as 0 and check their own target.
  if (s.threads <= 1) s.done_cv.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle;
}

}  // namespace kw::rt
