// Opening a stored message: `reading::load_stored_detail` of the 200 KB newsletter (the query,
// the stored text read back into a MessageDetail) against sanitising the same body alone, in the
// same run: a cached message is opened without fetching, and its sanitised body is already
// stored, so reading the stored text must not weigh on it.
//
// Counters: `x_sanitize` is the load's time over the sanitiser's on the body (target: 0.3 or
// less); `load_ms`, `read_ms` (the stored text's reader alone) and `sanitize_ms` per call.
//
// Opening the same newsletter whole through the `mail` command (`BM_OpenCachedNewsletter`): row,
// stored copy, image rules, the body sanitised, parts view, reply address and the JSON written.
// `x_sanitize` is the opening's time over the sanitiser's alone in the same run (target: 1.5 or
// less, which keeps an opening well under 30 ms); `thread_ms` opens a stored 20-message thread
// (20 items, each body sanitised) and `evict_ms` is one eviction pass over 10,000 cached files,
// all of it under the connection lock.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_fixture.hpp"
#include "html/html.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "mail_core/rpc.hpp"
#include "reading/reading.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

// The median of `reps` runs, in seconds.
double seconds_of(const std::function<void()>& work, int reps) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Stored {
  test::EngineFixture fx;
  api::MessageDetail detail;
  std::string text;  // its stored text
};

Stored& newsletter() {
  static Stored* stored = [] {
    auto* s = new Stored();
    const auto answer = json::parse(test::read_file(std::filesystem::path(KW_DETAIL_FIXTURES) / "newsletter.json"),
                                    json::Repeats::Noted);
    if (!answer) std::abort();
    auto detail = api::MessageDetail::deserialize(*answer);
    if (!detail || !detail->body_html) std::abort();
    s->detail = std::move(*detail);
    {
      auto db = s->fx.engine().db();  // a detail is stored only for an account that is signed in
      if (!db.run("INSERT INTO accounts (id, address, added_at) VALUES ('acc', 'me@kestrelwing.test', 0)"))
        std::abort();
    }
    if (!reading::store_message_detail(s->fx.engine(), "acc", s->detail)) std::abort();
    if (!reading::write_detail_json(s->text, s->detail)) std::abort();
    return s;
  }();
  return *stored;
}

void BM_LoadStoredNewsletter(benchmark::State& state) {
  Stored& s = newsletter();
  Engine& engine = s.fx.engine();
  const std::string& id = s.detail.row.id;
  for (auto _ : state) {
    auto loaded = reading::load_stored_detail(engine, id);
    if (!loaded || !*loaded) state.SkipWithError("the stored detail did not load");
    benchmark::DoNotOptimize(loaded);
  }
  const std::string& body = *s.detail.body_html;
  const double load_s = seconds_of([&] { benchmark::DoNotOptimize(reading::load_stored_detail(engine, id)); }, 21);
  const double read_s = seconds_of([&] { benchmark::DoNotOptimize(api::MessageDetail::deserialize_text(s.text)); }, 21);
  const double sanitize_s = seconds_of([&] { benchmark::DoNotOptimize(html::sanitize_mail_html(body)); }, 11);
  state.counters["x_sanitize"] = load_s / sanitize_s;
  state.counters["load_ms"] = load_s * 1e3;
  state.counters["read_ms"] = read_s * 1e3;
  state.counters["sanitize_ms"] = sanitize_s * 1e3;
  state.counters["stored_KB"] = static_cast<double>(s.text.size()) / 1024.0;
}
BENCHMARK(BM_LoadStoredNewsletter)->Unit(benchmark::kMillisecond);

// An engine with one account holding the newsletter and a 20-message thread, both stored fresh
// under a clock that stands still, and 10,000 small cached part files.
struct Opened {
  time::ManualClock clock;
  time::ScopedClock scoped{clock};
  test::EngineFixture fx;
  std::string body;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Opened& opened() {
  static Opened* o = [] {
    auto* s = new Opened();
    Engine& engine = s->fx.engine();
    {
      auto db = engine.db();
      check(
          db.run("INSERT INTO accounts (id, address, added_at) VALUES ('acc', 'me@kestrelwing.test', 0)").has_value());
    }
    const auto answer = json::parse(test::read_file(std::filesystem::path(KW_DETAIL_FIXTURES) / "newsletter.json"),
                                    json::Repeats::Noted);
    check(answer.has_value());
    auto detail = api::MessageDetail::deserialize(*answer);
    check(detail && detail->body_html);
    detail->row.id = "bench-newsletter";
    detail->row.unread = false;
    s->body = *detail->body_html;
    check(reading::store_message_detail(engine, "acc", *detail).has_value());

    api::MessageDetail thread = *detail;
    thread.row.id = "bench-thread-19";
    thread.row.thread_id = "bench-thread";
    thread.body_html = "<p>The last word.</p>";
    thread.thread = api::ThreadView{.id = "bench-thread", .subject = "A long talk", .message_count = 20};
    for (int i = 0; i < 20; ++i) {
      api::ThreadMessage m{.id = "bench-thread-" + std::to_string(i),
                           .direction = i % 2 ? "outbound" : "inbound",
                           .from = i % 2 ? "me@kestrelwing.test" : "sam@team.example",
                           .subject = "A long talk"};
      m.body_html = "<div><p>Reply number " + std::to_string(i) + ", with <b>some</b> text and " +
                    "<a href=\"https://example.com/x\">a link</a>.</p><blockquote>Earlier words</blockquote></div>";
      m.occurred_at = time::UtcInstant{1'740'000'000 + i * 600, 0};
      thread.thread->messages.push_back(std::move(m));
    }
    check(reading::store_message_detail(engine, "acc", thread).has_value());

    const std::filesystem::path dir = s->fx.data_dir() / "parts" / "acc" / "bench-files";
    std::filesystem::create_directories(dir);
    auto db = engine.db();
    for (int i = 0; i < 10'000; ++i) {
      const std::filesystem::path file = dir / ("p" + std::to_string(i));
      std::ofstream(file) << "part " << i;
      check(db.run("INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes, cached_path, "
                   "last_used) VALUES ('bench-files', ?1, ?1, 'text/plain', 8, ?2, ?3)",
                   "p" + std::to_string(i), file.string(), i)
                .has_value());
    }
    return s;
  }();
  return *o;
}

void BM_OpenCachedNewsletter(benchmark::State& state) {
  Opened& o = opened();
  Engine& engine = o.fx.engine();
  const Json args = {{"id", "bench-newsletter"}};
  auto open = [&](const Json& a) {
    auto view = rpc::call(engine, "openMessage", a);
    if (!view) state.SkipWithError("the message did not open");
    benchmark::DoNotOptimize(view);
  };
  for (auto _ : state) open(args);
  const double open_s = seconds_of([&] { open(args); }, 21);
  const double sanitize_s = seconds_of([&] { benchmark::DoNotOptimize(html::sanitize_mail_html(o.body)); }, 21);
  const double thread_s = seconds_of([&] { open({{"id", "bench-thread-19"}}); }, 11);
  const double evict_s = seconds_of([&] { benchmark::DoNotOptimize(reading::evict_part_cache(engine)); }, 11);
  state.counters["x_sanitize"] = open_s / sanitize_s;
  state.counters["open_ms"] = open_s * 1e3;
  state.counters["sanitize_ms"] = sanitize_s * 1e3;
  state.counters["thread_ms"] = thread_s * 1e3;
  state.counters["evict_ms"] = evict_s * 1e3;
}
BENCHMARK(BM_OpenCachedNewsletter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
