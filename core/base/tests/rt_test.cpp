#include "kw_base/rt.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "captured_log.hpp"

namespace kw::rt {
namespace {

using namespace std::chrono_literals;

TEST(Random, HexKeysAndVersionFourUuids) {
  auto a = random_hex(32), b = random_hex(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);

  std::array<std::uint8_t, 16> uuid{};
  ASSERT_TRUE(random_uuid_v4(uuid));
  const std::string text = uuid_text(uuid);
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');                                                    // version 4
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);  // RFC 4122 variant
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[dash], '-');
  const std::array<std::uint8_t, 3> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(hex(bytes), "00abff");
}

TEST(Names, DemangledTypesOfExceptionsInFlight) {
  EXPECT_EQ(demangled(typeid(std::vector<int>).name()), "std::vector<int, std::allocator<int> >");
  EXPECT_EQ(demangled("not a mangled name"), "not a mangled name");
  EXPECT_EQ(current_exception_type(), "unknown");
  try {
    throw std::out_of_range("the text is never named");
  } catch (...) {
    EXPECT_EQ(current_exception_type(), "std::out_of_range");
  }
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  Broadcast<int> bus(256);
  auto rx = bus.subscribe();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(bus.send(i), 1u);

  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<Broadcast<int>::Lagged>(*first));
  EXPECT_EQ(std::get<Broadcast<int>::Lagged>(*first).missed, 44u);

  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(std::holds_alternative<int>(*next));
  EXPECT_EQ(std::get<int>(*next), 44);  // the 45th event
  int received = 1;
  while (auto item = rx.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<int>(*item));
    EXPECT_EQ(std::get<int>(*item), 44 + received);
    ++received;
  }
  EXPECT_EQ(received, 256);
}

TEST(Broadcast, SendWithoutReceiverDropsTheValue) {
  Broadcast<int> bus(4);
  EXPECT_EQ(bus.send(1), 0u);
  auto rx = bus.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());  // nothing sent before it subscribed
  EXPECT_EQ(bus.send(2), 1u);
  auto item = rx.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<int>(*item));
  EXPECT_EQ(std::get<int>(*item), 2);
}

// A receiver may be the last holder of the channel's state: dropping or replacing it after the
// channel is gone must not touch freed memory (the sanitizer builds catch it).
TEST(Broadcast, ReceiverOutlivingItsChannelIsReleasedSafely) {
  std::optional<Broadcast<int>> bus(std::in_place, 4);
  auto rx = bus->subscribe();
  auto dropped = std::make_optional(bus->subscribe());
  bus.reset();
  dropped.reset();
  Broadcast<int> other(4);
  rx = other.subscribe();  // releases the old channel's last reference
  EXPECT_EQ(other.send(7), 1u);
  auto item = rx.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<int>(*item));
}

