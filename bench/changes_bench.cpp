// The pending-changes queue with 100,000 waiting rows.
//
//   changes_bench [benchmark flags]
//
// One signed-in account whose queue holds 100,000 rows not yet due (a flags row for each of
// 100,000 stored messages, due at spread times). Each iteration measures, on the same store:
//
//   queue_head    the worker's look at its queue (`changes::next_op`: the earliest row by
//                 (next_at, id) that no earlier-queued row of its message, conversation or (for
//                 an emptying of the trash) account waits before), in turns with the bare
//                 earliest row by (next_at, id) through the index, which is what the look cost
//                 before it kept each message's changes in order, and with the ordered look as
//                 it was written first (the paused rows' list read in each row's look, given
//                 empty). Apart, before them, the same head with the table scanned (NOT
//                 INDEXED), which is what the queue costs without its index.
//   flag_change   marking one message starred and back (`changes::set_flags`, which looks up
//                 the message's queued rows and merges into its row), against the lookup of a
//                 message's rows by message_id with the table scanned.
//
// Counters: `us/op` for the operation; `us/scan` for the scanned statement; `x_scan`, the
// scanned statement's time over the operation's (the index's gain; target: at least 100 for the
// queue head); for the queue head also `us/unordered` and `x_unordered`, the operation's time
// over the bare head's (the cost of the order; target: within noise of 1), and `us/with_list`
// and `x_with_list`, the first ordered look's time over the bare head's.
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "bench_rows.hpp"
#include "changes/changes.hpp"
#include "changes/changes_internal.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "store/store.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t QUEUE_SIZE = 100'000;
constexpr const char* ACCOUNT = "mb1";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct World {
  test::FakeService fake;
  test::FakeMailboxes boxes{fake};
  test::FakeMail mail{fake, boxes};
  std::unique_ptr<test::EngineFixture> fx;

  Engine& engine() { return fx->engine(); }

  World() {
    auth::after_sign_in_steps() = {};
    boxes.add({.id = ACCOUNT, .address = "ann@example.org", .password = "pw", .display_name = "Ann", .color = ""});
    fx = std::make_unique<test::EngineFixture>(fake.url("/v1"));
    if (auto signed_in = auth::sign_in(engine(), "ann@example.org", "pw", false); !signed_in) {
      bench::check(fail(signed_in.error()));
    }
    const std::int64_t now = time::now_ms();
    auto db = engine().db();
    auto tx = db.begin();
    if (!tx) bench::check(fail(tx.error()));
    for (std::int64_t i = 0; i < QUEUE_SIZE; ++i) {
      const std::string id = fmt::format("q{}", i);
      bench::check(db.run("INSERT INTO messages (id, account_id, folder, received_at) VALUES (?1, ?2, 'inbox', ?3)", id,
                          ACCOUNT, now - i));
      // Due from one hour ahead on, in an order unlike the insert order.
      bench::check(
          db.run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, next_at, created_at) "
                 "VALUES (?1, ?2, 'flags', ?3, ?4, ?5, ?6)",
                 ACCOUNT, id,
                 changes::FlagOp{.starred = true, .prev_unread = false, .prev_starred = false, .prev_folder = "inbox"}
                     .serialize(),
                 fmt::format("key-{}", i), now + 3'600'000 + (i * 7919) % QUEUE_SIZE, now));
    }
    bench::check(tx->commit());
  }
};

World& world() {
  static World w;
  return w;
}

// The look at the queue's head before its statement left the paused rows' list out when there
// are none: the same statement with that list, given empty (the worker's form with paused rows).
std::string head_with_paused_list() {
  return fmt::format(
      "SELECT p.id, p.next_at FROM pending_ops p WHERE 1 AND p.id NOT IN (SELECT value FROM json_each(?1)) "
      "AND NOT EXISTS (SELECT 1 FROM pending_ops q WHERE ({}) = ({}) AND q.id < p.id "
      "AND q.id NOT IN (SELECT value FROM json_each(?1))) "
      "AND (p.kind <> 'empty_trash' OR NOT EXISTS (SELECT 1 FROM pending_ops q WHERE q.account_id = p.account_id "
      "AND q.id < p.id AND q.kind IN ('flags', 'snooze', 'delete', 'conv') "
      "AND q.id NOT IN (SELECT value FROM json_each(?1)))) "
      "ORDER BY p.next_at, p.id LIMIT 1",
      store::pending_order_key("q."), store::pending_order_key("p."));
}

