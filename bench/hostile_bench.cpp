// What a hostile or broken service can make the engine do, and that it stays bounded. The time
// cases do the engine's work at one input and at ten times that input in the same iteration, and
// report the ratio of the two (`x10`; target: about 10, the work linear in its input), which a
// noisy machine leaves meaningful. The memory cases run the work in a child process (this program
// again, with --child=MODE) and report the child's peak resident memory against a child doing the
// same work on a tiny input.
//
//   hostile_bench [benchmark flags]
//
//   open_attachments    `reading::open_message` of a message of 1,000 and of 10,000 attachments,
//                       fetched from the loopback fake and stored (`service_ms_*`, `x10_service`),
//                       then again from the device (`device_ms_*`, `x10_device`).
//   conversation_page   one page of 300 and of 3,000 new rows of a single conversation written by
//                       `store::apply_message_rows` (`ms_300`, `ms_3000`, `x10`).
//   changes_page        a feed page of 100 and of 1,000 entries with their rows read by
//                       `api::changes` from the fake (`ms_100`, `ms_1000`, `x10`).
//   peak_changes        a child reading a feed page of 1,000,000 "deleted" entries (about 35 MB,
//                       within the 64 MiB answer cap; refused), against one reading a page of two
//                       entries: `peak_mib`, `base_mib`, `over_mib` (target: the page's own bytes,
//                       not a multiple of them).
//   peak_part_download  children downloading a 256 MiB part through `reading::download` (streamed
//                       to its cache file) and a part whose body never ends (refused at its bound),
//                       against one downloading a 1 KiB part: `peak_mib_256m`, `peak_mib_endless`,
//                       `base_mib`, `over_mib_*` (target: flat, a few MiB over the base).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "bench_rows.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "mail_api/messages.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* ACCOUNT = "mb1";
std::string self_path;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A signed-in engine over the loopback fake.
struct World {
  test::FakeService fake;
  test::FakeMailboxes boxes{fake};
  test::FakeMail mail{fake, boxes};
  std::unique_ptr<test::EngineFixture> fx;

  Engine& engine() { return fx->engine(); }

  World() {
    auth::after_sign_in_steps() = {};
    boxes.add({.id = ACCOUNT, .address = "ann@example.org", .password = "pw", .display_name = "Ann", .color = ""});
    fx = std::make_unique<test::EngineFixture>(fake.url("/v1"));
    if (auto signed_in = auth::sign_in(engine(), "ann@example.org", "pw", false); !signed_in) {
      bench::check(fail(signed_in.error()));
    }
  }

  // A message of `count` attachments on the fake, its row stored by a folder pass.
  std::string message_with_attachments(int count) {
    json attachments = json::array();
    for (int i = 0; i < count; ++i) {
      attachments.push_back({{"id", fmt::format("p{}-{}", count, i)},
                             {"filename", fmt::format("file-{:06}.pdf", (i * 7919) % count)},
                             {"contentType", "application/pdf"},
                             {"sizeBytes", 1000 + i},
                             {"safety", {{"kind", "pdf"}, {"examined", true}, {"pages", 1}, {"pagesRead", 1}}}});
    }
    const json detail = {{"id", fmt::format("many-{}", count)},
                         {"from", "bulk@example.org"},
                         {"to", "ann@example.org"},
                         {"subject", fmt::format("{} attachments", count)},
                         {"receivedAt", time::utc_ms_text(time::now_ms() - count)},
                         {"bodyText", "See the attached files."},
                         {"attachments", attachments}};
    const std::string id = mail.deliver_detail(ACCOUNT, detail, {});
    bench::check(sync::sync_folder(engine(), ACCOUNT, "inbox"));
    return id;
  }
};

// ---- Time: ten times the input, about ten times the time

