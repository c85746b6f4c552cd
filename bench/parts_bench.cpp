// Inline images through the "kw-part" door: 50 cached 100 KB parts of one message served in
// parallel through `reading::fetch_message_part` on a store whose account holds 100,000 inbox
// messages, against reading the same 50 files in parallel in the same run. Each request checks
// only the message's account and its state, so the mailbox's size must not weigh on it.
//
// Counters: `x_files` is the door's time over the plain reads' (target: 2 or less); `serve_ms`
// and `files_ms` per batch of 50. The time Google Benchmark reports covers both batches.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_rows.hpp"
#include "engine_fixture.hpp"
#include "reading/reading_part_door.hpp"
#include "store/store.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

constexpr int MESSAGES = 100'000;
constexpr int PARTS = 50;
constexpr std::size_t PART_BYTES = 100 * 1024;

struct Mailbox {
  test::EngineFixture fx;
  std::string message_id = "msg-0";
  std::vector<std::filesystem::path> files;
};

Mailbox& mailbox() {
  static Mailbox* box = [] {
    auto* b = new Mailbox();
    auto& store = b->fx.engine().store();
    bench::check(store.db().run("INSERT INTO accounts (id, address, added_at) VALUES ('acc', 'me@example.org', 0)"));
    std::vector<store::MessageRow> rows;
    for (int n = 0; n < MESSAGES; ++n) {
      store::MessageRow r;
      r.id = fmt::format("msg-{}", n);
      r.folder = "inbox";
      r.from = fmt::format("sender{}@example.org", n % 997);
      r.from_name = fmt::format("Sender {}", n % 997);
      r.to = "me@example.org";
      r.subject = bench::words(n, 6);
      r.snippet = bench::words(n + 7, 12);
      r.unread = n % 3 == 0;
      r.received_at = time::UtcInstant{1'700'000'000 + n, 0};
      rows.push_back(std::move(r));
    }
    bench::plain_insert(store, "acc", rows);
    const auto dir = b->fx.data_dir() / "files-cache" / "acc" / b->message_id;
    std::filesystem::create_directories(dir);
    auto db = store.db();
    for (int i = 0; i < PARTS; ++i) {
      const auto file = dir / fmt::format("image-{}.png", i);
      std::ofstream(file, std::ios::binary) << std::string(PART_BYTES, static_cast<char>('a' + i % 26));
      bench::check(
          db.run("INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes, cached_path) "
                 "VALUES (?1, ?2, ?3, 'image/png', ?4, ?5)",
                 b->message_id, fmt::format("p{}", i), file.filename().string(), static_cast<std::int64_t>(PART_BYTES),
                 file.string()));
      b->files.push_back(file);
    }
    return b;
  }();
  return *box;
}

// Runs `PARTS` jobs at once on the engine's worker pool, as the part scheme does, and waits.
void in_parallel(Engine& engine, const std::function<void(int)>& job) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (int i = 0; i < PARTS; ++i) {
    engine.workers().submit([&, i] {
      job(i);
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done == PARTS; });
}

void BM_ServeCachedInlineImages(benchmark::State& state) {
  Mailbox& b = mailbox();
  Engine& engine = b.fx.engine();
  auto serve = [&] {
    in_parallel(engine, [&](int i) {
      auto part = reading::fetch_message_part(engine, b.message_id, fmt::format("p{}", i));
      if (!part || part->bytes.size() != PART_BYTES) std::abort();
      benchmark::DoNotOptimize(part);
    });
  };
  auto files = [&] {
    in_parallel(engine, [&](int i) {
      std::ifstream in(b.files[i], std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (bytes.size() != PART_BYTES) std::abort();
      benchmark::DoNotOptimize(bytes);
    });
  };
  // Each iteration times one batch of each, one after the other, so a noisy moment of the machine
  // weighs on both alike.
  double serve_s = 0, files_s = 0;
  std::int64_t batches = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    serve();
    const auto served = Clock::now();
    files();
    serve_s += std::chrono::duration<double>(served - start).count();
    files_s += std::chrono::duration<double>(Clock::now() - served).count();
    ++batches;
  }
  state.counters["x_files"] = serve_s / files_s;
  state.counters["serve_ms"] = serve_s * 1e3 / static_cast<double>(batches);
  state.counters["files_ms"] = files_s * 1e3 / static_cast<double>(batches);
}
BENCHMARK(BM_ServeCachedInlineImages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