TEST(Broadcast, EveryReceiverSeesEveryValueAndBlockingRecvWakes) {
  Broadcast<std::string> bus(8);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  std::thread waiter([&] {
    auto item = a.recv_for(5000);
    ASSERT_TRUE(item && std::holds_alternative<std::string>(*item));
    EXPECT_EQ(std::get<std::string>(*item), "hello");
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(bus.send("hello"), 2u);
  waiter.join();
  auto item = b.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<std::string>(*item));
  { auto dropped = std::move(b); }
  EXPECT_EQ(bus.receiver_count(), 1u);
}

// Senders, receivers that fall behind, and receivers that come and go, all at once: each
// receiver gets every value in each sender's order or is told how many it missed, to the last.
TEST(Broadcast, ConcurrentSendersAndLaggingReceiversAccountForEveryValue) {
  constexpr int SENDERS = 4;
  constexpr int EACH = 2000;
  Broadcast<std::pair<int, int>> bus(16);
  std::vector<Broadcast<std::pair<int, int>>::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(bus.subscribe());

  std::atomic<bool> sending{true};
  std::jthread churn([&] {
    while (sending.load()) {
      auto passing = bus.subscribe();
      (void)passing.try_recv();
    }
  });
  std::vector<std::jthread> readers;
  std::vector<std::uint64_t> accounted(receivers.size(), 0);
  std::vector<char> in_order(receivers.size(), 1);  // not vector<bool>: each reader writes its own
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    readers.emplace_back([&, r] {
      std::vector<int> last(SENDERS, -1);
      for (;;) {
        auto item = receivers[r].recv_for(60'000);
        if (!item || std::holds_alternative<Broadcast<std::pair<int, int>>::Closed>(*item)) return;
        if (const auto* lag = std::get_if<Broadcast<std::pair<int, int>>::Lagged>(&*item)) {
          accounted[r] += lag->missed;
          continue;
        }
        const auto [sender, seq] = std::get<std::pair<int, int>>(*item);
        if (seq <= last[sender]) in_order[r] = 0;
        last[sender] = seq;
        ++accounted[r];
        if (r == 0 && seq % 64 == 0) std::this_thread::yield();  // one slow reader
      }
    });
  }
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < SENDERS; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < EACH; ++i) bus.send({s, i});
      });
    }
  }
  sending = false;
  churn.join();
  bus.close();
  readers.clear();
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    EXPECT_EQ(accounted[r], std::uint64_t{SENDERS} * EACH) << r;
    EXPECT_TRUE(in_order[r]) << r;
  }
  EXPECT_EQ(bus.receiver_count(), receivers.size());
}

TEST(Broadcast, RecvTimesOutOnTheProcessClock) {
  time::ManualClock clock;
  time::ScopedClock installed(clock);
  Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(rx.recv_for(5000).has_value());
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(done.load());
  clock.advance(5000);
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST(WakeSignal, KeepsExactlyOnePermit) {
  WakeSignal wake;
  EXPECT_FALSE(wake.try_take());
  wake.notify();
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.pending());
  EXPECT_TRUE(wake.wait_for(0));
  EXPECT_FALSE(wake.pending());
  EXPECT_FALSE(wake.wait_for(0));
}