void BM_open_attachments(benchmark::State& state) {
  World w;
  const std::string small = w.message_with_attachments(1'000);
  const std::string large = w.message_with_attachments(10'000);
  double service[2] = {0, 0}, device[2] = {0, 0};
  for (auto _ : state) {
    int k = 0;
    for (const auto& id : {small, large}) {
      bench::check(w.engine().db().run("UPDATE bodies SET fetched_at = 0 WHERE message_id = ?1", id));
      auto t = Clock::now();
      auto fetched = reading::open_message(w.engine(), id, false);
      service[k] += ms_since(t);
      t = Clock::now();
      auto stored = reading::open_message(w.engine(), id, false);
      device[k] += ms_since(t);
      if (!fetched || !stored || stored->items.at(0).attachments.size() != (k == 0 ? 1'000u : 10'000u)) {
        state.SkipWithError("the message did not open with all its attachments");
        return;
      }
      ++k;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["service_ms_1k"] = service[0] / n;
  state.counters["service_ms_10k"] = service[1] / n;
  state.counters["x10_service"] = service[1] / service[0];
  state.counters["device_ms_1k"] = device[0] / n;
  state.counters["device_ms_10k"] = device[1] / n;
  state.counters["x10_device"] = device[1] / device[0];
}

std::vector<sync::MessageRow> conversation_rows(int count, const std::string& thread) {
  std::vector<sync::MessageRow> rows;
  for (int i = 0; i < count; ++i) {
    sync::MessageRow r;
    r.id = fmt::format("{}-{}", thread, i);
    r.folder = "inbox";
    r.from = fmt::format("sender{}@example.org", i % 7);
    r.from_name = fmt::format("Sender {}", i % 7);
    r.to = "me@example.org";
    r.subject = "Re: the long thread";
    r.snippet = bench::words(static_cast<std::uint64_t>(i), 12);
    r.unread = true;
    r.received_at = time::UtcInstant{1'700'000'000 + i, 0};
    r.thread_id = thread;
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_conversation_page(benchmark::State& state) {
  test::EngineFixture fx;
  auto& store = fx.engine().store();
  bench::check(store.db().run("INSERT INTO accounts (id, address, added_at) VALUES ('acc', 'me@example.org', 0)"));
  double ms[2] = {0, 0};
  int round = 0;
  for (auto _ : state) {
    int k = 0;
    for (const int count : {300, 3'000}) {
      const auto rows = conversation_rows(count, fmt::format("t{}-{}", round, count));
      const auto t = Clock::now();
      auto written = store::apply_message_rows(store, "acc", rows);
      ms[k++] += ms_since(t);
      if (!written || written->size() != rows.size()) {
        state.SkipWithError("the page was not written");
        return;
      }
    }
    ++round;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms_300"] = ms[0] / n;
  state.counters["ms_3000"] = ms[1] / n;
  state.counters["x10"] = ms[1] / ms[0];
}

json changes_page(int count) {
  json changes = json::array();
  for (int i = 0; i < count; ++i) {
    changes.push_back({{"id", fmt::format("c-{}", i)},
                       {"kind", "updated"},
                       {"message",
                        {{"id", fmt::format("c-{}", i)},
                         {"folder", "inbox"},
                         {"from", "bo@example.org"},
                         {"fromName", "Bo"},
                         {"to", "ann@example.org"},
                         {"subject", bench::words(static_cast<std::uint64_t>(i), 6)},
                         {"snippet", bench::words(static_cast<std::uint64_t>(i) + 3, 12)},
                         {"unread", true},
                         {"starred", false},
                         {"receivedAt", "2026-03-01T10:00:00Z"},
                         {"threadId", fmt::format("t-{}", i % 50)}}}});
  }
  return {{"changes", std::move(changes)}, {"cursor", "c1"}, {"hasMore", false}};
}

void BM_changes_page(benchmark::State& state) {
  test::FakeService fake;
  fake.on("GET", "/v1/mailbox/changes",
          [page = changes_page(100), big = changes_page(1'000)](const test::FakeRequest& r) {
            return test::fake::json(r.query_param("limit") == "1000" ? big : page);
          });
  auto client = api::ApiClient::create(fake.url("/v1"));
  if (!client) bench::check(fail(client.error()));
  double ms[2] = {0, 0};
  for (auto _ : state) {
    int k = 0;
    for (const std::uint32_t count : {100u, 1'000u}) {
      const auto t = Clock::now();
      auto page = api::changes(**client, "tok", std::nullopt, count);
      ms[k++] += ms_since(t);
      if (!page || page->changes.size() != count) {
        state.SkipWithError("the page did not read");
        return;
      }
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms_100"] = ms[0] / n;
  state.counters["ms_1000"] = ms[1] / n;
  state.counters["x10"] = ms[1] / ms[0];
}

// ---- Memory: the peak of a child process

// Runs this program with --child=`mode`; its peak resident memory in MiB, or a negative number
// when it failed. The child reads its own high-water mark (VmHWM), which counts only what it used
// after exec, not the memory of the process that started it.
double child_peak_mib(const std::string& mode) {
  const std::string command = fmt::format("'{}' --child={}", self_path, mode);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(out, "peak_kib=%ld", &kib) != 1) kib = -1;
  const int status = ::pclose(out);
  if (status != 0 || kib < 0) return -1;
  return static_cast<double>(kib) / 1024.0;
}

// The process's own peak resident memory in KiB (VmHWM of /proc/self/status).
long own_peak_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

void report_peaks(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& modes,
                  const std::string& base_mode) {
  for (auto _ : state) {
    const double base = child_peak_mib(base_mode);
    state.counters["base_mib"] = base;
    for (const auto& [name, mode] : modes) {
      const double peak = child_peak_mib(mode);
      if (peak < 0 || base < 0) {
        state.SkipWithError(fmt::format("the child {} failed", mode).c_str());
        return;
      }
      state.counters["peak_mib" + name] = peak;
      state.counters["over_mib" + name] = peak - base;
    }
  }
}

void BM_peak_changes(benchmark::State& state) { report_peaks(state, {{"", "changes-1m"}}, "changes-2"); }

void BM_peak_part_download(benchmark::State& state) {
  report_peaks(state, {{"_256m", "part-256m"}, {"_endless", "part-endless"}}, "part-1k");
}

// The children. Each exits 0 when the engine did what it must.

int child_changes(std::uint64_t entries) {
  test::FakeService fake;
  const std::string entry = R"({"id":"m-000000","kind":"deleted"})";
  fake.on("GET", "/v1/mailbox/changes",
          test::fake::repeated_between(R"({"changes":[)", entry + ",", entries - 1, entry + R"(],"cursor":"c"})"));
  auto client = api::ApiClient::create(fake.url("/v1"));
  if (!client) return 2;
  auto page = api::changes(**client, "tok", std::nullopt, 200);
  const bool refused = !page && page.error().code == "unexpected_response";
  return entries > api::MAX_CHANGES_PAGE_ENTRIES ? !refused : !page;
}

int child_part(std::uint64_t stated_size, std::uint64_t body_chunks, bool expect_success) {
  World w;
  const std::string id = w.mail.deliver(
      ACCOUNT, {.from = "bo@example.org", .subject = "A part", .attachments = {{.id = "p1", .filename = "big.bin"}}});
  bench::check(sync::sync_folder(w.engine(), ACCOUNT, "inbox"));
  bench::check(w.engine().db().run(
      "INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes) VALUES (?1, 'p1', 'big.bin', "
      "'application/octet-stream', ?2)",
      id, static_cast<std::int64_t>(stated_size)));
  const std::string chunk(body_chunks == 1 ? 1024 : 64 << 10, 'x');
  w.fake.on("GET", "/v1/mailbox/messages/:id/parts/:part", test::fake::repeated(chunk, body_chunks, false));
  auto path = reading::download(w.engine(), id, "p1");
  if (!expect_success) return path ? 1 : 0;
  if (!path) return 1;
  std::error_code ec;
  return std::filesystem::file_size(*path, ec) == chunk.size() * body_chunks ? 0 : 1;
}

int run_child(std::string_view mode) {
  if (mode == "changes-1m") return child_changes(1'000'000);
  if (mode == "changes-2") return child_changes(2);
  if (mode == "part-256m") return child_part(std::uint64_t{256} << 20, 4'096, true);
  if (mode == "part-endless") return child_part(1024, std::uint64_t{1} << 16, false);  // 4 GiB
  if (mode == "part-1k") return child_part(1024, 1, true);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  self_path = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 2 && std::string_view(argv[1]).starts_with("--child=")) {
    const int code = run_child(std::string_view(argv[1]).substr(8));
    std::printf("peak_kib=%ld\n", own_peak_kib());
    return code;
  }
  benchmark::RegisterBenchmark("open_attachments/1000:10000", BM_open_attachments)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("conversation_page/300:3000", BM_conversation_page)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("changes_page/100:1000", BM_changes_page)->Iterations(20)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak_changes/1000000", BM_peak_changes)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak_part_download/256MiB:endless", BM_peak_part_download)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
