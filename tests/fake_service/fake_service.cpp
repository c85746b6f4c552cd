/*
 * Serves scripted HTTP answers on 127.0.0.1. An httplib worker thread copies a request into a
 * FakeRequest, `answer` and `dispatch` choose a FakeAnswer for it, and the handler made in `start`
 * turns that into a plain, chunked, repeated, streamed or cut-off response. `mu_` guards the
 * routes, failures, holds, log and stop flag; it is released before hooks, route handlers, holds
 * and socket writes run, so a handler can add a route or read the log without deadlock. `cv_` is
 * shared by waits for arrivals, dropped streams and stop, so each wait needs its own predicate.
 * The constructor returns only once the server runs, and `stop` must wake blocked workers before
 * it joins the thread.
 */
#include "fake_service.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "fake_tls.hpp"
#include "kw_base/json.hpp"
#include "listen_queue.hpp"

namespace kw::test {
namespace {

// A proxy from the environment would stand between the tests and the loopback fake. Set before
// main, while no thread runs: HTTP clients on other threads read the environment at every
// transfer, and setenv beside them is a data race.
const bool no_proxy_for_loopback = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 0);
  // The result only gives the constant something to hold. The final 0 of setenv leaves a no_proxy
  // that is already set unchanged.
  return true;
}();

