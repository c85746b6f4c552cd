/*
 * Names threads and runs work on them: a wake signal holding one permit, a set of stoppable tasks,
 * and a pool that reuses idle threads. Tasks and pool workers take their names through the same
 * thread-local record. Task bodies and jobs run without the owning object's mutex held.
 */
#include "mail_core/rt.hpp"

#include <algorithm>
#include <iterator>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kw::rt {
namespace {

thread_local std::string thread_name;
thread_local bool thread_named = false;

}  // namespace

// On Linux the first thread's id equals the process id. The view points into this thread's
// storage, so it must not outlive the thread or a rename.
std::string_view this_thread_name() {
  if (thread_named) return thread_name;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  return {};
}

void set_this_thread_name(std::string_view name) {
  thread_name.assign(name);
  thread_named = true;
  // Linux allows 16 bytes including the terminator; this_thread_name still returns the whole name.
  std::string system_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
    set_this_thread_name(name);
    body(std::move(stop));
  });
}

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
  // The permit decides the result, not what ended the wait. Two notify calls before a wait leave
  // one permit, so the first wait returns true and the next one blocks.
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
    // Ended tasks are swept only here, so size counts them until the next spawn.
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

void TaskSet::stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that a running task can still take the lock while it is joined.
    tasks.swap(tasks_);
  }
  // All are asked to stop before the first join, so they wind down together.
  for (auto& t : tasks) t.thread.request_stop();
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

WorkerPool::WorkerPool(std::string thread_name, std::int64_t keep_alive_ms)
    : name_(std::move(thread_name)), keep_alive_ms_(keep_alive_ms) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  handoff_.push_back(std::move(job));
  // Hand the job to an idle thread when one is free of earlier hand-offs; otherwise start one.
  if (idle_ >= handoff_.size()) {
    cv_.notify_one();
    return;
  }
  // Reached with idle_ 1 when an earlier job still waits, as the queue then holds 2. Counting
  // before the start makes the destructor wait for this thread too.
  ++threads_;
  lock.unlock();
  std::thread([this] {
    set_this_thread_name(name_);
    worker_loop();
  }).detach();
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!handoff_.empty()) {
      auto job = std::move(handoff_.front());
      handoff_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures while the lock is free.
      job = nullptr;
      lock.lock();
    }
    // Checked once the queue is empty, so jobs already queued still run at shutdown.
    if (stopping_) break;
    ++idle_;
    const bool got = cv_.wait_for(lock, std::chrono::milliseconds(keep_alive_ms_),
                                  [this] { return stopping_ || !handoff_.empty(); });
    --idle_;
    if (!got && handoff_.empty()) break;
  }
  --threads_;
  if (threads_ == 0) done_cv_.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace kw::rt
