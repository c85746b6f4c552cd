// Sanitiser throughput and memory.
//
// Each benchmark sanitises one body and, in the same run, parses the same body with gumbo alone
// (fragment in a div context, its own allocator and destroy) as the baseline: `vs_parse` is the
// sanitiser's time over the bare parse. `peak_per_byte` is the peak of heap bytes in use during
// one sanitiser call over the input size, counted by the malloc wrappers below.
//
// Targets: 8 MB/s or more on the newsletters; every crafted body under 100 ms per 100 KB
// (`ms_per_100KB`).
#include <gumbo.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "html/html.hpp"
#include "mail_html.hpp"

// --- Heap accounting: every allocation of the process goes through these ---

extern "C" {
// glibc's own entry points: the wrappers below call these because calling malloc or free by name
// would recurse into themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Both counters are constant-initialised, so they work for allocations made before any dynamic
// initialiser has run.
std::atomic<long long> g_in_use{0};
std::atomic<long long> g_peak{0};

// Counts a block's usable size, not the size asked for, so note_free can work out the same amount
// from the pointer alone. fetch_add returns the total before the addition, hence the second
// addition to get the new one.
void note_alloc(void* p) {
  if (p == nullptr) return;
  long long now = g_in_use.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once this thread has stored its total or
  // another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void* calloc(std::size_t a, std::size_t b) {
  void* p = __libc_calloc(a, b);
  note_alloc(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  // The old size has to be read before the call, since the block may be gone afterwards.
  note_free(old);
  void* p = __libc_realloc(old, n);
  // Three outcomes: a new block is counted; a null for n == 0 means glibc freed the old block, so
  // nothing is; any other null is a failure that leaves the old block alive, so its size goes back
  // in.
  note_alloc(p != nullptr ? p : (n == 0 ? nullptr : old));
  return p;
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  note_alloc(p);
  return p;
}
// The count happens inside memalign; noting the block here as well would count it twice.
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  *out = memalign(align, n);
  return *out == nullptr ? 12 : 0;
}
void free(void* p) {
  // Must come before the release, because malloc_usable_size needs a live block.
  note_free(p);
  __libc_free(p);
}
}

namespace {

using Clock = std::chrono::steady_clock;

// Returns the median, which one slow run cannot shift: index 1 of 3 sorted times, index 5 of 10.
// `reps` must be at least 1, or the lookup reads an empty vector.
double seconds_of(const std::function<void()>& work, int reps) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void gumbo_parse_only(const std::string& body) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  // With 0, gumbo records no parse errors, so malformed bodies do not add the cost of error
  // records to the baseline.
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, body.data(), body.size());
  gumbo_destroy_output(&options, out);
}

// Measured on a fresh thread, whose parser arena has no chunks kept from earlier calls.
double peak_per_byte(const std::string& body) {
  double result = 0;
  std::thread([&] {
    const long long before = g_in_use.load();
    // Drops the peak to the current level so that earlier, higher peaks do not count. The counters
    // cover the whole process, so the calling thread must stay idle, as it does in join.
    g_peak.store(before);
    benchmark::DoNotOptimize(kw::html::sanitize_mail_html(body));
    result = static_cast<double>(g_peak.load() - before) / static_cast<double>(body.size());
  }).join();
  return result;
}

// Call it after the benchmark loop, when iterations() is final. The counters come from its own
// timed runs, not from the loop. The body must not be empty, since its size is a divisor.
void report(benchmark::State& state, const std::string& body, bool with_parse_baseline) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  const int reps = body.size() > 2'000'000 ? 3 : 10;
  const double sanitize_s = seconds_of([&] { benchmark::DoNotOptimize(kw::html::sanitize_mail_html(body)); }, reps);
  state.counters["MB_per_s"] = static_cast<double>(body.size()) / sanitize_s / 1e6;
  // KB here is 1,000 bytes, while input_KB below divides by 1,024. A 1,000,000-byte body taking
  // 0.05 s gives 5 ms per 100 KB and 20 MB/s.
  state.counters["ms_per_100KB"] = sanitize_s * 1e3 * 100'000.0 / static_cast<double>(body.size());
  if (with_parse_baseline) {
    const double parse_s = seconds_of([&] { gumbo_parse_only(body); }, reps);
    state.counters["parse_MB_per_s"] = static_cast<double>(body.size()) / parse_s / 1e6;
    state.counters["vs_parse"] = sanitize_s / parse_s;
  }
  state.counters["peak_per_byte"] = peak_per_byte(body);
  state.counters["input_KB"] = static_cast<double>(body.size()) / 1024.0;
}