// One leading slash is dropped and empty segments are kept: "/a/b" gives {"a", "b"}, "/a/" gives
// {"a", ""}, and both "/" and "" give {""}. A trailing slash therefore makes a different path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The -1 for a character that is no hex digit lets percent_decode copy a malformed escape through
// unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path segment, or (with `plus_is_blank`) a form-encoded query key or value.
std::string percent_decode(std::string_view s, bool plus_is_blank = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_blank && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape cut short at the end, such as "%4", fails
      // the length test above and is copied as it stands.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Fills `params` while it compares, so a failed match can leave entries behind; callers pass a
// fresh map for each pattern. Literal segments are compared undecoded.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             std::map<std::string, std::string>& params) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*" && i + 1 == pattern.size()) return true;
    if (i >= path.size()) return false;
    if (!pattern[i].empty() && pattern[i].front() == ':') {
      // Decoding comes after the split, so an id sent as "x%2Fy" stays one segment and arrives as
      // "x/y".
      params[pattern[i].substr(1)] = percent_decode(path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  // The loop only proves that the pattern fits the start of the path; a longer path is turned down
  // here.
  return pattern.size() == path.size();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return value;
  }
  return std::nullopt;
}

std::optional<std::string> FakeRequest::query_param(std::string_view name) const {
  const std::string_view all = query;
  for (std::size_t start = 0; start <= all.size();) {
    // The min turns "not found" into the end of the query, so after the last pair `start` is one
    // past the size and the loop ends.
    const auto amp = std::min(all.find('&', start), all.size());
    const std::string_view pair = all.substr(start, amp - start);
    const auto eq = pair.find('=');
    // The key is decoded before the comparison, so `name` is given in plain text. Without "=" the
    // whole pair is the key.
    if (percent_decode(pair.substr(0, eq), true) == name) {
      // Splits at the first "=" only: "a=1=2" gives "1=2". A bare "a" gives an empty string, which
      // a caller can tell from an absent key.
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    start = amp + 1;
  }
  return std::nullopt;
}

nlohmann::json FakeRequest::json() const {
  return kw::json::parse(body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
}

namespace fake {

FakeAnswer json(const nlohmann::json& value, int status) {
  FakeAnswer a;
  a.status = status;
  a.body = value.dump();
  a.content_type = "application/json";
  return a;
}

FakeAnswer status(int status, std::string body, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

FakeAnswer error(int status, std::string code, std::string message) {
  // nlohmann reads a braced list of pairs that start with a string as an object, which makes this
  // {"error": {"code": ..., "message": ...}}.
  return json({{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}}, status);
}

FakeAnswer chunked(std::vector<std::string> chunks, std::string content_type) {
  FakeAnswer a;
  a.chunks = std::move(chunks);
  a.content_type = std::move(content_type);
  return a;
}

FakeAnswer repeated(std::string chunk, std::uint64_t times, bool stated_length, std::string content_type) {
  FakeAnswer a;
  a.repeat_chunk = std::move(chunk);
  a.repeat_times = times;
  a.repeat_stated = stated_length;
  a.content_type = std::move(content_type);
  return a;
}

FakeAnswer repeated_between(std::string head, std::string chunk, std::uint64_t times, std::string tail,
                            std::string content_type) {
  // Always chunked: a stated length is computed from the repeated chunks alone and would not count
  // the head and tail.
  FakeAnswer a = repeated(std::move(chunk), times, false, std::move(content_type));
  a.repeat_head = std::move(head);
  a.repeat_tail = std::move(tail);
  return a;
}

FakeAnswer event_stream(std::vector<std::string> events, bool keep_open) {
  FakeAnswer a = chunked(std::move(events), "text/event-stream");
  a.keep_open = keep_open;
  return a;
}

// The blank line ends the event. `data` goes out as a single data field, so it must not contain a
// line break.
std::string sse(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out.append(event).append("\ndata: ").append(data).append("\n\n");
  return out;
}

}  // namespace fake

FakeService::FakeService(int port) : server_(std::make_unique<httplib::Server>()) { start(port); }

FakeService::FakeService(const TestCa& ca, int port)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str())), scheme_("https") {
  // Checked before `start` creates the thread, so a bad certificate fails in the constructor with
  // nothing to join.
  if (!server_->is_valid()) throw std::runtime_error("the fake service could not load its TLS certificate");
  start(port);
}

void FakeService::start(int port) {
  // Each connection holds a worker of the server while it is open, kept-alive ones included.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // High enough that the server does not close a connection in mid-test because of the number of
  // requests it has carried.
  server_->set_keep_alive_max_count(1'000'000);
  // In seconds: an idle connection gives its worker back after this time.
  server_->set_keep_alive_timeout(2);
  // Small chunks and events leave at once instead of waiting to be merged with later ones.
  server_->set_tcp_nodelay(true);

  // Runs on a worker thread, for several connections at once. The first case that applies decides
  // the body: dropped, repeated, stream, chunks or keep_open, then the plain body; fields of the
  // later cases are ignored, except that a stream sends `chunks` first.
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    FakeRequest request;
    request.method = in.method;
    const auto q = in.target.find('?');
    // Taken from the target because httplib's own path is already decoded, and routes are matched
    // on the raw text.
    request.path = in.target.substr(0, q);
    if (q != std::string::npos) request.query = in.target.substr(q + 1);
    for (const auto& [name, value] : in.headers) {
      std::string key = name;
      for (char& c : key) c = lower(c);
      // httplib adds these itself; they never came from the client.
      if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
      request.headers.emplace_back(std::move(key), value);
    }
    request.body = in.body;
    request.client_port = in.remote_port;
    for (const auto& [name, part] : in.files) {
      request.form.push_back(FakeFormPart{part.name, part.filename, part.content_type, part.content});
    }
    FakeAnswer answer = this->answer(request);
    // The request is logged and its route has run by now, so a client that gives up during the
    // delay has still caused the route's effects.
    if (answer.delay_ms > 0) hold(answer.delay_ms);

    out.status = answer.status;
    for (const auto& [name, value] : answer.headers) out.set_header(name, value);
    if (answer.dropped) {
      // A provider that writes nothing of the length it states ends the connection there.
      const std::size_t stated = std::max<std::size_t>(answer.body.size(), 1);
      // An empty body is announced as 1 byte, since with a length of 0 the client would miss
      // nothing and see a complete answer.
      out.set_content_provider(stated, answer.content_type.empty() ? "application/octet-stream" : answer.content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (answer.repeat_times > 0) {
      // httplib calls the provider after this handler has returned, when `answer` is gone. Shared
      // pointers keep the text alive and make copies of the lambda cheap.
      auto chunk = std::make_shared<std::string>(std::move(answer.repeat_chunk));
      auto ends = std::make_shared<std::pair<std::string, std::string>>(std::move(answer.repeat_head),
                                                                        std::move(answer.repeat_tail));
      // Counts the repeated chunks only: 1000 times a 5-byte chunk is 5000, whatever the head and
      // tail hold.
      const std::uint64_t total = answer.repeat_times * chunk->size();
      const std::string type = answer.content_type.empty() ? "application/octet-stream" : answer.content_type;
      // Writes whole chunks from `offset` (always a multiple of the chunk's size) on; the head and
      // tail go with a chunked body, which is written in one call from offset 0.
      auto provide = [this, chunk, ends, total](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0 && !ends->first.empty() && !sink.write(ends->first.data(), ends->first.size())) return false;
        for (std::uint64_t at = offset; at < total; at += chunk->size()) {
          if (!sink.write(chunk->data(), chunk->size())) return false;
          // Counted after a successful write, without the head and tail. The counter is atomic
          // because `mu_` is not held here.
          repeated_bytes_ += chunk->size();
        }
        if (!ends->second.empty() && !sink.write(ends->second.data(), ends->second.size())) return false;
        // `done` can be empty when the length is stated, and calling an empty std::function
        // throws.
        if (sink.done) sink.done();
        return true;
      };
      if (answer.repeat_stated) {
        out.set_content_provider(total, type, [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return provide(offset, sink);
        });
      } else {
        out.set_chunked_content_provider(
            type, [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
      }
      return;
    }
    if (answer.stream) {
      auto stream = answer.stream;
      auto chunks = std::make_shared<std::vector<std::string>>(std::move(answer.chunks));
      out.set_chunked_content_provider(answer.content_type.empty() ? "application/octet-stream" : answer.content_type,
                                       [this, stream, chunks](std::size_t, httplib::DataSink& sink) {
                                         for (const auto& chunk : *chunks) {
                                           if (!sink.write(chunk.data(), chunk.size())) return false;
                                         }
                                         return write_stream(*stream, sink);
                                       });
      return;
    }
    if (answer.chunks.empty() && !answer.keep_open) {
      if (!answer.content_type.empty()) {
        out.set_content(answer.body, answer.content_type);
      } else {
        out.body = answer.body;
      }
      return;
    }
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(answer.chunks));
    const bool keep_open = answer.keep_open;
    out.set_chunked_content_provider(answer.content_type.empty() ? "application/octet-stream" : answer.content_type,
                                     [this, chunks, keep_open](std::size_t, httplib::DataSink& sink) {
                                       // Read before the first chunk is written, so a drop_streams
                                       // during the writes is not missed: with 0 read here and 1
                                       // set meanwhile, the wait below ends at once.
                                       std::uint64_t generation = 0;
                                       {
                                         std::lock_guard lock(mu_);
                                         generation = stream_generation_;
                                       }
                                       for (const auto& chunk : *chunks) {
                                         if (!sink.write(chunk.data(), chunk.size())) return false;
                                       }
                                       if (keep_open) {
                                         std::unique_lock lock(mu_);
                                         cv_.wait(lock, [&] { return stopping_ || stream_generation_ != generation; });
                                         // Returning false without sink.done() leaves out the
                                         // final chunk, so the client sees a broken connection and
                                         // not a finished body.
                                         return false;
                                       }
                                       sink.done();
                                       return true;
                                     });
  };
  // Unlike ".", this class also matches line breaks, which a decoded path can contain. Every path
  // thus reaches the handler, and `dispatch` does the routing.
  const std::string any = "[\\s\\S]*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);

  if (port > 0) {
    // The library's default shares the port (SO_REUSEPORT): a second fake on a fixed port would
    // bind silently beside the first and answer half the requests.
    server_->set_socket_options([](int sock) {
      // Allows a fixed port to be bound again while connections of an earlier fake linger in
      // TIME_WAIT.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // A failed bind becomes -1 so that one check below serves both branches.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("the fake service could not bind 127.0.0.1");
  widen_listen_queue(port_);
  // Binding happened on the constructing thread, so `port_` is final and a failure could be
  // thrown; only the accept loop runs here.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the server runs would be lost, and the listening thread would never end.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

void FakeStream::write(std::string chunk) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(chunk));
  }
  cv_.notify_all();
}

// Chunks already queued are still sent, because write_stream ends only when the queue is empty as
// well.
void FakeStream::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Also turns true when a write to the client failed, which tells the writer that nobody reads any
// more.
bool FakeStream::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Counts chunks taken from the queue, not those of FakeAnswer::chunks sent ahead of them.
std::size_t FakeStream::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// Takes the whole queue under the stream's lock and writes it without, so a slow client does not
// block `write`. Taking empties the queue: if two connections serve one stream, each chunk reaches
// only one of them.
bool FakeService::write_stream(FakeStream& stream, httplib::DataSink& sink) {
  for (;;) {
    std::vector<std::string> ready;
    {
      std::unique_lock lock(stream.mu_);
      // Polled so that a stopping fake is noticed too.
      stream.cv_.wait_for(lock, std::chrono::milliseconds(20),
                          [&] { return stream.closed_ || !stream.queue_.empty(); });
      ready.swap(stream.queue_);
      // A closed stream with chunks left goes round once more: they are written first, and the
      // next pass finds the queue empty.
      if (ready.empty() && stream.closed_) break;
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
    }
    for (const auto& chunk : ready) {
      if (!sink.write(chunk.data(), chunk.size())) {
        stream.close();
        return false;
      }
      std::lock_guard lock(stream.mu_);
      ++stream.sent_;
    }
  }
  sink.done();
  return true;
}

// Marks the stop, wakes every blocked worker, then stops the server and joins. The order matters,
// since the server thread ends only after its workers have.
void FakeService::stop() {
  std::vector<std::shared_ptr<FakeHold>> holds;
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    // Copied so that the holds are released without `mu_`, as each has a lock of its own.
    holds = taken_;
  }
  // A worker in FakeHold::block waits on the hold's own condition and does not see `stopping_`;
  // without this the join below would hang.
  for (auto& h : holds) h->release();
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Ends the bodies that wait because of `keep_open`; FakeStream bodies do not look at the
// generation. Being a counter and not a flag, it leaves bodies opened afterwards alone.
void FakeService::drop_streams() {
  {
    std::lock_guard lock(mu_);
    ++stream_generation_;
  }
  cv_.notify_all();
}

std::string FakeService::url(std::string_view prefix) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
}

FakeService& FakeService::on(std::string method, std::string pattern, FakeHandler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
  return *this;
}

FakeService& FakeService::on(std::string method, std::string pattern, FakeAnswer answer) {
  // Each request gets its own copy, so the moves in the server's handler leave the scripted answer
  // whole. A `stream` in it is a pointer and stays shared by all copies.
  return on(std::move(method), std::move(pattern), [answer](const FakeRequest&) { return answer; });
}

bool FakeHold::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_; });
}

