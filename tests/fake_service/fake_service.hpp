// A loopback fake of the mailbox service for tests and benchmarks.
//
//   kw::test::FakeService fake;                                   // 127.0.0.1, ephemeral port
//   fake.on("GET", "/v1/mailbox/messages/:id", fake::json({{"id", "m1"}}));
//   auto client = kw::api::ApiClient::create(fake.url("/v1"));
//   ...
//   EXPECT_EQ(fake.last().header("authorization"), "Bearer t");
//
// Routes are matched on the raw request path (as sent, still percent-encoded), one pattern
// segment per path segment: ":name" takes one segment (its decoded text lands in `params`), a
// final "*" takes the rest. The route added last wins, so a test can override a default. A
// request that no route takes is answered 404 with the service's error body.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct DataSink;
}  // namespace httplib

namespace kw::test {

class TestCa;

// One part of a multipart/form-data body.
struct FakeFormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string path;                                          // raw, without the query
  std::string query;                                         // raw, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // empty for a multipart form, whose parts are in `form`
  std::vector<FakeFormPart> form;
  std::map<std::string, std::string> params;  // ":name" segments, percent-decoded
  int client_port = 0;                        // tells connections apart
  std::uint64_t arrival = 0;                  // 1 for the fake's first request, 2 for the next, ...

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The value of the first query pair of that name, form-decoded ("+" a blank, "%XX" a byte);
  // none when the query has no such pair.
  std::optional<std::string> query_param(std::string_view name) const;
  // The body as JSON; a discarded value when it is none.
  nlohmann::json json() const;
};

// A body written while it is sent: chunks added after the head has gone, until `close` (or the
// fake stops). Shared between whoever writes and the connection that sends it.
class FakeStream {
 public:
  void write(std::string chunk);
  // Ends the body (the connection then ends as the service closing the stream would).
  void close();
  bool closed() const;
  // How many chunks the connection has handed to the socket so far.
  std::size_t sent() const;

 private:
  friend class FakeService;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::size_t sent_ = 0;
  bool closed_ = false;
};

// What the fake answers.
struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;         // empty: no Content-Type header
  std::int64_t delay_ms = 0;        // wait before the head (ended early when the fake stops)
  std::vector<std::string> chunks;  // sent with chunked transfer encoding after the head
  bool keep_open = false;           // after the chunks, hold the body open until the fake stops
  // After the chunks, what is written to it until it closes.
  std::shared_ptr<FakeStream> stream;
  // A body made while it is sent: `repeat_chunk` `repeat_times` times over, never held whole
  // (answers larger than a test should keep in memory). With `repeat_stated` the head states
  // its length, else it is chunked.
  std::string repeat_chunk;
  std::uint64_t repeat_times = 0;
  bool repeat_stated = false;
  // Written before and after the repeated chunks (a chunked body only): a JSON list of any length
  // is "[", the element and "," `times` times, then the last element and "]".
  std::string repeat_head;
  std::string repeat_tail;
  // The connection closes after the head, before the body it announces: the service did its
  // work, and the client loses the answer (a transport failure on its side).
  bool dropped = false;

  FakeAnswer& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeAnswer& retry_after(std::string value) { return header("Retry-After", std::move(value)); }
  FakeAnswer& replayed() { return header("idempotency-replayed", "true"); }
  FakeAnswer& slow(std::int64_t ms) {
    delay_ms = ms;
    return *this;
  }
  FakeAnswer& drop() {
    dropped = true;
    return *this;
  }
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

// One answer held back before it leaves (`FakeService::hold_next`, `FakeMail::hold`): the answer
// is made when the request arrives (a change route has changed the model), then waits until
// `release` (or until the fake goes away).
class FakeHold {
 public:
  // Waits (real time) until the held request has arrived; false after `timeout`.
  bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void release();

