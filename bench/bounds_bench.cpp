// What one call may ask of the store, at and past the bounds the door sets, on a large mailbox.
//
//   bounds_bench [benchmark flags]
//
// A seeded 100,000-message store (list_seed.hpp: three accounts, conversations of 1 to 10
// messages), kept in bounds-store/ beside the program so only the first run pays for seeding.
// Each case times calls through the door (`rpc::call`), as the page makes them:
//
//   search/refused_60000_words   a search text of 60,000 one-letter words: refused (over
//                                MAX_SEARCH_TEXT_BYTES)
//   search/refused_short_terms   two one-letter words: refused (over MAX_SHORT_SEARCH_TERMS)
//   search/one_letter            "t" alone, the costliest one-letter word of the store (it is
//                                the prefix of every address's ".test"): done, the floor of a
//                                search that the term bounds cannot lower
//   search/worst_accepted        MAX_SEARCH_TERMS terms at the bounds: "t" and the costliest
//                                prefixes of SHORT_SEARCH_TERM_CHARS letters (of the store's most
//                                frequent words): done
//   conversation/ids:60000     `setFlags` with `conversation` on 60,000 stored ids: refused (over
//                              changes::MAX_IDS)
//   conversation/ids:MAX_IDS   the same on the ids of whole inbox conversations that hold at most
//                              MAX_IDS messages (counter `messages`), the most a conversation
//                              change may reach, starring them and taking the star back (two
//                              calls an iteration, the time is per call): done
//
// Baseline, in the same run and timed in turns with each case: a search of one word that occurs
// in 4 % of the messages. Counters: `ms` (median per call), `baseline_ms`, `x_baseline`. Target:
// the refused calls well under 100 ms (they read nothing but their arguments); the calls at the
// bounds show how long a call the door takes may hold the store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "changes/changes.hpp"
#include "list/list.hpp"
#include "list_seed.hpp"
#include "mail_core/rpc.hpp"
#include "store/store.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t STORE_SIZE = 100'000;
std::filesystem::path store_dir;

Engine& engine() {
  static std::shared_ptr<Engine> opened =
      bench::open_seeded_store(store_dir, STORE_SIZE, std::string(64, 'b'), "bounds_bench");
  return *opened;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One call through the door; `refused` says how it must end.
void call(const char* method, const Json& args, bool refused) {
  auto answer = rpc::call(engine(), method, args);
  if (answer.has_value() == refused) {
    std::fprintf(stderr, "bounds_bench: %s %s: %s\n", method, refused ? "was not refused" : "failed",
                 answer ? "" : answer.error().message.c_str());
    std::exit(1);
  }
}

// The ids of whole conversations of the inbox, as many as hold at most `n` messages in all: a
// conversation change on them reaches exactly these messages, the most one call may reach.
std::vector<std::string> conversation_ids(std::size_t n) {
  std::vector<std::string> out, group;
  std::optional<std::string> group_key;
  auto db = engine().db();
  auto read = db.each(
      "SELECT id, account_id || ' ' || coalesce(thread_id, 'id ' || id) FROM messages WHERE folder = 'inbox' "
      "ORDER BY 2, id",
      [&](const store::Statement& row) -> Result<void> {
        auto key = row.text(1);
        if (!key) return fail(key.error());
        if (group_key != *key) {
          if (out.size() + group.size() <= n) out.insert(out.end(), group.begin(), group.end());
          group.clear();
          group_key = *key;
        }
        auto id = row.text(0);
        if (!id) return fail(id.error());
        group.push_back(std::move(*id));
        return {};
      });
  if (!read) {
    std::fprintf(stderr, "bounds_bench: %s\n", read.error().message.c_str());
    std::exit(1);
  }
  if (out.size() + group.size() <= n) out.insert(out.end(), group.begin(), group.end());
  if (out.size() < n * 9 / 10) {
    std::fprintf(stderr, "bounds_bench: the inbox's conversations hold fewer than %zu messages\n", n);
    std::exit(1);
  }
  return out;
}

std::string one_letter_words(std::size_t n) {
  static const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += letters[i % letters.size()];
    out += ' ';
  }
  return out;
}

struct SearchCase {
  const char* name;
  std::string text;
  bool refused;
};

std::vector<SearchCase> search_cases() {
  // The seeded words are syllable pairs, ranked by frequency; the first syllable and the first
  // letter of the second are the shortest long-enough prefix of the most frequent ones.
  std::string worst = "t";
  for (const char* prefix : {"kak", "lok", "mik", "nek", "ruk", "sak", "tik"}) worst += std::string(" ") + prefix;
  static_assert(list::MAX_SEARCH_TERMS == 8 && list::SHORT_SEARCH_TERM_CHARS == 3,
                "the worst case is written for these");
  return {
      {"refused_60000_words", one_letter_words(60'000), true},
      {"refused_short_terms", "t k", true},
      {"one_letter", "t", false},
      {"worst_accepted", worst, false},
  };
}

// Times `op` (which makes `calls` calls) and the baseline search in turns.
void run(benchmark::State& state, const std::function<void()>& op, int calls) {
  const Json baseline = {{"text", bench::SeedWords::FIRST}};
  op();
  call("search", baseline, false);
  std::vector<double> op_ms, base_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    op();
    const double ms = ms_since(t0) / calls;
    state.SetIterationTime(ms / 1000);
    op_ms.push_back(ms);
    t0 = Clock::now();
    call("search", baseline, false);
    base_ms.push_back(ms_since(t0));
  }
  const double m = median(op_ms), b = median(base_ms);
  state.counters["ms"] = m;
  state.counters["baseline_ms"] = b;
  state.counters["x_baseline"] = b > 0 ? m / b : 0;
}

void BM_search(benchmark::State& state, const SearchCase& c) {
  const Json args = {{"text", c.text}};
  run(
      state, [&] { call("search", args, c.refused); }, 1);
}

void BM_conversation(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool refused = n > changes::MAX_IDS;
  // Past the bound the ids are the stored ones over again: the call is refused before it reads them.
  std::vector<std::string> ids = conversation_ids(std::min(n, changes::MAX_IDS));
  const std::size_t stored = ids.size();
  while (ids.size() < n) ids.push_back(ids[ids.size() % stored]);
  state.counters["messages"] = static_cast<double>(std::min(n, stored));
  const Json star = {{"ids", ids}, {"change", {{"starred", true}, {"conversation", true}}}};
  const Json unstar = {{"ids", ids}, {"change", {{"starred", false}, {"conversation", true}}}};
  if (refused) {
    run(
        state, [&] { call("setFlags", star, true); }, 1);
  } else {
    run(
        state,
        [&] {
          call("setFlags", star, false);
          call("setFlags", unstar, false);
        },
        2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  store_dir = std::filesystem::absolute(argv[0]).parent_path() / "bounds-store" / std::to_string(STORE_SIZE);
  for (const auto& c : search_cases()) {
    benchmark::RegisterBenchmark(fmt::format("search/{}", c.name).c_str(), BM_search, c)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("conversation/ids", BM_conversation)
      ->Arg(60'000)
      ->Arg(static_cast<std::int64_t>(changes::MAX_IDS))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
