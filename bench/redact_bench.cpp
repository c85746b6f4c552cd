// Scrubbing and logging throughput.
//
//   redact_text/3MiB       a 3 MiB text of log-like lines with 5,000 registered texts
//   fixed_patterns/3MiB    the same text through the fixed patterns alone (no registry)
//   copy_baseline/3MiB     copying the text: the floor everything is measured against
//   log_burst/10000        10,000 log lines through the real subscriber into a log file, a text
//                          registered for a while between every two lines
//   raw_write_baseline     the same lines formatted and written with write(2), nothing scrubbed
//
// Each scrubbing and logging benchmark reports `x_baseline`: its time per run divided by its
// baseline's, measured in the same process, so a busy machine still gives a comparable figure.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kw_base/file_io.hpp"
#include "kw_base/log.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"

namespace {

constexpr std::size_t TEXT_BYTES = 3 * 1024 * 1024;
constexpr int REGISTERED = 5000;
constexpr int BURST_LINES = 10000;

std::string token(int i) {
  return fmt::format("tok_{:08x}_{:016x}", i, 0x9e3779b97f4a7c15ull * static_cast<unsigned>(i + 1));
}
std::string subject(int i) { return fmt::format("Quarterly report number {} for the board", i); }

// 2,500 tokens for good, 2,500 subjects for a while; the text mentions some of each.
const std::string& text() {
  static const std::string t = [] {
    for (int i = 0; i < REGISTERED / 2; ++i) {
      kw::RedactionRegistry::register_text(token(i), kw::RedactionKind::Token);
      kw::register_sensitive_text(subject(i), kw::RedactionKind::Subject);
    }
    std::string out;
    out.reserve(TEXT_BYTES + 256);
    for (int i = 0; out.size() < TEXT_BYTES; ++i) {
      out += fmt::format("2026-03-01T09:04:05.123Z INFO  mail_core::sync: folder pass done account=acc-{} ms={}", i % 7,
                         i % 997);
      if (i % 16 == 0) out += " subject=" + subject(i % (REGISTERED / 2));
      if (i % 16 == 5) out += " auth=" + token(i % (REGISTERED / 2));
      if (i % 32 == 9) out += " from=ann" + std::to_string(i) + "@example.com";
      if (i % 64 == 3) out += " path=/home/ann/.local/share/kestrelwing";
      out += '\n';
    }
    out.resize(TEXT_BYTES);
    return out;
  }();
  return t;
}

template <class F>
double seconds_per_run(F&& run, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

double copy_seconds() {
  static const double s = seconds_per_run([] { benchmark::DoNotOptimize(std::string(text())); }, 50);
  return s;
}

void scrub_benchmark(benchmark::State& state, std::string (*scrub)(std::string_view)) {
  const std::string& t = text();
  for (auto _ : state) benchmark::DoNotOptimize(scrub(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  state.counters["x_baseline"] = seconds_per_run([&] { benchmark::DoNotOptimize(scrub(t)); }, 3) / copy_seconds();
}

void BM_copy_baseline(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) benchmark::DoNotOptimize(std::string(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_copy_baseline)->Name("copy_baseline/3MiB")->Unit(benchmark::kMillisecond);

void BM_redact_text(benchmark::State& state) { scrub_benchmark(state, kw::redact_text); }
BENCHMARK(BM_redact_text)->Name("redact_text/3MiB")->Unit(benchmark::kMillisecond);

void BM_fixed_patterns(benchmark::State& state) { scrub_benchmark(state, kw::redact_fixed_patterns); }
BENCHMARK(BM_fixed_patterns)->Name("fixed_patterns/3MiB")->Unit(benchmark::kMillisecond);

const std::filesystem::path& bench_dir() {
  static const auto* dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_dir(), ec);
    });
    return new std::filesystem::path(pattern);
  }();
  return *dir;
}

void raw_burst(int fd) {
  for (int i = 0; i < BURST_LINES; ++i) {
    const std::string line =
        fmt::format("2026-03-01T09:04:05.123Z INFO  mail_core::bench: line written n={} account=acc-{}\n", i, i % 7);
    kw::file_io::write_all(fd, line);
  }
}

void log_burst(int round) {
  for (int i = 0; i < BURST_LINES; ++i) {
    kw::register_sensitive_text(fmt::format("Subject {} of round {}", i, round), kw::RedactionKind::Subject);
    KW_INFO("mail_core::bench", "line written", {"n", i}, {"account", fmt::format("acc-{}", i % 7)});
  }
}

void BM_raw_write_baseline(benchmark::State& state) {
  const auto path = bench_dir() / "raw.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) raw_burst(fd);
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * BURST_LINES);
}
BENCHMARK(BM_raw_write_baseline)->Name("raw_write_baseline/10000")->Unit(benchmark::kMillisecond);

void BM_log_burst(benchmark::State& state) {
  (void)text();  // the registry holds its 5,000 texts
  auto file = std::make_shared<kw::log::LogFile>(bench_dir() / "logs");
  kw::log::set_default_subscriber(std::make_shared<kw::log::LogSubscriber>(kw::log::Level::Info, file));
  int round = 0;
  for (auto _ : state) log_burst(round++);
  state.SetItemsProcessed(state.iterations() * BURST_LINES);

  const auto raw_path = bench_dir() / "raw-ratio.log";
  const int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  const double raw = seconds_per_run([&] { raw_burst(fd); }, 3);
  ::close(fd);
  state.counters["x_baseline"] = seconds_per_run([&] { log_burst(round++); }, 3) / raw;
  kw::log::set_default_subscriber(nullptr);
}
BENCHMARK(BM_log_burst)->Name("log_burst/10000")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
