// The cost of the door into the engine: `settings` through rpc::call (dispatch, argument reading,
// result writing, timing, the disabled debug line) against the settings operation called
// directly, in the same run, on a store with 50 settings.
#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine_fixture.hpp"
#include "mail_core/rpc.hpp"
#include "mail_core/services.hpp"
#include "settings/settings.hpp"

namespace {

kw::test::EngineFixture& fixture() {
  static kw::test::EngineFixture* fx = [] {
    auto* f = new kw::test::EngineFixture();
    for (int i = 0; i < 50; ++i)
      (void)kw::settings::change(f->engine().store(), fmt::format("setting_{:02}", i), "value");
    return f;
  }();
  return *fx;
}

void BM_SettingsDirect(benchmark::State& state) {
  auto& engine = fixture().engine();
  for (auto _ : state) {
    auto settings = kw::services::settings(engine);
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_SettingsDirect)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

// Microseconds per direct call, measured now, so the overhead below compares like with like.
double direct_us(kw::Engine& engine, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto settings = kw::services::settings(engine);
    benchmark::DoNotOptimize(settings);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_SettingsThroughRpcCall(benchmark::State& state) {
  auto& engine = fixture().engine();
  const double baseline = direct_us(engine, 20'000);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = kw::rpc::call(engine, "settings", kw::Json::object());
    benchmark::DoNotOptimize(result);
  }
  const double per_call =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["direct_us"] = baseline;
  state.counters["overhead_us"] = per_call - baseline;  // target: under 20
  state.counters["x_baseline"] = per_call / baseline;
}
BENCHMARK(BM_SettingsThroughRpcCall)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

void BM_SettingsThroughMailCommand(benchmark::State& state) {
  auto& engine = fixture().engine();
  const kw::Json payload = {{"method", "settings"}, {"args", kw::Json::object()}};
  for (auto _ : state) {
    auto answer = kw::rpc::mail(engine, payload);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SettingsThroughMailCommand)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
