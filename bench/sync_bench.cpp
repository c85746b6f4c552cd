// Sync: folder passes and change-feed pages from the loopback fake into a 100,000-message store.
//
//   sync_bench [benchmark flags]
//
// One signed-in account whose store already holds 100,000 older messages; the fake serves its
// mailbox. Each iteration gives the fake new mail, then runs the sync operation end to end (the
// requests over loopback, reading the answers, the store writes, the position writes, the prune
// query, the announcement, the events); the rows it wrote are taken out again and the same rows
// are written with `store::apply_message_rows` alone, in the same iteration. The operation runs
// twice on the same mail (its first run reported apart as `ms/first`), so that the run compared
// with the store finds SQLite's page cache as warm as the store-alone write after it does: the
// first writes of new rows to random places of a large store pay for reading those pages.
//
//   folder_pass  an inbox pass that finds 50 new rows: two pages (50 new, 50 known).
//   feed_page    an account sync that follows the feed from its cursor: one page of 200 changes.
//
// Counters: `rows/s` end to end; `x_store`, end-to-end time per row over the store's time per row
// (target: at most 2). For the feed also `moveapply_vs_plain`, the speed of the feed's write
// (moving the rows to the account, then `apply_message_rows`) over the speed of plain SQLite
// INSERTs of the same rows into the same tables (target: at least 0.3).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "bench_rows.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t STORE_SIZE = 100'000;
constexpr const char* ACCOUNT = "mb1";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct World {
  test::FakeService fake;
  test::FakeMailboxes boxes{fake};
  test::FakeMail mail{fake, boxes};
  std::unique_ptr<test::EngineFixture> fx;
  std::int64_t next_at = 0;  // receivedAt of the next delivery: always the newest
  std::uint64_t delivered = 0;

  Engine& engine() { return fx->engine(); }
  store::Store& store() { return engine().store(); }

  // New mail on the fake, each message in a conversation of its own; their rows as the service
  // sends them.
  std::vector<sync::MessageRow> deliver(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      const auto n = ++delivered;
      test::FakeMessage m;
      m.from = fmt::format("sender{}@example.org", n % 997);
      m.from_name = fmt::format("Sender {}", n % 997);
      m.to = "ann@example.org";
      m.subject = bench::words(n, 6);
      m.body = bench::words(n + 7, 40);
      m.unread = n % 3 == 0;
      m.received_at = ++next_at;
      m.thread_id = fmt::format("bt-{}", n);
      ids.push_back(mail.deliver(ACCOUNT, std::move(m)));
    }
    std::vector<sync::MessageRow> rows;
    for (const auto& id : ids) rows.push_back(row_of(id));
    return rows;
  }
  sync::MessageRow row_of(const std::string& id) {
    auto row = api::MessageRow::deserialize(mail.row_json(ACCOUNT, *mail.message(ACCOUNT, id)));
    if (!row) bench::check(fail(ApiError::data(row.error())));
    return *row;
  }

  // Takes rows out of the store again (messages, full-text rows, thread facts).
  void remove(const std::vector<sync::MessageRow>& rows) {
    auto db = store().db();
    auto tx = db.begin();
    if (!tx) bench::check(fail(tx.error()));
    for (const auto& r : rows) {
      bench::check(
          db.run("DELETE FROM messages_fts WHERE rowid = (SELECT fts_rowid FROM messages WHERE id = ?1)", r.id));
      bench::check(db.run("DELETE FROM messages WHERE id = ?1", r.id));
      if (r.thread_id) bench::check(db.run("DELETE FROM thread_facts WHERE thread_id = ?1", *r.thread_id));
    }
    bench::check(tx->commit());
  }

  // Keeps the fake's mailbox at the newest `keep` messages (the store keeps what it has): the
  // fake counts its listings message by message, which a mailbox grown by every iteration
  // would make the larger part of a request.
  void trim(std::size_t keep) {
    const auto all = mail.messages(ACCOUNT);
    for (std::size_t i = keep; i < all.size(); ++i) mail.remove(ACCOUNT, all[i].id);
  }

  // Folds the WAL into the file, outside the measured time: otherwise whichever measured write
  // crosses SQLite's automatic checkpoint pays for everything written before it.
  void checkpoint() { bench::check(store().db().exec("PRAGMA wal_checkpoint(PASSIVE)")); }

  void apply(const std::vector<sync::MessageRow>& rows) {
    if (!store::apply_message_rows(store(), ACCOUNT, rows)) bench::check(fail(ApiError::storage("apply failed")));
  }
};