// May come before the request does: the flag stays set, and `block` then returns at once.
void FakeHold::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// Has no timeout of its own; it ends by `release`, which FakeService::stop also calls.
void FakeHold::block() {
  std::unique_lock lock(mu_);
  held_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

std::shared_ptr<FakeHold> FakeService::hold_next(std::string method, std::string pattern) {
  auto hold = std::make_shared<FakeHold>();
  std::lock_guard lock(mu_);
  holds_.push_back(Hold{std::move(method), split_path(pattern), hold});
  // The entry in `holds_` goes when its request arrives; this second reference lets `stop` still
  // find and release the hold.
  taken_.push_back(hold);
  return hold;
}

// Claims a hold first, dispatches, and only then blocks, so the log and the route's effects are
// visible while the answer is held.
FakeAnswer FakeService::answer(FakeRequest& request) {
  std::shared_ptr<FakeHold> held;
  {
    const auto segments = split_path(request.path);
    std::lock_guard lock(mu_);
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
      std::map<std::string, std::string> params;
      if (it->method == request.method && matches(it->segments, segments, params)) {
        held = it->hold;
        // A hold serves one request, the oldest matching one first. The erase invalidates the
        // iterator, hence the break.
        holds_.erase(it);
        break;
      }
    }
  }
  FakeAnswer out = dispatch(request);
  if (held) held->block();
  return out;
}

