// The files view's own cost.
//
// BM_files_list pages through 100,000 attachments of the loopback fake (500 pages of 200, a
// quarter of the rows with a file check, so a note is written for them) through `rpc::call`
// ("filesList": argument checks, the authenticated request, the strict page reader, the stored
// attachable flag, the page's JSON with its notes); its baseline, BM_files_list_baseline, sends
// the same 500 requests through ApiClient::send with the generic JSON parse alone. Target:
// x_baseline at most 2.
//
// BM_sweep runs the cache sweep (files::evict_cache, as at engine open) over 10,000 cached
// entries that all stay; its baseline lists the same tree, reads each meta.json and stats each
// payload. BM_cache_hit opens a fresh cached file (files::files_open: the account check, the
// entry lock, reading the entry, rewriting meta.json through a temporary name); its baseline does
// the read, the stat and the rewrite by hand. Target for both: x_baseline at most 2.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "files/files.hpp"
#include "kw_base/file_io.hpp"
#include "mail_api/client.hpp"
#include "mail_core/rpc.hpp"
#include "test_support.hpp"

namespace {

using namespace kw;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Messages times four attachments gives the rows listed: 25,000 * 4 = 100,000. With PAGE at 200
// that makes 500 requests per iteration on both sides of the comparison, so a change here or to
// PAGE moves the baseline and the measured case together.
constexpr int FILE_MESSAGES = 25'000;  // four attachments each
constexpr int PAGE = 200;
constexpr int SWEEP_ENTRIES = 10'000;
constexpr const char* ACCOUNT = "mb1";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ends the whole process, so a failed setup step or request cannot leave a timing or a ratio
// behind. It is also called inside the timed loops.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "files_bench: %s failed\n", what);
    std::exit(1);
  }
}

// `fake` has to stay the first member: `boxes` and `mail` are initialised from it, and `mail` from
// `boxes` as well. `fx` starts null, so engine() may be called once world() has made the fixture,
// not before.
struct World {
  test::FakeService fake;
  test::FakeMailboxes boxes{fake};
  test::FakeMail mail{fake, boxes};
  std::unique_ptr<test::EngineFixture> fx;
  std::string token;
  std::string cached_part;
  Engine& engine() { return fx->engine(); }
};

// Built on the first call and shared by the list and cache-hit cases. Each of them calls it before
// reading its start time, which keeps the 25,000 deliveries and the sign-in out of the
// measurements.
World& world() {
  static World* w = [] {
    auto* made = new World();
    // Has to come before the sign_in below, which would otherwise run with whatever steps are
    // registered.
    auth::after_sign_in_steps() = {};
    made->boxes.add({.id = ACCOUNT, .address = "ann@example.org", .password = "pw", .display_name = "", .color = ""});
    const std::int64_t now = time::now_ms();
    for (int n = 0; n < FILE_MESSAGES; ++n) {
      // Message n is n seconds older than message 0, so no two share a time. The sender repeats
      // after 997 messages.
      test::FakeMessage m{.from = fmt::format("sender{}@example.org", n % 997),
                          .from_name = fmt::format("Sender {}", n % 997),
                          .subject = fmt::format("Files {}", n),
                          .received_at = now - n * 1000};
      for (int k = 0; k < 4; ++k) {
        // The id is unique because k fills the end of the first group and n the last group, both
        // in hex: k = 3, n = 24,999 gives 00000003-0000-4000-8000-0000000061a7.
        m.attachments.push_back({.id = fmt::format("0000{:04x}-0000-4000-8000-{:012x}", k, n),
                                 .filename = fmt::format("file-{}-{}.pdf", n, k),
                                 .content_type = "application/pdf",
                                 .content = "x"});
      }
      // The first file of each message carries a file check that finds a program.
      m.detail["attachments"] = {{{"id", m.attachments[0].id},
                                  {"fileSafety",
                                   {{"kind", "file"},
                                    {"examined", true},
                                    {"detected", "exe"},
                                    {"extension", "pdf"},
                                    {"runnable", "windows_program"},
                                    {"typeMismatch", true}}}}};
      made->mail.deliver(ACCOUNT, std::move(m));
    }
    // The order from here on matters: the engine needs the fake's address, the token needs the
    // signed-in account, and files_open needs both the account and the delivered message.
    made->fx = std::make_unique<test::EngineFixture>(made->fake.url("/v1"));
    check(auth::sign_in(made->engine(), "ann@example.org", "pw", false).has_value(), "sign-in");
    auto token = auth::access_token(made->engine(), ACCOUNT);
    check(token.has_value(), "token");
    made->token = *token;
    // The same format as the ids above with k = 1 and n = 0, so this is the second attachment of
    // message 0, file-0-1.pdf, one without a file check. BM_cache_hit_baseline spells out that
    // file name and has to follow any change here.
    made->cached_part = fmt::format("0000{:04x}-0000-4000-8000-{:012x}", 1, 0);
    // Fills the cache entry that both cache-hit cases work on; its one download happens here,
    // before BM_cache_hit takes its count.
    check(files::files_open(made->engine(), ACCOUNT, made->cached_part, std::nullopt).has_value(), "first open");
    return made;
  }();
  return *w;
}

