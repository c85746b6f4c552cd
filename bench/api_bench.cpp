// The service client's own cost on loopback.
//
// BM_BareCurlGet is the baseline: one reused libcurl easy handle doing the same small GET
// against the same fake service. BM_ApiClientGet sends it through ApiClient (request building,
// the multi handle, the log callsite, JSON parsing); its counters give the overhead
// per request in microseconds and the ratio against the baseline run just before it (target:
// under 50 us overhead). BM_CancelIdleStream measures the time from a cancel to the end of a
// read that waits on an idle event stream (target: under 10 ms).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "fake_service.hpp"
#include "mail_api/client.hpp"

namespace {

using namespace kw;
using Clock = std::chrono::steady_clock;

test::FakeService& service() {
  static test::FakeService* fake = [] {
    auto* f = new test::FakeService();
    f->on("GET", "/v1/mailbox/ping", test::fake::json({{"ok", true}, {"unread", 3}}));
    f->on("GET", "/v1/mailbox/events", test::fake::event_stream({test::fake::sse("ready", "{}")}));
    return f;
  }();
  return *fake;
}

double baseline_ns = 0;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGet(benchmark::State& state) {
  const std::string url = service().url("/v1/mailbox/ping");
  CURL* easy = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "KestrelwingMail/0.1.0");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const auto started = Clock::now();
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body);
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - started).count();
  baseline_ns = elapsed / static_cast<double>(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurlGet)->UseRealTime();

void BM_ApiClientGet(benchmark::State& state) {
  auto client = api::ApiClient::create(service().url("/v1")).value();
  const auto started = Clock::now();
  for (auto _ : state) {
    auto answer = client->send(client->request(api::Method::Get, "/mailbox/ping", "bench-token"));
    if (!answer) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(answer);
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - started).count();
  const double per_request = elapsed / static_cast<double>(state.iterations());
  if (baseline_ns > 0) {
    state.counters["overhead_us"] = (per_request - baseline_ns) / 1000.0;
    state.counters["ratio"] = per_request / baseline_ns;
  }
}
BENCHMARK(BM_ApiClientGet)->UseRealTime();

void BM_CancelIdleStream(benchmark::State& state) {
  auto client = api::ApiClient::create(service().url("/v1")).value();
  for (auto _ : state) {
    auto stream = client->open(client->stream_request(api::Method::Get, "/mailbox/events", "bench-token"));
    if (!stream) {
      state.SkipWithError("stream did not open");
      break;
    }
    auto first = stream->body.next();
    if (!first || !*first) {
      state.SkipWithError("no first event");
      break;
    }
    std::stop_source stop;
    std::atomic<bool> reading{false};
    Clock::time_point ended;
    std::jthread reader([&] {
      reading = true;
      auto idle = stream->body.next(stop.get_token());
      ended = Clock::now();
      benchmark::DoNotOptimize(idle);
    });
    while (!reading) std::this_thread::yield();
    // Let the reader settle into its wait on the idle stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto cancelled = Clock::now();
    stop.request_stop();
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(ended - cancelled).count());
    service().drop_streams();
  }
}
BENCHMARK(BM_CancelIdleStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