 private:
  friend class FakeService;
  friend class FakeMail;
  void block();  // the handler's side: marks the request arrived and waits for the release
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

namespace fake {
// A JSON answer (Content-Type application/json).
FakeAnswer json(const nlohmann::json& value, int status = 200);
// Any status with a raw body (no Content-Type unless given).
FakeAnswer status(int status, std::string body = {}, std::string content_type = {});
// The service's error body {"error": {"code", "message"}} with a status.
FakeAnswer error(int status, std::string code, std::string message);
// A chunked body.
FakeAnswer chunked(std::vector<std::string> chunks, std::string content_type = "application/octet-stream");
// A body of `chunk` repeated `times` times, made as it is sent; `stated_length` puts its length
// in the head (Content-Length), else it is chunked. FakeService::repeated_bytes counts what left.
FakeAnswer repeated(std::string chunk, std::uint64_t times, bool stated_length,
                    std::string content_type = "application/json");
// A chunked body of `head`, `chunk` repeated `times` times and `tail`, made as it is sent: an answer
// of many records (a changes page of a million entries) that the test never holds whole.
FakeAnswer repeated_between(std::string head, std::string chunk, std::uint64_t times, std::string tail,
                            std::string content_type = "application/json");
// A server-sent event stream (text/event-stream); `keep_open` holds it open after the events.
FakeAnswer event_stream(std::vector<std::string> events, bool keep_open = true);
// One event of a stream: "event: <name>\ndata: <data>\n\n".
std::string sse(std::string_view event, std::string_view data);
}  // namespace fake

class FakeService {
 public:
  // Listens on 127.0.0.1: on `port`, or on an ephemeral port when it is 0.
  explicit FakeService(int port = 0);
  // The same over TLS (cpp-httplib's SSL server) with the certificate that `ca` signed for
  // 127.0.0.1: url() then begins with "https://", and a client trusts `ca.ca_file()`.
  explicit FakeService(const TestCa& ca, int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https in the TLS mode) followed by `prefix`.
  std::string url(std::string_view prefix = "") const;

  // Scripts a route: method (upper case) and path pattern.
  FakeService& on(std::string method, std::string pattern, FakeHandler handler);
  FakeService& on(std::string method, std::string pattern, FakeAnswer answer);
  // The next `times` requests that the route pattern takes get `answer` instead of the route's
  // own, before any route sees them (a change route then changes nothing); later ones are served
  // as usual. Several of these for one route are used up in the order they were added.
  FakeService& fail_next(std::string method, std::string pattern, int times, FakeAnswer answer);
  // Holds the answer to the next request that the route pattern takes (its own answer, or one of
  // `fail_next`) until the hold is released.
  std::shared_ptr<FakeHold> hold_next(std::string method, std::string pattern);

  // The request log, oldest first.
  std::vector<FakeRequest> requests() const;
  FakeRequest last() const;
  std::size_t request_count() const;
  void clear_log();
  // Waits (real time) until at least `count` requests arrived; false after `timeout_ms`.
  bool wait_for_requests(std::size_t count, std::int64_t timeout_ms = 5000) const;
  // The `arrival` of the newest request so far (0 before the first); clear_log keeps it.
  std::uint64_t arrivals() const;
  // Runs `hook` (none: no longer) on the connection's thread for each request once it is in the
  // log, before its route answers it: a test's way to act at that moment.
  void on_arrival(std::function<void(const FakeRequest&)> hook);

  // Bytes of `fake::repeated` bodies written to the sockets so far.
  std::uint64_t repeated_bytes() const { return repeated_bytes_.load(); }

  // Ends every body held open so far (a stream that the service drops).
  void drop_streams();

  // Stops the server: held and slow answers end. Called by the destructor.
  void stop();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    FakeHandler handler;
  };
  struct Failure {
    std::string method;
    std::vector<std::string> segments;
    int left = 0;
    FakeAnswer answer;
  };
  struct Hold {
    std::string method;
    std::vector<std::string> segments;
    std::shared_ptr<FakeHold> hold;
  };
  void start(int port);
  FakeAnswer dispatch(FakeRequest& request);
  // The answer of dispatch, after the hold of the request's route when there is one.
  FakeAnswer answer(FakeRequest& request);
  bool write_stream(FakeStream& stream, httplib::DataSink& sink);
  void hold(std::int64_t ms);  // waits `ms` or until stop

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_ = "http";

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<Failure> failures_;
  std::vector<Hold> holds_;                       // waiting for their request
  std::vector<std::shared_ptr<FakeHold>> taken_;  // every hold made, released at stop
  std::vector<FakeRequest> log_;
  std::uint64_t arrivals_ = 0;
  std::function<void(const FakeRequest&)> on_arrival_;
  bool stopping_ = false;
  std::uint64_t stream_generation_ = 0;
  std::atomic<std::uint64_t> repeated_bytes_{0};
};

}  // namespace kw::test