// Nanoseconds for one walk through all pages, left by the baseline for BM_files_list. It stays 0
// when a filter skips the baseline, and x_baseline is then left out.
double list_baseline_ns = 0;

void BM_files_list_baseline(benchmark::State& state) {
  World& w = world();
  auto client = api::ApiClient::create(w.fake.url("/v1")).value();
  std::int64_t rows = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    // Starts empty in each iteration, so the first request carries no cursor and the walk begins
    // at the first page again.
    std::optional<std::string> cursor;
    for (;;) {
      auto req = client->request(api::Method::Get, "/mailbox/files", w.token);
      api::QueryWriter query;
      if (cursor) query.add("cursor", *cursor);
      query.add("limit", std::uint64_t{PAGE});
      req.query(query);
      auto page = client->send(std::move(req));
      check(page.has_value(), "baseline page");
      rows += static_cast<std::int64_t>((*page)["data"].size());
      // Refers into `page`, which ends with this pass of the loop, so the text is copied into
      // `cursor` for the next request. A cursor that is not a string marks the last page.
      const auto& next = (*page)["page"]["cursor"];
      if (!next.is_string()) break;
      cursor = next.get<std::string>();
    }
  }
  list_baseline_ns = seconds(Clock::now() - started) * 1e9 / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_files_list_baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_files_list(benchmark::State& state) {
  World& w = world();
  std::int64_t rows = 0;
  std::int64_t notes = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    // Null asks for the first page; afterwards the value returned by each page is handed back
    // unchanged.
    Json cursor = nullptr;
    for (;;) {
      auto page =
          rpc::call(w.engine(), "filesList",
                    Json{{"accountId", ACCOUNT}, {"cursor", cursor}, {"limit", static_cast<std::uint32_t>(PAGE)}});
      check(page.has_value(), "filesList page");
      // One file in four carries a check, so about 25,000 notes per iteration are expected. A
      // lower counter means the notes were not written and the ratio compares less work.
      for (const auto& row : (*page)["data"]) notes += row.contains("file") ? 1 : 0;
      rows += static_cast<std::int64_t>((*page)["data"].size());
      cursor = (*page)["page"]["cursor"];
      if (!cursor.is_string()) break;
    }
  }
  const double ns = seconds(Clock::now() - started) * 1e9 / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.counters["notes"] = static_cast<double>(notes) / static_cast<double>(state.iterations());
  if (list_baseline_ns > 0) state.counters["x_baseline"] = ns / list_baseline_ns;
}
BENCHMARK(BM_files_list)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- The sweep

struct Tree {
  test::TempDir dir;
  fs::path root() const { return dir.path() / "files-cache"; }
};

