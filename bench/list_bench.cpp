// The list views and the local search on a large mailbox, against their plain form.
//
//   list_bench [--store_sizes=100000,1000000] [benchmark flags]
//
// Each size gets a seeded store (list_seed.hpp: three accounts) kept in list-stores/<size>/ beside
// the program, so only the first run pays for seeding; opening a store made before the view
// counts, or before the list's and the search's indexes took their present form, builds them,
// and the run prints how long the open took. Before anything is timed, every case is run in both
// forms at every size, once, and the run stops on the first difference; the timed runs do not
// compare again.
//
// Each case reports `median_ms` (the engine's call, after one warm-up call; the answer is written
// as JSON text only in the case through `rpc::call`, whose answer that is), `baseline_ms` (the
// plain form, the views' and the search's own statements, on the same store in the same run,
// timed after the engine's calls with a warm-up call of its own) and `x_baseline`, the first
// over the second. Targets at 1,000,000 messages: first
// pages (limit 200) ≤ 5 ms, searches ≤ 30 ms, the list's page of 500 rows through `rpc::call`
// with its JSON ≤ 10 ms; `x_baseline` ≤ 1.1 at every size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "list.hpp"
#include "list_reference.hpp"
#include "list_seed.hpp"
#include "mail_core/rpc.hpp"
#include "rpc_args.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

const std::string KEY(64, 'c');
std::filesystem::path store_root;
std::vector<std::int64_t> store_sizes = {100'000};

std::shared_ptr<Engine> open_store(std::int64_t size) {
  static std::map<std::int64_t, std::shared_ptr<Engine>> engines;
  auto& slot = engines[size];
  if (!slot) slot = bench::open_seeded_store(store_root / std::to_string(size), size, KEY, "list_bench");
  return slot;
}

// A form's call: with `json` its answer as JSON text (to compare the forms), else only the call
// (what is timed, unless the case's answer is JSON itself).
using Form = std::function<std::string(Engine&, bool json)>;

struct Case {
  std::string name;
  Form fast;
  Form plain;
};

template <class T>
std::string answer_of(const Result<T>& value, bool json) {
  if (!value) {
    std::fprintf(stderr, "list_bench: %s\n", value.error().message.c_str());
    std::exit(1);
  }
  return json ? nlohmann::json(*value).dump() : std::string();
}

Case list_case(std::string name, ListQuery query) {
  return {std::move(name), [query](Engine& e, bool json) { return answer_of(list::list_messages(e, query), json); },
          [query](Engine& e, bool json) { return answer_of(test::plain_list_messages(e, query), json); }};
}

Case search_case(std::string name, std::string text) {
  return {
      std::move(name),
      [text](Engine& e, bool json) { return answer_of(list::search_local(e, text, std::nullopt, std::nullopt), json); },
      [text](Engine& e, bool json) {
        return answer_of(test::plain_search_local(e, text, std::nullopt, std::nullopt), json);
      }};
}

std::vector<Case> cases() {
  const std::optional<std::string> none;
  std::vector<Case> out = {
      list_case("inbox_all", {none, "inbox", none, none, {}, {}}),
      list_case("inbox_one", {"acc-2", "inbox", none, none, {}, {}}),
      list_case("inbox_unread", {none, "inbox", "unread", none, {}, {}}),
      list_case("label", {none, "inbox", none, "Travel", {}, {}}),
      list_case("starred", {none, "starred", none, none, {}, {}}),
      list_case("sent", {none, "sent", none, none, {}, {}}),
      list_case("drafts", {none, "drafts", none, none, {}, {}}),
      search_case("search_rare", bench::SeedWords::RARE),
      search_case("search_sender", bench::SeedWords::SENDER),
      search_case("search_two_words", fmt::format("{} {}", bench::SeedWords::FIRST, bench::SeedWords::SECOND)),
      search_case("search_common", bench::SeedWords::COMMON),
  };
  const Json args = Json::parse(R"({"query":{"folder":"inbox","limit":500}})");
  // The list's page through the door, its JSON text included; against the plain form's rows
  // written as JSON text too.
  out.push_back({"rpc_page_500",
                 [args](Engine& e, bool) {
                   auto answer = rpc::call(e, "list", args);
                   return answer ? answer->dump() : std::string("error");
                 },
                 [](Engine& e, bool) {
                   return answer_of(test::plain_list_messages(
                                        e, {std::nullopt, "inbox", std::nullopt, std::nullopt, 500, std::nullopt}),
                                    true);
                 }});
  return out;
}

// The plain form reads whole views: at a million messages a few of its calls give its median.
std::size_t plain_runs(std::int64_t size) { return size >= 1'000'000 ? 3 : 15; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The length of each case's answer (its JSON text) by case name and size, from the check.
std::map<std::pair<std::string, std::int64_t>, std::size_t> answer_bytes;

// Runs every case in both forms at every size and stops the run on the first difference.
void check_forms(const std::vector<Case>& all) {
  for (const auto size : store_sizes) {
    auto engine = open_store(size);
    for (const auto& c : all) {
      const std::string fast = c.fast(*engine, true);
      if (fast != c.plain(*engine, true)) {
        std::fprintf(stderr, "list_bench: %s at %lld: the two forms differ\n", c.name.c_str(),
                     static_cast<long long>(size));
        std::exit(1);
      }
      answer_bytes[{c.name, size}] = fast.size();
    }
  }
  std::fprintf(stderr, "list_bench: both forms answer every case alike\n");
}

void run_case(benchmark::State& state, const Case& c, std::int64_t size) {
  auto engine = open_store(size);
  // Each form is timed in a run of its own after one warm-up call, so neither is timed on a
  // cache the other has just filled with its own pages (the plain form reads whole views).
  std::vector<double> fast_ms, plain_ms;
  benchmark::DoNotOptimize(c.fast(*engine, false));
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(c.fast(*engine, false));
    auto t1 = Clock::now();
    fast_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  benchmark::DoNotOptimize(c.plain(*engine, false));
  for (std::size_t i = 0; i < std::min<std::size_t>(fast_ms.size(), plain_runs(size)); ++i) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(c.plain(*engine, false));
    plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double m = median(fast_ms), b = median(plain_ms);
  state.counters["median_ms"] = m;
  state.counters["baseline_ms"] = b;
  state.counters["x_baseline"] = b > 0 ? m / b : 0;
  state.counters["bytes"] = static_cast<double>(answer_bytes.at({c.name, size}));
}

}  // namespace

int main(int argc, char** argv) {
  store_root = std::filesystem::absolute(argv[0]).parent_path() / "list-stores";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view FLAG = "--store_sizes=";
    if (std::string_view(argv[i]).starts_with(FLAG)) {
      store_sizes.clear();
      std::string list(argv[i] + FLAG.size());
      for (std::size_t at = 0; at <= list.size();) {
        const auto comma = std::min(list.find(',', at), list.size());
        store_sizes.push_back(std::stoll(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  const std::vector<Case> all = cases();
  for (const auto size : store_sizes) {
    for (const auto& c : all) {
      benchmark::RegisterBenchmark(fmt::format("{}/{}", c.name, size).c_str(),
                                   [c, size](benchmark::State& state) { run_case(state, c, size); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(15);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  check_forms(all);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
