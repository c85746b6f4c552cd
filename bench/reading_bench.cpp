// Opening a stored message: `reading::load_stored_detail` of the 200 KB newsletter (the query,
// the stored text read back into a MessageDetail) against sanitising the same body alone, in the
// same run: a cached message is opened without fetching, and its sanitised body is already
// stored, so reading the stored text must not weigh on it.
//
// Counters: `x_sanitize` is the load's time over the sanitiser's on the body (target: 0.3 or
// less); `load_ms`, `read_ms` (the stored text's reader alone) and `sanitize_ms` per call.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_fixture.hpp"
#include "html.hpp"
#include "kw_base/json.hpp"
#include "reading.hpp"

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

}  // namespace

BENCHMARK_MAIN();