// One account folder, `acct`, holds all entries, named by n in hex: 9,999 becomes 0000270f.
Tree& tree() {
  static Tree* t = [] {
    auto* made = new Tree();
    const std::int64_t now = time::now_ms();
    for (int n = 0; n < SWEEP_ENTRIES; ++n) {
      const fs::path entry = made->root() / "acct" / fmt::format("{:08x}", n);
      // The result is an error value, false on success, hence the negation. Creating `payload`
      // makes the entry folder above it too.
      check(!file_io::create_private_dirs(entry / "payload"), "entry folder");
      std::ofstream(entry / "payload" / "data.bin") << "0123456789";
      // The 10 is the length of the text just written to data.bin. Subtracting n milliseconds
      // gives the entries different times, spread over ten seconds.
      check(files::CacheMeta::write(entry, {"data.bin", "application/octet-stream", 10, now - n, now}).has_value(),
            "meta.json");
    }
    return made;
  }();
  return *t;
}

double sweep_baseline_ns = 0;

// Called again with more iterations until the timing is steady; each call overwrites
// sweep_baseline_ns, so the last one counts.
void BM_sweep_baseline(benchmark::State& state) {
  const fs::path root = tree().root();
  std::uint64_t total = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    for (const auto& account : fs::directory_iterator(root)) {
      for (const auto& entry : fs::directory_iterator(account.path())) {
        std::ifstream in(entry.path() / "meta.json", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(text);
        std::error_code ec;
        total += fs::file_size(entry.path() / "payload" / "data.bin", ec);
      }
    }
  }
  benchmark::DoNotOptimize(total);
  sweep_baseline_ns = seconds(Clock::now() - started) * 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_sweep_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sweep(benchmark::State& state) {
  const fs::path root = tree().root();
  const auto started = Clock::now();
  for (auto _ : state) files::evict_cache(root, std::nullopt, files::IN_USE_AT_OPEN_S);
  const double ns = seconds(Clock::now() - started) * 1e9 / static_cast<double>(state.iterations());
  if (sweep_baseline_ns > 0) state.counters["x_baseline"] = ns / sweep_baseline_ns;
  // An evicted entry would leave later iterations a smaller tree and make the sweep look faster
  // than it is.
  check(std::distance(fs::directory_iterator(root / "acct"), fs::directory_iterator()) == SWEEP_ENTRIES,
        "every entry stays");
}
BENCHMARK(BM_sweep)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- A cache hit

double hit_baseline_ns = 0;

// Writes back the very bytes it read, so the entry is still valid when BM_cache_hit opens it.
void BM_cache_hit_baseline(benchmark::State& state) {
  World& w = world();
  const fs::path entry = w.fx->data_dir() / "files-cache" / ACCOUNT / w.cached_part;
  int n = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    std::ifstream in(entry / "meta.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    benchmark::DoNotOptimize(fs::file_size(entry / "payload" / "file-0-1.pdf", ec));
    // O_EXCL below refuses an existing name, so each iteration takes a new number. The rename
    // removes the temporary name, which lets a later call start from 1 again.
    const fs::path temp = entry / fmt::format(".meta.json.bench-{}", ++n);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    check(fd >= 0 && file_io::write_all(fd, text) && ::close(fd) == 0, "baseline write");
    check(::rename(temp.c_str(), (entry / "meta.json").c_str()) == 0, "baseline rename");
  }
  hit_baseline_ns = seconds(Clock::now() - started) * 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_cache_hit_baseline)->UseRealTime();

void BM_cache_hit(benchmark::State& state) {
  World& w = world();
  const std::size_t before = w.mail.file_downloads();
  const auto started = Clock::now();
  for (auto _ : state) {
    auto opened = files::files_open(w.engine(), ACCOUNT, w.cached_part, std::nullopt);
    check(opened.has_value(), "cache hit");
    benchmark::DoNotOptimize(opened);
  }
  const double ns = seconds(Clock::now() - started) * 1e9 / static_cast<double>(state.iterations());
  if (hit_baseline_ns > 0) state.counters["x_baseline"] = ns / hit_baseline_ns;
  // A miss would have timed a download instead of a hit.
  check(w.mail.file_downloads() == before, "no download");
}
BENCHMARK(BM_cache_hit)->UseRealTime();

}  // namespace

// Benchmarks run in the order they are registered, so each baseline has to stay above the case
// that divides by it.
BENCHMARK_MAIN();