void BM_SanitizeNewsletter(benchmark::State& state) {
  const std::string body = kw::test::newsletter_html(static_cast<std::size_t>(state.range(0)) * 1024, 11);
  for (auto _ : state) benchmark::DoNotOptimize(kw::html::sanitize_mail_html(body));
  report(state, body, true);
}
BENCHMARK(BM_SanitizeNewsletter)->Arg(20)->Arg(100)->Arg(500)->Arg(10 * 1024)->Unit(benchmark::kMillisecond);

// Skips report(), whose counters time the sanitiser; the body is built as in the sanitiser's 100
// case.
void BM_HtmlToTextNewsletter(benchmark::State& state) {
  const std::string body = kw::test::newsletter_html(static_cast<std::size_t>(state.range(0)) * 1024, 11);
  for (auto _ : state) benchmark::DoNotOptimize(kw::html::html_to_text(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_HtmlToTextNewsletter)->Arg(100)->Unit(benchmark::kMillisecond);

// Appends whole units until at least `bytes` long, overshooting by less than one unit: "<p>" to
// 100,000 gives 33,334 units, 100,002 bytes. The unit must not be empty, or the loop would not
// end.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.append(unit);
  return out;
}

// Holds a recipe rather than the text, so a body of megabytes exists only while its own benchmark
// runs.
struct Crafted {
  const char* name;
  std::function<std::string()> make;
};

// The benchmark argument is an index into this list, so DenseRange(0, 10) below has to match its
// 11 entries; a new one needs a wider range.
const std::vector<Crafted>& crafted() {
  static const std::vector<Crafted> bodies = {
      {"100000_nested_divs", [] { return repeat("<div>", 500'000) + "x"; }},
      {"1000000_nested_spans", [] { return repeat("<span>", 6'000'000) + "x"; }},
      {"100_open_b_then_p",
       [] {
         std::string s;
         // An HTML parser keeps at most three identical formatting elements; the differing
         // attribute values stop these 100 from counting as identical.
         for (int i = 0; i < 100; ++i) s += "<b a=" + std::to_string(i) + ">";
         return s + repeat("<p>", 100'000);
       }},
      {"b_x_p_800KB", [] { return repeat("<b>x</p>", 800'000); }},
      // 990 open elements, just under the limit, then tokens that make the parser walk them all.
      {"deep_then_unmatched_p_1MB", [] { return repeat("<span>", 5'940) + repeat("x</p>", 1'000'000); }},
      {"deep_then_li_1MB", [] { return repeat("<span>", 5'940) + repeat("<li></li>", 1'000'000); }},
      {"deep_then_unmatched_end_1MB", [] { return repeat("<span>", 5'940) + repeat("</x>", 1'000'000); }},
      {"css_url_600KB", [] { return "<div style=\"" + repeat("url(//", 600'000) + "\">x</div>"; }},
      {"unclosed_anchors_1MB", [] { return repeat("<a href=x>", 1'000'000); }},
      {"tags_with_64_attributes_1MB",
       [] {
         std::string tag = "<b";
         // Attribute names differ because a parser drops repeats within a tag. The count follows
         // the constant, but the 64 in the label is fixed text.
         for (std::size_t i = 0; i < kw::html::MAX_ATTRIBUTES; ++i) tag += " a" + std::to_string(i);
         return repeat(tag + "></b>", 1'000'000);
       }},
      {"html_tags_with_attributes_1MB",
       [] {
         std::string s;
         // A repeated html tag adds the attributes its root element lacks. Putting j in the names
         // makes all 50 new each time (a0_0, then a1_0), so the root's list keeps growing.
         for (int j = 0; s.size() < 1'000'000; ++j) {
           s += "<html";
           for (int i = 0; i < 50; ++i) s += " a" + std::to_string(j) + "_" + std::to_string(i);
           s += ">";
         }
         return s;
       }},
  };
  return bodies;
}

void BM_SanitizeCrafted(benchmark::State& state) {
  const Crafted& c = crafted()[static_cast<std::size_t>(state.range(0))];
  const std::string body = c.make();
  state.SetLabel(c.name);
  for (auto _ : state) benchmark::DoNotOptimize(kw::html::sanitize_mail_html(body));
  // gumbo alone on deep nesting is the superlinear case the limits exist for; the baseline
  // would take minutes there.
  report(state, body, false);
}
// One iteration is enough, as report() repeats the call 3 or 10 times for its median.
BENCHMARK(BM_SanitizeCrafted)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->Iterations(1);

// A million bare "<" followed by 250,000 "<br " tags, none of which is ever closed by a ">".
void BM_HtmlToTextCrafted(benchmark::State& state) {
  const std::string body = repeat("<", 1'000'000) + repeat("<br ", 1'000'000);
  for (auto _ : state) benchmark::DoNotOptimize(kw::html::html_to_text(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_HtmlToTextCrafted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