FakeService& FakeService::fail_next(std::string method, std::string pattern, int times, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{std::move(method), split_path(pattern), times, std::move(answer)});
  return *this;
}

// Chooses the failure or route and logs the request under one lock, then runs the hook and handler
// outside it.
FakeAnswer FakeService::dispatch(FakeRequest& request) {
  const auto segments = split_path(request.path);
  std::optional<FakeAnswer> failed;
  FakeHandler handler;
  std::function<void(const FakeRequest&)> arrived;
  {
    std::lock_guard lock(mu_);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      std::map<std::string, std::string> params;
      if (it->method != request.method || !matches(it->segments, segments, params)) continue;
      failed = it->answer;
      // With `times` 2 the first request leaves 1 and the second leaves 0, which removes the
      // entry. The answer is copied above because the erase destroys it.
      if (--it->left <= 0) failures_.erase(it);
      request.params = std::move(params);
      break;
    }
    // Runs from the newest route back and stops at the first match; a scripted failure skips the
    // routes altogether.
    for (auto it = routes_.rbegin(); !failed && it != routes_.rend() && !handler; ++it) {
      std::map<std::string, std::string> params;
      if (it->method == request.method && matches(it->segments, segments, params)) {
        handler = it->handler;
        request.params = std::move(params);
      }
    }
    // Numbered and logged under the same lock, so log order and arrival numbers agree. `params` is
    // already set and appears in the log, and requests without a route are logged too.
    request.arrival = ++arrivals_;
    log_.push_back(request);
    // Copied so that another thread can replace the hook while this one runs.
    arrived = on_arrival_;
  }
  // Wakes wait_for_requests before the hook and handler run, so a test that returns from that wait
  // cannot assume the route's effects have happened.
  cv_.notify_all();
  if (arrived) arrived(request);
  if (failed) return std::move(*failed);
  if (!handler) return fake::error(404, "not_found", "No such route in the fake service.");
  return handler(request);
}

void FakeService::hold(std::int64_t ms) {
  std::unique_lock lock(mu_);
  // Arrivals and dropped streams also signal `cv_`; the predicate keeps them from cutting the
  // delay short.
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// With an empty log this is a default request, whose `arrival` is 0.
FakeRequest FakeService::last() const {
  std::lock_guard lock(mu_);
  return log_.empty() ? FakeRequest{} : log_.back();
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

std::uint64_t FakeService::arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

void FakeService::on_arrival(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mu_);
  on_arrival_ = std::move(hook);
}

void FakeService::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Counts the log, not `arrivals_`: after three requests and a clear_log, a count of 1 waits for
// the fourth.
bool FakeService::wait_for_requests(std::size_t count, std::int64_t timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= count; });
}

}  // namespace kw::test
