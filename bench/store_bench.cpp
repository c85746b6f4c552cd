// The store: writing service rows into a large mailbox, and opening it.
//
//   store_bench [--store_sizes=100000,1000000] [benchmark flags]
//
// --store_sizes chooses the sizes of the pre-filled stores (default 100000; a 1,000,000-message
// store takes a while to fill, so it runs only when asked for). Each apply benchmark reports
// rows/s and `vs_plain`: its time per row divided by the time per row of plain INSERTs of the
// same rows into the same tables in one transaction, measured in the same iterations. The open
// benchmark reports `vs_raw` against a bare open, key and first read of the same file. The
// batches of 500 run again on a store without the list views' indexes and their count and
// conversation triggers ("no_view_upkeep"), and the end of the run prints what that upkeep adds
// per row; with two sizes, it prints how much slower per row the larger store is.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "bench_rows.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace {

using namespace kw;
using store::Store;
using Clock = std::chrono::steady_clock;

const std::string KEY(64, 'b');

using bench::check;
using bench::words;

store::MessageRow make_row(const std::string& id, std::uint64_t n, const std::string& thread) {
  store::MessageRow r;
  r.id = id;
  r.folder = n % 5 == 0 ? "sent" : "inbox";
  r.from = fmt::format("sender{}@example.org", n % 997);
  r.from_name = fmt::format("Sender {}", n % 997);
  r.to = "me@example.org";
  r.subject = words(n, 6);
  r.snippet = words(n + 7, 16);
  r.unread = n % 3 == 0;
  r.received_at = time::UtcInstant{1'700'000'000 + static_cast<std::int64_t>(n), 0};
  r.thread_id = thread;
  r.thread_count = 2;
  r.thread_has_me = n % 2 == 0;
  return r;
}

void plain_insert(Store& store, const std::vector<store::MessageRow>& rows) { bench::plain_insert(store, "acc", rows); }

// Removes the rows a benchmark added (ids and threads starting with "new-").
void remove_new_rows(Store& store) {
  auto db = store.db();
  auto tx = db.begin();
  if (!tx) check(fail(tx.error()));
  check(
      db.run("DELETE FROM messages_fts WHERE rowid IN "
             "(SELECT fts_rowid FROM messages WHERE id BETWEEN 'new-' AND 'new-~')"));
  check(db.run("DELETE FROM messages WHERE id BETWEEN 'new-' AND 'new-~'"));
  check(db.run("DELETE FROM thread_facts WHERE account_id = 'acc' AND thread_id BETWEEN 'new-' AND 'new-~'"));
  check(tx->commit());
}

struct BenchStore {
  test::TempDir dir;
  std::optional<Store> store;
  std::int64_t size = 0;
};

// What the list views and the search add to every write of messages: their indexes, and the
// triggers that keep the view counts and the conversations' sizes. A store without them shows
// what a write costs on the tables alone.
void drop_view_upkeep(Store& store) {
  auto db = store.db();
  for (const char* drop :
       {"DROP TRIGGER message_counts_insert", "DROP TRIGGER message_counts_delete",
        "DROP TRIGGER message_counts_update", "DROP TABLE message_counts", "DROP TRIGGER thread_counts_insert",
        "DROP TRIGGER thread_counts_delete", "DROP TRIGGER thread_counts_update", "DROP TABLE thread_counts",
        "DROP INDEX idx_messages_label", "DROP INDEX idx_messages_unread", "DROP INDEX idx_messages_starred",
        "DROP INDEX idx_messages_snoozed", "DROP INDEX idx_messages_resurfaced", "DROP INDEX idx_messages_scheduled",
        "DROP INDEX idx_messages_thread_sent", "DROP INDEX idx_messages_fts_link",
        "DROP INDEX idx_thread_facts_summary"}) {
    check(db.exec(drop));
  }
}

// One pre-filled store per size (and with or without the list views' upkeep), built once per
// run: rows "s<n>", four to a thread.
BenchStore& bench_store(std::int64_t size, bool views = true) {
  static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<BenchStore>> stores;
  auto& slot = stores[{size, views}];
  if (slot) return *slot;
  slot = std::make_unique<BenchStore>();
  slot->size = size;
  auto opened = Store::open(slot->dir.path(), KEY);
  if (!opened) check(fail(opened.error()));
  slot->store.emplace(std::move(*opened));
  if (!views) drop_view_upkeep(*slot->store);
  const auto started = Clock::now();
  check(slot->store->db().run("INSERT INTO accounts (id, address, added_at) VALUES ('acc', 'me@example.org', 0)"));
  constexpr std::int64_t CHUNK = 100'000;
  for (std::int64_t from = 0; from < size; from += CHUNK) {
    std::vector<store::MessageRow> rows;
    for (std::int64_t n = from; n < std::min(size, from + CHUNK); ++n) {
      rows.push_back(make_row(fmt::format("s{}", n), static_cast<std::uint64_t>(n), fmt::format("t{}", n / 4)));
      rows.back().thread_count = 4;
      if (n % 4 != 0) rows.back().thread_count.reset();  // one facts row per thread
    }
    // One transaction per 100,000 rows: fast, and the rows in memory stay few.
    plain_insert(*slot->store, rows);
  }
  // Fold the filling's WAL into the file now, so no benchmark pays for it.
  check(slot->store->db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::fprintf(stderr, "filled a store of %lld messages in %.1f s\n", static_cast<long long>(size),
               std::chrono::duration<double>(Clock::now() - started).count());
  return *slot;
}

// Seconds per row of each apply benchmark, for the comparison across sizes at the end.
std::map<std::string, std::map<std::int64_t, double>>& per_row_seconds() {
  static std::map<std::string, std::map<std::int64_t, double>> table;
  return table;
}

// The same, with and without the list views' upkeep.
std::map<std::string, std::map<bool, double>>& per_row_upkeep() {
  static std::map<std::string, std::map<bool, double>> table;
  return table;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes batches of rows into the filled store: rows new to it (new messages in new threads, as a
// first sync or a page of new mail brings), or rows it holds with a changed subject (a folder
// pass over known mail). The baseline inserts rows of the same shape, new to the store, as plain
// INSERTs; every row added is removed again outside the measured time.
void BM_apply(benchmark::State& state, std::int64_t size, std::int64_t batch, bool existing, bool views) {
  auto& bs = bench_store(size, views);
  Store& store = *bs.store;
  static std::uint64_t round = 0;
  double apply_s = 0, plain_s = 0;
  for (auto _ : state) {
    ++round;
    std::vector<store::MessageRow> rows, plain_rows;
    const auto start = (round * 7919 * static_cast<std::uint64_t>(batch)) % static_cast<std::uint64_t>(size - batch);
    for (auto n = start; n < start + static_cast<std::uint64_t>(batch); ++n) {
      const auto fresh_id = fmt::format("new-{}-{}", round, n);
      plain_rows.push_back(make_row(fresh_id, n, "new-t" + fresh_id));
      rows.push_back(existing ? make_row(fmt::format("s{}", n), n + round, fmt::format("t{}", n / 4))
                              : plain_rows.back());
    }
    const auto t0 = Clock::now();
    auto fresh = store::apply_message_rows(store, "acc", rows);
    const auto t1 = Clock::now();
    if (!fresh || fresh->size() != (existing ? 0 : rows.size())) state.SkipWithError("apply failed");
    remove_new_rows(store);
    const auto t2 = Clock::now();
    plain_insert(store, plain_rows);
    const auto t3 = Clock::now();
    remove_new_rows(store);
    state.SetIterationTime(seconds(t1 - t0));
    apply_s += seconds(t1 - t0);
    plain_s += seconds(t3 - t2);
  }
  const double rows_done = static_cast<double>(state.iterations() * batch);
  state.counters["rows/s"] = rows_done / apply_s;
  state.counters["ms/batch"] = 1000 * apply_s / static_cast<double>(state.iterations());
  state.counters["vs_plain"] = apply_s / plain_s;
  if (views) {
    per_row_seconds()[fmt::format("apply_{}/{}", existing ? "existing" : "new", batch)][size] = apply_s / rows_done;
  }
  per_row_upkeep()[fmt::format("apply_{}/{}/store:{}", existing ? "existing" : "new", batch, size)][views] =
      apply_s / rows_done;
}

// Opening the filled store, against a bare open, key and first read of the same file. The
// benchmark's own connection stays open meanwhile; a second connection reads the same pages.
void BM_open(benchmark::State& state, std::int64_t size) {
  auto& bs = bench_store(size);
  const auto path = bs.dir.path() / "mail.db";
  double open_s = 0, raw_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto opened = Store::open(bs.dir.path(), KEY);
    const auto t1 = Clock::now();
    if (!opened) state.SkipWithError("open failed");
    opened = fail(ApiError::storage("closed"));

    const auto t2 = Clock::now();
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const std::string key = "x'" + KEY + "'";
    sqlite3_key_v2(raw, "main", key.data(), static_cast<int>(key.size()));
    sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close_v2(raw);
    const auto t3 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0));
    open_s += seconds(t1 - t0);
    raw_s += seconds(t3 - t2);
  }
  state.counters["ms"] = 1000 * open_s / static_cast<double>(state.iterations());
  state.counters["vs_raw"] = open_s / raw_s;
}

std::vector<std::int64_t> take_sizes(int& argc, char** argv) {
  std::vector<std::int64_t> sizes;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--store_sizes=")) {
      std::string list(arg.substr(std::strlen("--store_sizes=")));
      for (std::size_t pos = 0; pos <= list.size();) {
        const auto comma = std::min(list.find(',', pos), list.size());
        if (comma > pos) sizes.push_back(std::stoll(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (sizes.empty()) sizes.push_back(100'000);
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = take_sizes(argc, argv);
  for (const auto size : sizes) {
    for (const std::int64_t batch : {50, 500}) {
      for (const bool existing : {false, true}) {
        const auto name = fmt::format("apply_{}/{}/store:{}", existing ? "existing" : "new", batch, size);
        benchmark::RegisterBenchmark(name.c_str(), BM_apply, size, batch, existing, true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        if (batch == 500) {
          benchmark::RegisterBenchmark((name + "/no_view_upkeep").c_str(), BM_apply, size, batch, existing, false)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
    benchmark::RegisterBenchmark(fmt::format("open/store:{}", size).c_str(), BM_open, size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const auto& [name, by_upkeep] : per_row_upkeep()) {
    if (by_upkeep.size() < 2) continue;
    std::printf("%s: per row with the list views' upkeep / without = %.2f\n", name.c_str(),
                by_upkeep.at(true) / by_upkeep.at(false));
  }
  for (const auto& [name, by_size] : per_row_seconds()) {
    if (by_size.size() < 2) continue;
    const auto& [small_size, small] = *by_size.begin();
    for (const auto& [size, per_row] : by_size) {
      if (size == small_size) continue;
      std::printf("%s: per row at %lld messages / at %lld messages = %.2f\n", name.c_str(),
                  static_cast<long long>(size), static_cast<long long>(small_size), per_row / small);
    }
  }
  return 0;
}
