// The list views and the local search on a large mailbox: warm, and as the first call.
//
//   list_bench [--store_sizes=100000,1000000] [--store_root=DIR] [--first_calls=N]
//              [--notmuch_sizes=100000] [benchmark flags]
//
// Each size gets a seeded store (list_seed.hpp: three accounts) kept in <DIR>/<size>/ (by default
// list-stores/ beside the program), so only the first run pays for seeding; opening a store made
// before the view counts, or before the list's and the search's indexes took their present form,
// builds them, and the run prints how long the open took. Before anything is timed, every case is
// run in both forms at every size, once, and the run stops on the first difference; the timed
// runs do not compare again.
//
// Warm cases (`<case>/<size>`): `median_ms`, the engine's call after one warm-up call (the answer
// is written as JSON text only in the case through the door, whose answer that is), against
// - `baseline_ms` / `x_baseline`: the fast path's own floor, the bare statement through the index
//   the view uses (one account's newest 200 rows of the view: "... ORDER BY m.received_at DESC
//   LIMIT 200"), for a search the newest 200 full-text matches by rowid joined to their messages
//   through the link, for the page through the door the same call without its JSON (reading its
//   rows);
// - `plain_ms` / `x_plain`: the plain form, the views' and the search's own statements, which
//   read whole views (so this ratio only shows that the fast path is used).
// `pages`: the pages a call of the engine read from the file, on average (none when it is warm).
// Each form is timed in a run of its own after a warm-up call of its own. Beside each wall time
// the processor time of the call's thread (`cpu_ms`, and the ratios `x_*_cpu` of it): on a machine
// shared with other work the wall times stretch with the wait for a processor, these do not (the
// reads of pages from the system's cache are in them, as the kernel's time).
//
// First calls (`first_open/<case>/<size>` and `first_mix/<case>/<size>`): each view and search
// timed as the first call after the store was opened again (its page cache empty; `open_ms` is the
// open), or after it was opened again and a fixed mix of other calls ran (every other case once), N
// times (default 5), the median, with `pages`, the pages the call read from the file and decrypted
// rather than found in the store's page cache (its median). With the 100,000 and the 1,000,000
// message stores in one run, the larger reports `x_100k`, its figure over the smaller's. Where
// `notmuch_compare` was built beside the program (libnotmuch installed), each search is also run in
// the other index over the same messages (a Maildir written from the store, indexed once and kept
// in <DIR>/<size>/notmuch/), in turns with the engine's (each after its own open, in the mix after
// the other searches): `notmuch_ms` and `x_notmuch`, the engine's figure over it, at the sizes of
// --notmuch_sizes (by default every size). The check first compares every search's matches in both
// indexes and names any difference.
//
// Targets at 1,000,000 messages: warm first pages (limit 200) ≤ 5 ms, warm searches ≤ 30 ms, the
// 500-row page through the door ≤ 1.5 × reading its rows (`x_baseline` of rpc_page_500); first-call
// searches ≤ notmuch's time (`x_notmuch` ≤ 1) and ≤ 3 × the 100,000 message figure (`x_100k`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "list/list.hpp"
#include "list/list_internal.hpp"
#include "list_reference.hpp"
#include "list_seed.hpp"
#include "mail_core/rpc.hpp"
#include "notmuch_driver.hpp"
#include "rpc/rpc_args.hpp"
#include "store/store.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