// The account signed in, its store filled with older mail, its inbox seeded and its feed followed.
World& world() {
  static World* w = [] {
    auto* made = new World();
    auth::after_sign_in_steps() = {};
    made->boxes.add({.id = ACCOUNT, .address = "ann@example.org", .password = "pw", .display_name = "", .color = ""});
    made->fx = std::make_unique<test::EngineFixture>(made->fake.url("/v1"));
    if (!auth::sign_in(made->engine(), "ann@example.org", "pw", false)) {
      bench::check(fail(ApiError::new_("bench", "sign-in failed")));
    }
    const auto started = Clock::now();
    constexpr std::int64_t CHUNK = 20'000;
    for (std::int64_t from = 0; from < STORE_SIZE; from += CHUNK) {
      std::vector<sync::MessageRow> rows;
      for (std::int64_t n = from; n < from + CHUNK; ++n) {
        sync::MessageRow r;
        r.id = fmt::format("s{}", n);
        r.folder = n % 5 == 0 ? "inbox" : (n % 5 == 1 ? "sent" : "archive");
        r.from = fmt::format("sender{}@example.org", n % 997);
        r.from_name = fmt::format("Sender {}", n % 997);
        r.to = "ann@example.org";
        r.subject = bench::words(static_cast<std::uint64_t>(n), 6);
        r.snippet = bench::words(static_cast<std::uint64_t>(n) + 7, 16);
        r.unread = n % 7 == 0;
        r.received_at = time::UtcInstant{1'600'000'000 + n, 0};  // all older than the fake's mail
        r.thread_id = fmt::format("t{}", n / 4);
        if (n % 4 == 0) r.thread_count = 4;
        rows.push_back(std::move(r));
      }
      bench::plain_insert(made->store(), ACCOUNT, rows);
    }
    {
      auto db = made->store().db();
      bench::check(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      bench::check(db.run("UPDATE accounts SET inbox_seeded = 1"));
      bench::check(db.run("INSERT INTO feed_state (account_id, cursor) VALUES (?1, ?2)", ACCOUNT,
                          made->mail.feed_cursor(ACCOUNT)));
    }
    made->next_at = time::now_ms() - 86'400'000;
    made->deliver(100);
    if (!sync::sync_folder(made->engine(), ACCOUNT, "inbox")) bench::check(fail(ApiError::new_("bench", "pass")));
    if (!sync::sync_account(made->engine(), ACCOUNT)) bench::check(fail(ApiError::new_("bench", "feed")));
    std::fprintf(stderr, "filled a store of %lld messages in %.1f s\n", static_cast<long long>(STORE_SIZE),
                 seconds(Clock::now() - started));
    return made;
  }();
  return *w;
}

// Each operation runs twice on the same mail: the first run (its time reported apart, as `first`)
// leaves the pages it touches in SQLite's cache, as the store-alone write after it finds them;
// the second run, on the same rows made new again, is the one compared with the store.
void BM_folder_pass(benchmark::State& state) {
  World& w = world();
  double pass_s = 0, first_s = 0, store_s = 0;
  std::int64_t rows_done = 0;
  for (auto _ : state) {
    const auto fresh = w.deliver(50);
    std::vector<sync::MessageRow> known;
    for (const auto& m : w.mail.messages(ACCOUNT, "inbox")) {
      if (known.size() == 50 + fresh.size()) break;
      known.push_back(w.row_of(m.id));
    }
    known.erase(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(fresh.size()));

    w.checkpoint();
    const auto t0 = Clock::now();
    auto first = sync::sync_folder(w.engine(), ACCOUNT, "inbox");
    const auto t1 = Clock::now();
    w.remove(fresh);
    w.checkpoint();
    const auto t2 = Clock::now();
    auto passed = sync::sync_folder(w.engine(), ACCOUNT, "inbox");
    const auto t3 = Clock::now();
    if (!first || !passed) state.SkipWithError("pass failed");
    w.remove(fresh);
    w.checkpoint();
    const auto t4 = Clock::now();
    w.apply(fresh);
    w.apply(known);
    const auto t5 = Clock::now();

    state.SetIterationTime(seconds(t3 - t2));
    first_s += seconds(t1 - t0);
    pass_s += seconds(t3 - t2);
    store_s += seconds(t5 - t4);
    rows_done += static_cast<std::int64_t>(fresh.size() + known.size());
    w.trim(200);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rows/s"] = static_cast<double>(rows_done) / pass_s;
  state.counters["ms/pass"] = 1000 * pass_s / n;
  state.counters["ms/first"] = 1000 * first_s / n;
  state.counters["ms/store"] = 1000 * store_s / n;
  state.counters["x_store"] = pass_s / store_s;
}

void BM_feed_page(benchmark::State& state) {
  World& w = world();
  // The pass benchmark's mail moved the fake's feed on: follow it from the newest cursor.
  auto follow_from = [&](const std::string& cursor) {
    auto db = w.store().db();
    bench::check(db.run("UPDATE feed_state SET cursor = ?2 WHERE account_id = ?1", ACCOUNT, cursor));
  };
  follow_from(w.mail.feed_cursor(ACCOUNT));
  double feed_s = 0, first_s = 0, store_s = 0, move_apply_s = 0, plain_s = 0;
  std::int64_t rows_done = 0;
  for (auto _ : state) {
    const std::string cursor = w.mail.feed_cursor(ACCOUNT);
    const auto rows = w.deliver(static_cast<int>(sync::FEED_PAGE_SIZE));

    w.checkpoint();
    const auto t0 = Clock::now();
    auto first = sync::sync_account(w.engine(), ACCOUNT);
    const auto t1 = Clock::now();
    w.remove(rows);
    follow_from(cursor);
    w.checkpoint();
    const auto t2 = Clock::now();
    auto synced = sync::sync_account(w.engine(), ACCOUNT);
    const auto t3 = Clock::now();
    if (!first || !synced) state.SkipWithError("feed failed");
    w.remove(rows);

    w.checkpoint();
    const auto t4 = Clock::now();
    w.apply(rows);
    const auto t5 = Clock::now();
    w.remove(rows);

    w.checkpoint();
    const auto t6 = Clock::now();
    if (!store::move_rows_to_account(w.store(), ACCOUNT, rows)) state.SkipWithError("move failed");
    w.apply(rows);
    const auto t7 = Clock::now();
    w.remove(rows);

    w.checkpoint();
    const auto t8 = Clock::now();
    bench::plain_insert(w.store(), ACCOUNT, rows);
    const auto t9 = Clock::now();

    state.SetIterationTime(seconds(t3 - t2));
    first_s += seconds(t1 - t0);
    feed_s += seconds(t3 - t2);
    store_s += seconds(t5 - t4);
    move_apply_s += seconds(t7 - t6);
    plain_s += seconds(t9 - t8);
    rows_done += static_cast<std::int64_t>(rows.size());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rows/s"] = static_cast<double>(rows_done) / feed_s;
  state.counters["ms/page"] = 1000 * feed_s / n;
  state.counters["ms/first"] = 1000 * first_s / n;
  state.counters["ms/store"] = 1000 * store_s / n;
  state.counters["x_store"] = feed_s / store_s;
  state.counters["moveapply_vs_plain"] = plain_s / move_apply_s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("folder_pass/store:100000", BM_folder_pass)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("feed_page/store:100000", BM_feed_page)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