void BM_queue_head(benchmark::State& state) {
  World& w = world();
  const std::string with_list = head_with_paused_list();
  auto check = [&](Result<std::int64_t> id, const std::optional<changes::QueueHead>& head) {
    if (!id || !head || !head->id || *id != *head->id) state.SkipWithError("queue heads differ");
  };
  // The scanned statement reads the whole table, which leaves the caches cold for whatever
  // follows it: it is timed apart, before the looks that are compared.
  const auto head0 = changes::next_op(w.engine());
  double scan_s = 0;
  constexpr int SCANS = 5;
  for (int i = 0; i < SCANS; ++i) {
    const auto t0 = Clock::now();
    auto db = w.engine().db();
    check(db.integer("SELECT id FROM pending_ops NOT INDEXED WHERE kind NOT IN ('draft_push', 'draft_delete') "
                     "ORDER BY next_at, id LIMIT 1"),
          head0);
    scan_s += seconds(Clock::now() - t0);
  }
  scan_s /= SCANS;
  // The three looks run in turns, each first as often as the others.
  std::array<double, 3> total{};  // next_op, the bare head, the head with the paused list
  std::int64_t turn = 0;
  for (auto _ : state) {
    double op = 0;
    for (int k = 0; k < 3; ++k) {
      const auto which = static_cast<std::size_t>((turn + k) % 3);
      const auto t0 = Clock::now();
      if (which == 0) {
        auto head = changes::next_op(w.engine());
        op = seconds(Clock::now() - t0);
        check(head && head->id ? Result<std::int64_t>(*head->id) : Result<std::int64_t>(-1), head0);
      } else {
        auto db = w.engine().db();
        auto id = which == 1 ? db.integer(
                                   "SELECT id FROM pending_ops WHERE id NOT IN (SELECT value FROM "
                                   "json_each(?1)) ORDER BY next_at, id LIMIT 1",
                                   "[]")
                             : db.integer(with_list, "[]");
        check(id, head0);
      }
      total[which] += seconds(Clock::now() - t0);
    }
    ++turn;
    state.SetIterationTime(op);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["us/op"] = 1e6 * total[0] / n;
  state.counters["us/scan"] = 1e6 * scan_s;
  state.counters["x_scan"] = scan_s / (total[0] / n);
  state.counters["us/unordered"] = 1e6 * total[1] / n;
  state.counters["x_unordered"] = total[0] / total[1];
  state.counters["us/with_list"] = 1e6 * total[2] / n;
  state.counters["x_with_list"] = total[2] / total[1];
}

void BM_flag_change(benchmark::State& state) {
  World& w = world();
  double op_s = 0, scan_s = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::vector<std::string> ids{fmt::format("q{}", (n++ * 104'729) % QUEUE_SIZE)};
    const auto t0 = Clock::now();
    auto on = changes::set_flags(w.engine(), ids, {.starred = false});
    auto off = changes::set_flags(w.engine(), ids, {.starred = true});
    const auto t1 = Clock::now();
    if (!on || !off) state.SkipWithError("set_flags failed");
    {
      auto db = w.engine().db();
      auto rows = db.texts(
          "SELECT payload FROM pending_ops NOT INDEXED WHERE message_id = ?1 AND kind = 'flags' AND attempts = 0 "
          "ORDER BY id",
          ids[0]);
      if (!rows || rows->size() != 1) state.SkipWithError("the row did not stay one");
    }
    const auto t2 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0) / 2);
    op_s += seconds(t1 - t0) / 2;
    scan_s += seconds(t2 - t1);
  }
  const auto count = static_cast<double>(state.iterations());
  state.counters["us/op"] = 1e6 * op_s / count;
  state.counters["us/scan"] = 1e6 * scan_s / count;
  state.counters["x_scan"] = scan_s / op_s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("queue_head/queue:100000", BM_queue_head)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("flag_change/queue:100000", BM_flag_change)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