const std::string KEY(64, 'c');
std::filesystem::path store_root;
std::filesystem::path notmuch_program;
std::vector<std::int64_t> store_sizes = {100'000};
// The sizes compared with the other index; none given: every size.
std::optional<std::vector<std::int64_t>> notmuch_sizes;
int first_calls = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The processor time of the calling thread, which the engine's calls run on: on a loaded machine
// the time a call waits for a processor stretches its wall time, not this.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One call's wall time and processor time.
struct Took {
  double ms = 0;
  double cpu_ms = 0;
};

template <class F>
Took timed_call(F&& call) {
  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(call());
  return {ms_since(t0), thread_cpu_ms() - cpu0};
}

// The seeded stores, each open once at a time.
class Stores {
 public:
  Engine& engine(std::int64_t size) {
    auto& slot = engines_[size];
    if (!slot) slot = open(size);
    return *slot;
  }
  // Closes the store and opens it again; the time the open took.
  double reopen(std::int64_t size) {
    engines_[size].reset();
    const auto start = Clock::now();
    engines_[size] = open(size);
    return ms_since(start);
  }

 private:
  static std::shared_ptr<Engine> open(std::int64_t size) {
    const auto dir = store_root / std::to_string(size);
    const bool complete = std::filesystem::exists(dir / "complete");
    if (!complete) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
    const auto start = Clock::now();
    auto engine = Engine::open(EngineOptions{"http://127.0.0.1:9/v1", dir, KEY, false});
    if (!engine) {
      std::fprintf(stderr, "list_bench: %s\n", engine.error().message.c_str());
      std::exit(1);
    }
    const double open_ms = ms_since(start);
    if (!complete) {
      std::fprintf(stderr, "list_bench: seeding %lld messages into %s\n", static_cast<long long>(size), dir.c_str());
      bench::seed_store(**engine, {size, 3, 1, true});
      std::ofstream(dir / "complete") << "seeded\n";
    } else if (open_ms > 100) {
      std::fprintf(stderr, "list_bench: opened the %lld-message store in %.0f ms\n", static_cast<long long>(size),
                   open_ms);
    }
    return *engine;
  }

  std::map<std::int64_t, std::shared_ptr<Engine>> engines_;
};

Stores stores;

// The comparison index of each size, when the program is there.
std::map<std::int64_t, std::optional<bench::NotmuchIndex>> notmuch;

bench::NotmuchIndex* notmuch_of(std::int64_t size) {
  if (notmuch_sizes && std::find(notmuch_sizes->begin(), notmuch_sizes->end(), size) == notmuch_sizes->end()) {
    return nullptr;
  }
  auto it = notmuch.find(size);
  if (it == notmuch.end()) {
    it = notmuch
             .emplace(size, bench::NotmuchIndex::open(notmuch_program, store_root / std::to_string(size) / "notmuch",
                                                      stores.engine(size)))
             .first;
  }
  return it->second ? &*it->second : nullptr;
}

// A form's call: with `json` its answer as JSON text (to compare the forms), else only the call
// (what is timed, unless the case's answer is JSON itself).
using Form = std::function<std::string(Engine&, bool json)>;

struct Case {
  std::string name;
  Form fast;
  Form plain;
  Form bare;
  std::string search;  // the search's text; empty for the views and the page
  bool timed_first = true;
};

template <class T>
std::string answer_of(const Result<T>& value, bool json) {
  if (!value) {
    std::fprintf(stderr, "list_bench: %s\n", value.error().message.c_str());
    std::exit(1);
  }
  return json ? nlohmann::json(*value).dump() : std::string();
}

void check(const Result<void>& done) {
  if (done) return;
  std::fprintf(stderr, "list_bench: %s\n", done.error().message.c_str());
  std::exit(1);
}

// Summary rows of a bare statement whose first parameter is text.
Form bare_rows(std::string sql, std::string first) {
  return [sql = std::move(sql), first = std::move(first)](Engine& e, bool) {
    std::vector<list::MessageSummary> rows;
    auto db = e.db();
    auto st = db.prepare(sql);
    check(st ? Result<void>() : Result<void>(fail(st.error())));
    st->bind(1, first);
    check(list::read_summaries(*st, rows));
    return std::string();
  };
}

// One account's newest 200 rows of a view through the index the view walks.
Form bare_view(std::string_view index, std::string_view where, std::string account) {
  return bare_rows(fmt::format("SELECT {} FROM messages m INDEXED BY {} JOIN accounts a ON a.id = m.account_id "
                               "WHERE m.account_id = ?1 AND {} ORDER BY m.received_at DESC LIMIT 200",
                               store::summary_columns_but_thread, index, where),
                   std::move(account));
}

Case list_case(std::string name, ListQuery query, Form bare) {
  return {std::move(name),
          [query](Engine& e, bool json) { return answer_of(list::list_messages(e, query), json); },
          [query](Engine& e, bool json) { return answer_of(test::plain_list_messages(e, query), json); },
          std::move(bare),
          {}};
}

Case search_case(std::string name, std::string text) {
  return {
      std::move(name),
      [text](Engine& e, bool json) { return answer_of(list::search_local(e, text, std::nullopt, std::nullopt), json); },
      [text](Engine& e, bool json) {
        return answer_of(test::plain_search_local(e, text, std::nullopt, std::nullopt), json);
      },
      bare_rows(fmt::format("SELECT {} FROM messages_fts f CROSS JOIN messages m INDEXED BY idx_messages_fts_link "
                            "ON m.fts_rowid = f.rowid JOIN accounts a ON a.id = m.account_id "
                            "WHERE messages_fts MATCH ?1 ORDER BY f.rowid DESC LIMIT 200",
                            store::summary_columns_but_thread),
                list::fts_match(text)),
      text};
}

std::vector<Case> cases() {
  const std::optional<std::string> none;
  std::vector<Case> out = {
      list_case("inbox_all", {none, "inbox", none, none, {}, {}},
                bare_view("idx_messages_list", "m.folder = 'inbox'", "acc-1")),
      list_case("inbox_one", {"acc-2", "inbox", none, none, {}, {}},
                bare_view("idx_messages_list", "m.folder = 'inbox'", "acc-2")),
      list_case("inbox_unread", {none, "inbox", "unread", none, {}, {}},
                bare_view("idx_messages_unread", "m.folder = 'inbox' AND m.unread = 1", "acc-1")),
      list_case("label", {none, "inbox", none, "Travel", {}, {}},
                bare_view("idx_messages_label", "m.folder = 'inbox' AND m.label = 'Travel'", "acc-1")),
      list_case("starred", {none, "starred", none, none, {}, {}},
                bare_view("idx_messages_starred", "m.starred = 1", "acc-1")),
      list_case("sent", {none, "sent", none, none, {}, {}},
                bare_view("idx_messages_list", "m.folder = 'sent'", "acc-1")),
      list_case("drafts", {none, "drafts", none, none, {}, {}},
                bare_view("idx_messages_list", "m.folder = 'drafts'", "acc-1")),
      search_case("search_rare", bench::SeedWords::RARE),
      search_case("search_sender", bench::SeedWords::SENDER),
      search_case("search_two_words", fmt::format("{} {}", bench::SeedWords::FIRST, bench::SeedWords::SECOND)),
      search_case("search_common", bench::SeedWords::COMMON),
  };
  // The list's page through the door, its JSON text included; against reading its rows, and the
  // plain form's rows written as JSON text too.
  const ListQuery page{none, "inbox", none, none, 500, std::nullopt};
  out.push_back({"rpc_page_500",
                 [](Engine& e, bool) {
                   auto answer = rpc::call_text(e, "list", Json::parse(R"({"query":{"folder":"inbox","limit":500}})"));
                   return answer ? *answer : std::string("error");
                 },
                 [page](Engine& e, bool) { return answer_of(test::plain_list_messages(e, page), true); },
                 [page](Engine& e, bool) { return answer_of(list::list_messages(e, page), false); },
                 {},
                 false});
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

// Runs every case in both forms at every size and stops the run on the first difference; then
// names any search whose matches differ between the two indexes.
void check_forms(const std::vector<Case>& all) {
  for (const auto size : store_sizes) {
    Engine& engine = stores.engine(size);
    for (const auto& c : all) {
      const std::string fast = c.fast(engine, true);
      if (fast != c.plain(engine, true)) {
        std::fprintf(stderr, "list_bench: %s at %lld: the two forms differ\n", c.name.c_str(),
                     static_cast<long long>(size));
        std::exit(1);
      }
      answer_bytes[{c.name, size}] = fast.size();
    }
    auto* other = notmuch_of(size);
    if (!other) continue;
    other->reopen();
    for (const auto& c : all) {
      if (c.search.empty()) continue;
      std::set<std::string> ours;
      auto db = engine.db();
      auto read = db.each(
          "SELECT message_id FROM messages_fts WHERE messages_fts MATCH ?1",
          [&](const store::Statement& row) -> Result<void> {
            ours.insert(bench::maildir_message_id(row.raw_text(0).value_or("")));
            return {};
          },
          list::fts_match(c.search));
      if (!read) std::exit(1);
      const auto theirs = other->ids(c.search);
      if (ours != theirs) {
        std::fprintf(stderr, "list_bench: %s at %lld: %zu matches here, %zu in the other index\n", c.name.c_str(),
                     static_cast<long long>(size), ours.size(), theirs.size());
      }
    }
  }
  std::fprintf(stderr, "list_bench: both forms answer every case alike\n");
}

void run_case(benchmark::State& state, const Case& c, std::int64_t size) {
  Engine& engine = stores.engine(size);
  // Each form is timed in a run of its own after one warm-up call, so neither is timed on a
  // cache the other has just filled with its own pages (the plain form reads whole views).
  std::vector<double> fast_ms, fast_cpu, bare_ms, bare_cpu, plain_ms, plain_cpu;
  benchmark::DoNotOptimize(c.fast(engine, false));
  const auto read_before = engine.db().pages_read();
  for (auto _ : state) {
    const Took took = timed_call([&] { return c.fast(engine, false); });
    fast_ms.push_back(took.ms);
    fast_cpu.push_back(took.cpu_ms);
    state.SetIterationTime(took.ms / 1000);
  }
  const auto timed = [&](const Form& form, std::size_t runs, std::vector<double>& ms, std::vector<double>& cpu) {
    benchmark::DoNotOptimize(form(engine, false));
    for (std::size_t i = 0; i < runs; ++i) {
      const Took took = timed_call([&] { return form(engine, false); });
      ms.push_back(took.ms);
      cpu.push_back(took.cpu_ms);
    }
  };
  const auto pages = engine.db().pages_read() - read_before;
  timed(c.bare, fast_ms.size(), bare_ms, bare_cpu);
  timed(c.plain, std::min<std::size_t>(fast_ms.size(), plain_runs(size)), plain_ms, plain_cpu);
  const double m = median(fast_ms), b = median(bare_ms), p = median(plain_ms);
  const double mc = median(fast_cpu), bc = median(bare_cpu);
  state.counters["median_ms"] = m;
  state.counters["cpu_ms"] = mc;
  state.counters["baseline_ms"] = b;
  state.counters["x_baseline"] = b > 0 ? m / b : 0;
  state.counters["x_baseline_cpu"] = bc > 0 ? mc / bc : 0;
  state.counters["plain_ms"] = p;
  state.counters["x_plain"] = p > 0 ? m / p : 0;
  state.counters["bytes"] = static_cast<double>(answer_bytes.at({c.name, size}));
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(fast_ms.size());
}

// The first-call medians (wall, processor) by mode, case and size, for the larger store's ratio.
std::map<std::tuple<bool, std::string, std::int64_t>, Took> first_medians;

void run_first_call(benchmark::State& state, const std::vector<Case>& all, std::size_t index, std::int64_t size,
                    bool after_open) {
  const Case& c = all[index];
  auto* other = c.search.empty() ? nullptr : notmuch_of(size);
  std::vector<double> ours, ours_cpu, theirs, theirs_cpu, opens, pages;
  for (auto _ : state) {
    // The engine's turn, then the other index's, each opened again, the mix after the open: the
    // store's page cache holds the whole mix, so without the open every call but the first would
    // find its own pages there from the call before.
    opens.push_back(stores.reopen(size));
    if (!after_open) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (i != index) benchmark::DoNotOptimize(all[i].fast(stores.engine(size), false));
      }
    }
    const auto read_before = stores.engine(size).db().pages_read();
    const Took took = timed_call([&] { return c.fast(stores.engine(size), false); });
    pages.push_back(static_cast<double>(stores.engine(size).db().pages_read() - read_before));
    ours.push_back(took.ms);
    ours_cpu.push_back(took.cpu_ms);
    state.SetIterationTime(took.ms / 1000);
    if (other) {
      other->reopen();
      if (!after_open) {
        for (const auto& o : all) {
          if (!o.search.empty() && o.name != c.name) other->search(o.search);
        }
      }
      const auto answered = other->search(c.search);
      theirs.push_back(answered.ms);
      theirs_cpu.push_back(answered.cpu_ms);
    }
  }
  const Took m{median(ours), median(ours_cpu)};
  first_medians[{after_open, c.name, size}] = m;
  state.counters["median_ms"] = m.ms;
  state.counters["cpu_ms"] = m.cpu_ms;
  state.counters["pages"] = median(pages);
  if (after_open) state.counters["open_ms"] = median(opens);
  if (other) {
    const double n = median(theirs), nc = median(theirs_cpu);
    state.counters["notmuch_ms"] = n;
    state.counters["x_notmuch"] = n > 0 ? m.ms / n : 0;
    state.counters["x_notmuch_cpu"] = nc > 0 ? m.cpu_ms / nc : 0;
  }
  if (auto smaller = first_medians.find({after_open, c.name, 100'000});
      size == 1'000'000 && smaller != first_medians.end() && smaller->second.ms > 0) {
    state.counters["x_100k"] = m.ms / smaller->second.ms;
    state.counters["x_100k_cpu"] = smaller->second.cpu_ms > 0 ? m.cpu_ms / smaller->second.cpu_ms : 0;
  }
}

// "100000,1000000", ascending.
std::vector<std::int64_t> sizes_of(std::string_view text) {
  std::vector<std::int64_t> out;
  const std::string list(text);
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    out.push_back(std::stoll(list.substr(at, comma - at)));
    at = comma + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  store_root = std::filesystem::absolute(argv[0]).parent_path() / "list-stores";
  notmuch_program = std::filesystem::absolute(argv[0]).parent_path() / "notmuch_compare";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view SIZES = "--store_sizes=";
    constexpr std::string_view ROOT = "--store_root=";
    constexpr std::string_view FIRST = "--first_calls=";
    constexpr std::string_view COMPARED = "--notmuch_sizes=";
    if (arg.starts_with(ROOT)) {
      store_root = std::filesystem::absolute(std::string(arg.substr(ROOT.size())));
    } else if (arg.starts_with(FIRST)) {
      first_calls = std::max(1, std::stoi(std::string(arg.substr(FIRST.size()))));
    } else if (arg.starts_with(SIZES)) {
      store_sizes = sizes_of(arg.substr(SIZES.size()));
    } else if (arg.starts_with(COMPARED)) {
      notmuch_sizes = sizes_of(arg.substr(COMPARED.size()));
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
  for (const bool after_open : {true, false}) {
    for (const auto size : store_sizes) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (!all[i].timed_first) continue;
        benchmark::RegisterBenchmark(
            fmt::format("{}/{}/{}", after_open ? "first_open" : "first_mix", all[i].name, size).c_str(),
            [&all, i, size, after_open](benchmark::State& state) { run_first_call(state, all, i, size, after_open); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(first_calls);
      }
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  check_forms(all);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  notmuch.clear();
  return 0;
}