TEST(WakeSignal, WakesAWaiterAndTimesOutOnTheClock) {
  time::ManualClock clock;
  time::ScopedClock installed(clock);
  WakeSignal wake;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = wake.wait_for(30'000) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  wake.notify();
  waiter.join();
  EXPECT_EQ(result.load(), 1);

  std::thread sleeper([&] { result = wake.wait_for(30'000) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30'000);
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(TaskSet, TasksStopPromptlyWhenAsked) {
  TaskSet tasks;
  WakeSignal never;
  std::atomic<int> running{0};
  std::atomic<int> stopped{0};
  for (int i = 0; i < 4; ++i) {
    tasks.spawn("task-" + std::to_string(i), [&](std::stop_token stop) {
      ++running;
      EXPECT_FALSE(never.wait(stop));  // would sleep for ever without the stop
      ++stopped;
    });
  }
  EXPECT_EQ(tasks.size(), 4u);
  while (running.load() < 4) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskSet, EndedTasksAreJoinedByTheNextSpawn) {
  TaskSet tasks;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) tasks.spawn("short", [&](std::stop_token) { ++done; });
  while (done.load() < 3) std::this_thread::sleep_for(1ms);
  // Each spawn joins whatever has ended by then; soon only the newest task is left.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    tasks.spawn("another", [](std::stop_token) {});
    std::this_thread::sleep_for(1ms);
  } while (tasks.size() > 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(tasks.size(), 1u);
}

TEST(Threads, NamesComeFromOurOwnRecord) {
  EXPECT_EQ(this_thread_name(), "main");
  std::string seen_plain = "unset";
  std::thread([&] { seen_plain = std::string(this_thread_name()); }).join();
  EXPECT_EQ(seen_plain, "");
  std::string seen_named;
  start_thread("kw-sync", [&](std::stop_token) { seen_named = std::string(this_thread_name()); }).join();
  EXPECT_EQ(seen_named, "kw-sync");
}

TEST(WorkerPool, ReusesIdleThreadsAndGrowsWhenAllAreBusy) {
  WorkerPool pool("worker", 60'000);
  std::latch first_done(1);
  pool.submit([&] { first_done.count_down(); });
  first_done.wait();
  while (pool.idle() != 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), 1u);

  // Eight jobs that all block until all eight run at once: only possible without a fixed limit.
  // The jobs share the latches they wait on: one may still be leaving its wait when the test ends.
  const auto all_running = std::make_shared<std::latch>(8);
  const auto release = std::make_shared<std::latch>(1);
  std::mutex names_mu;
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    pool.submit([&names_mu, &names, all_running, release] {
      {
        std::lock_guard lock(names_mu);
        names.insert(std::string(this_thread_name()));
      }
      all_running->count_down();
      release->wait();
    });
  }
  all_running->wait();
  EXPECT_EQ(pool.threads(), 8u);  // the idle one was reused, seven were started
  EXPECT_EQ(names, (std::set<std::string>{"worker"}));
  release->count_down();
}

// A pool whose last owner goes away inside one of its own jobs (as the engine does when the
// shell's `mail` job holds the last reference): the destructor runs on that job's thread and must
// not wait for it. A hang would stop the child: its deadline ends it and the test fails.
TEST(WorkerPool, APoolReleasedByItsOwnJobDoesNotWaitForThatJob) {
  EXPECT_TRUE(test::run_in_child(
      [] {
        struct Notify {
          std::promise<void>* destroyed;
          ~Notify() { destroyed->set_value(); }
        };
        struct Owner {
          explicit Owner(std::promise<void>* destroyed) : notify{destroyed} {}
          Notify notify;  // destroyed after `pool`, so it tells when the pool's destructor returned
          WorkerPool pool{"owned", 60'000};
        };
        for (const int others : {0, 2}) {
          std::promise<void> destroyed;
          std::latch others_running(others);
          std::latch release_others(1);
          auto owner = std::make_shared<Owner>(&destroyed);
          for (int i = 0; i < others; ++i) {
            owner->pool.submit([&] {
              others_running.count_down();
              release_others.wait();
            });
          }
          others_running.wait();
          owner->pool.submit([owner = std::move(owner)]() mutable { owner.reset(); });
          // The destructor still waits for the other running jobs, and only for them.
          auto done = destroyed.get_future();
          if (others > 0) {
            EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
            release_others.count_down();
          }
          done.wait();
        }
      },
      std::chrono::seconds(20)));
}

// A job that throws ends neither the process nor its thread: the exception's type is logged,
// never its text, and the same thread takes the next job.
TEST(WorkerPool, AnEscapedExceptionIsLoggedByTypeAndTheThreadGoesOn) {
  EXPECT_TRUE(test::run_in_child([] {
    test::CapturedLog log;
    WorkerPool pool("guarded", 60'000);
    // Each job says which thread runs it; the next is handed over once that thread is idle again.
    const auto run = [&](std::function<void()> then) {
      std::promise<std::thread::id> ran;
      pool.submit([&ran, then = std::move(then)] {
        ran.set_value(std::this_thread::get_id());
        then();
      });
      const auto id = ran.get_future().get();
      EXPECT_TRUE(test::eventually([&] { return pool.idle() == 1; }));
      return id;
    };
    const auto first = run([] { throw std::runtime_error("secret-in-the-text"); });
    EXPECT_EQ(run([] { throw 42; }), first);
    EXPECT_EQ(run([] {}), first);
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_TRUE(log.contains("exception=int"));
    EXPECT_TRUE(log.contains("ended by an exception door=worker_pool where=guarded exception=std::runtime_error"));
    EXPECT_FALSE(log.contains("secret-in-the-text"));
  }));
}

}  // namespace
}  // namespace kw::rt
