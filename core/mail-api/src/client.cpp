#include "mail_api/client.hpp"

#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/time.hpp"

namespace kw::api {
namespace http {
namespace {

constexpr long CONNECT_TIMEOUT_MS = 10'000;
constexpr long REQUEST_TIMEOUT_MS = 60'000;
constexpr long STREAM_KEEPALIVE_IDLE_S = 30;
constexpr std::size_t STREAM_BUFFER_LIMIT = 1 << 20;
constexpr int MAX_REDIRECTS = 10;

void global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// DNS answers and TLS sessions shared by the two clients (never connections, so a stream never
// runs on a socket opened without its keep-alive).
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle_ != nullptr) curl_share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % LOCKS].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % LOCKS].unlock();
  }
  static constexpr std::size_t LOCKS = 8;
  CURLSH* handle_;
  std::array<std::mutex, LOCKS> locks_;
};

// Easy handles kept for reuse: a reset handle keeps its buffers, so a request does not pay for
// setting one up. The share outlives them.
class HandlePool {
 public:
  explicit HandlePool(std::shared_ptr<Share> share) : share_(std::move(share)) {}
  ~HandlePool() {
    for (CURL* e : idle_) curl_easy_cleanup(e);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* e) {
    curl_easy_reset(e);
    std::lock_guard lock(mu_);
    if (idle_.size() < MAX_IDLE) {
      idle_.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }
  CURLSH* share() const { return share_->handle(); }

 private:
  static constexpr std::size_t MAX_IDLE = 16;
  std::shared_ptr<Share> share_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// One request in flight. Whichever thread drives the multi handle fills it through libcurl's
// callbacks; its owner waits on it.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<HandlePool> pool;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;
  bool streaming = false;
  std::uint64_t body_limit = 0;  // 0: none
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by mu.
  bool head_done = false;
  bool done = false;
  bool cancelled = false;
  bool paused = false;
  bool resume_asked = false;
  std::uint64_t driver_left = 0;  // bumped when a driver leaves while this transfer is in flight
  CURLcode result = CURLE_OK;
  std::uint64_t body_seen = 0;  // bytes of the body taken so far
  bool too_large = false;       // the body went past body_limit
  AnswerHead head;
  std::vector<std::pair<std::string, std::string>> head_lines;
  std::string received;

  ~Transfer() {
    if (easy != nullptr) pool->give(easy);
    curl_slist_free_all(headers);
  }

  std::string error_text() const {
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    std::lock_guard lock(t.mu);
    if (line.starts_with("HTTP/")) {
      t.head_lines.clear();
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      const bool interim = status / 100 == 1;
      if (!interim && !t.head_done) {
        t.head.status = static_cast<std::uint16_t>(status);
        t.head.headers = std::move(t.head_lines);
        t.head_done = true;
        t.cv.notify_all();
      }
      t.head_lines.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = lower(c);
      t.head_lines.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::lock_guard lock(t.mu);
    if (t.streaming && t.received.size() >= STREAM_BUFFER_LIMIT) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The stated length is checked before the body (CURLOPT_MAXFILESIZE_LARGE); this catches a
    // body that states none or more than it said.
    t.body_seen += n;
    if (t.body_limit > 0 && t.body_seen > t.body_limit) {
      t.too_large = true;
      return 0;  // ends the transfer with a write error
    }
    t.received.append(data, n);
    if (t.streaming) t.cv.notify_all();
    return n;
  }
};

// One HTTP client: a multi handle and its connection pool. There is no thread of its own: a
// calling thread that waits for its transfer drives the multi handle for every transfer in
// flight (one driver at a time); the others wait on their transfer and take over when the
// driver leaves. A lone caller thus pays no thread hand-off, and a wake-up of the multi handle
// (curl_multi_wakeup) reaches the driver at once for a new transfer or a cancel.
class Client {
 public:
  struct Settings {
    long timeout_ms = 0;  // 0: none
    long keepalive_idle_s = 0;
  };

  static std::expected<std::shared_ptr<Client>, std::string> create(Settings settings, std::shared_ptr<Share> share) {
    global_init();
    const bool shared = share->handle() != nullptr;
    auto client = std::shared_ptr<Client>(new Client(settings, std::move(share)));
    if (client->multi_ == nullptr || !shared) return std::unexpected("libcurl could not start");
    return client;
  }

  ~Client() {
    // Every transfer belongs to a caller that outlives its wait, so none is left here; a
    // handle still registered is taken off before the multi handle goes.
    for (auto& [t, keep] : active_) curl_multi_remove_handle(multi_, t->easy);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // Prepares the easy handle of a request to `url` (the request's own, or where a redirect
  // leads) reading at most `body_limit` bytes of body (0: no limit); an error text when libcurl
  // refuses it.
  std::expected<std::shared_ptr<Transfer>, std::string> prepare(const Request& request, std::string_view url,
                                                                bool streaming, std::uint64_t body_limit) const {
    auto t = std::make_shared<Transfer>();
    t->pool = pool_;
    t->url = std::string(url);
    t->streaming = streaming;
    t->body_limit = body_limit;
    t->easy = pool_->take();
    if (t->easy == nullptr) return std::unexpected("libcurl could not start");
    CURL* e = t->easy;

    CURLU* parsed = curl_url();
    const CURLUcode url_ok = curl_url_set(parsed, CURLUPART_URL, t->url.c_str(), CURLU_PATH_AS_IS);
    curl_url_cleanup(parsed);
    if (url_ok != CURLUE_OK) return std::unexpected("URL does not parse");

    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
    curl_easy_setopt(e, CURLOPT_USERAGENT, USER_AGENT.data());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     request.timeout() ? static_cast<long>(*request.timeout()) : settings_.timeout_ms);
    if (settings_.keepalive_idle_s > 0) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, settings_.keepalive_idle_s);
    }
    // libcurl follows no redirect itself: the client decides on each (see `redirect_allowed`).
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (body_limit > 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers()) {
      has_content_type = has_content_type || iequals(name, "content-type");
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // libcurl would add a form content type to every body and "Expect: 100-continue" to large
    // ones; the service gets exactly the headers the request was built with.
    if (!has_content_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    const std::string& method = request.method();
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || request.body_bytes()) {
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (request.body_bytes() || method == "POST") {
        if (request.body_bytes()) t->body = *request.body_bytes();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      }
    }
    return t;
  }

  void start(const std::shared_ptr<Transfer>& t) { post(adds_, t); }

  // With `lock` held on t.mu, waits until `ready` holds for the transfer or it is done, driving
  // the multi handle when no one else does. A stop cancels the transfer and waits until it is
  // let go. False when it was cancelled.
  template <class Ready>
  bool wait(Transfer& t, std::unique_lock<std::mutex>& lock, std::stop_token stop, Ready ready) {
    bool cancel_posted = false;
    while (true) {
      if (t.done || ready()) return !t.cancelled && !cancel_posted;
      if (!cancel_posted && stop.stop_requested()) {
        cancel_posted = true;
        lock.unlock();
        post(cancels_, t.shared_from_this());
        lock.lock();
        continue;
      }
      const std::stop_token watch = cancel_posted ? std::stop_token() : stop;
      bool drive = false;
      {
        std::lock_guard client_lock(mu_);
        if (!driving_) driving_ = drive = true;
      }
      if (drive) {
        lock.unlock();
        drive_until(t, watch, ready);
        lock.lock();
        continue;
      }
      const std::uint64_t seen = t.driver_left;
      t.cv.wait(lock, watch, [&] { return t.done || ready() || t.driver_left != seen; });
    }
  }

  // Drops a transfer that nobody reads any more and waits until it is let go.
  void abandon(Transfer& t) {
    std::unique_lock lock(t.mu);
    if (t.done) return;
    lock.unlock();
    post(cancels_, t.shared_from_this());
    lock.lock();
    wait(t, lock, {}, [] { return false; });
  }

  // Lets a paused stream go on once its reader took the buffered bytes.
  void resume(Transfer& t) { post(resumes_, t.shared_from_this()); }

 private:
  Client(Settings settings, std::shared_ptr<Share> share)
      : settings_(settings), pool_(std::make_shared<HandlePool>(std::move(share))), multi_(curl_multi_init()) {}

  void post(std::vector<std::shared_ptr<Transfer>>& queue, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      queue.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  static void finish(Transfer& t, CURLcode result, bool cancelled) {
    std::lock_guard lock(t.mu);
    t.result = result;
    t.cancelled = cancelled;
    t.done = true;
    t.cv.notify_all();
  }

  // Runs the multi handle until `own` is done or ready, or `stop` is requested; then hands the
  // wheel to the others.
  template <class Ready>
  void drive_until(Transfer& own, const std::stop_token& stop, Ready& ready) {
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
    std::vector<std::shared_ptr<Transfer>> adds, cancels, resumes;
    while (true) {
      {
        std::lock_guard lock(mu_);
        adds.swap(adds_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
      }
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active_.emplace(t.get(), t);
        } else {
          finish(*t, CURLE_FAILED_INIT, false);
        }
      }
      for (const auto& t : cancels) {
        const auto it = active_.find(t.get());
        if (it == active_.end()) continue;  // finished meanwhile
        curl_multi_remove_handle(multi_, t->easy);
        finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
        active_.erase(it);
      }
      for (const auto& t : resumes) {
        if (!active_.contains(t.get())) continue;
        {
          std::lock_guard lock(t->mu);
          t->paused = false;
          t->resume_asked = false;
        }
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      adds.clear();
      cancels.clear();
      resumes.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        const auto it = active_.find(t);
        if (it == active_.end()) continue;
        const auto keep = it->second;
        active_.erase(it);
        finish(*t, result, false);
      }
      {
        std::lock_guard lock(own.mu);
        if (own.done || ready()) break;
      }
      if (stop.stop_requested()) break;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Whoever waits on a transfer still in flight may take over now.
    std::vector<std::shared_ptr<Transfer>> waiting;
    {
      std::lock_guard lock(mu_);
      for (const auto& [t, keep] : active_) waiting.push_back(keep);
      waiting.insert(waiting.end(), adds_.begin(), adds_.end());
      waiting.insert(waiting.end(), cancels_.begin(), cancels_.end());
      driving_ = false;
    }
    for (const auto& t : waiting) {
      std::lock_guard lock(t->mu);
      ++t->driver_left;
      t->cv.notify_all();
    }
  }

  Settings settings_;
  std::shared_ptr<HandlePool> pool_;
  CURLM* multi_;
  std::mutex mu_;  // the queues and the driver's seat
  bool driving_ = false;
  std::vector<std::shared_ptr<Transfer>> adds_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::vector<std::shared_ptr<Transfer>> resumes_;
  // Touched only by the thread in the driver's seat.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
};

}  // namespace http

namespace {

using nlohmann::json;

// The URL's path for the log: without scheme, host and query, with the base URL's own path.
std::string_view log_path(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto slash = url.find_first_of("/?#");
    url.remove_prefix(slash == std::string_view::npos ? url.size() : slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

std::string_view trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A request that carries a body or credentials follows no redirect at all: a body may hold a
// password, and a redirect must never carry either to where the service did not ask for them.
bool may_follow(const Request& request) {
  if (request.has_token() || request.body_bytes()) return false;
  for (const auto& [name, value] : request.headers()) {
    if (http::iequals(name, "authorization") || http::iequals(name, "cookie")) return false;
  }
  return true;
}

// The absolute URL a Location value names, read against the URL that answered.
std::optional<std::string> resolve(std::string_view base, std::string_view location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, std::string(base).c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, std::string(location).c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

// Where an answer's redirect leads, when the client may go there: the head is a redirect with a
// Location, the request may follow one, and the target keeps the origin.
std::optional<std::string> redirect_target(const Request& request, const http::Transfer& t) {
  if (!t.head_done || !is_redirect(t.head.status) || !may_follow(request)) return std::nullopt;
  const auto location = t.head.header("location");
  if (!location) return std::nullopt;
  auto target = resolve(t.url, *location);
  if (!target || !redirect_allowed(t.url, *target)) return std::nullopt;
  return target;
}

bool went_too_large(const http::Transfer& t) { return t.too_large || t.result == CURLE_FILESIZE_EXCEEDED; }

// Why a transfer has no (whole) answer.
ServiceError transfer_error(const http::Transfer& t) {
  if (went_too_large(t)) return ServiceError::answer_too_large(t.body_limit);
  return ServiceError::from_transport(t.error_text(), t.url);
}

}  // namespace

// --- AnswerHead

std::optional<std::string_view> AnswerHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> AnswerHead::text_header(std::string_view name) const {
  auto value = header(name);
  if (value && !is_visible_ascii(*value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> AnswerHead::content_length() const {
  const auto value = header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// --- BodyStream

BodyStream::BodyStream(std::shared_ptr<http::Client> client, std::shared_ptr<http::Transfer> transfer)
    : client_(std::move(client)), transfer_(std::move(transfer)) {}

BodyStream::BodyStream(BodyStream&& other) noexcept = default;

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    abandon();
    client_ = std::move(other.client_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

BodyStream::~BodyStream() { abandon(); }

void BodyStream::abandon() {
  if (transfer_) client_->abandon(*transfer_);
  transfer_.reset();
  client_.reset();
}

ServiceResult<std::optional<std::string>> BodyStream::next(std::stop_token stop) {
  if (!transfer_) return std::optional<std::string>();
  http::Transfer& t = *transfer_;
  std::unique_lock lock(t.mu);
  if (!client_->wait(t, lock, stop, [&] { return !t.received.empty(); })) {
    return std::unexpected(ServiceError::cancelled());
  }
  if (!t.received.empty()) {
    std::string chunk = std::move(t.received);
    t.received.clear();
    if (t.paused && !t.resume_asked) {
      t.resume_asked = true;
      lock.unlock();
      client_->resume(t);
    }
    return std::optional<std::string>(std::move(chunk));
  }
  if (t.result != CURLE_OK) return std::unexpected(transfer_error(t));
  return std::optional<std::string>();
}

// --- ApiClient

namespace {

ApiError http_client_error(std::string_view why) {
  ApiError e;
  e.kind = ErrorKind::Network;
  e.code = "http_client";
  e.message = "The connection to Kestrelwing could not be set up (http client: " + std::string(why) + ").";
  return e;
}

}  // namespace

kw::Result<std::shared_ptr<ApiClient>> ApiClient::create(std::string_view base_url) {
  auto share = std::make_shared<http::Share>();
  auto request_client = http::Client::create({http::REQUEST_TIMEOUT_MS, 0}, share);
  if (!request_client) return kw::fail(http_client_error(request_client.error()));
  auto stream_client = http::Client::create({0, http::STREAM_KEEPALIVE_IDLE_S}, share);
  if (!stream_client) return kw::fail(http_client_error(stream_client.error()));
  auto client = std::shared_ptr<ApiClient>(new ApiClient());
  client->request_client_ = std::move(*request_client);
  client->stream_client_ = std::move(*stream_client);
  client->base_url_ = std::string(trim_slashes(base_url));
  return client;
}

ApiClient::~ApiClient() = default;

Request ApiClient::make(Channel channel, Method method, const RequestPath& path,
                        std::optional<std::string_view> token) const {
  const auto& filled = path.get();
  Request request(channel, method, filled ? base_url_ + *filled : base_url_);
  if (!filled) request.break_with(filled.error());
  request.bound(request.url().size(), MAX_URL_BYTES, "path");
  if (token) {
    request.header("Authorization", "Bearer " + std::string(*token));
    request.has_token_ = true;
  }
  return request;
}

Request ApiClient::request(Method method, const RequestPath& path, std::string_view token) const {
  return make(Channel::Request, method, path, token);
}

Request ApiClient::unauthenticated(Method method, const RequestPath& path) const {
  return make(Channel::Request, method, path, std::nullopt);
}

Request ApiClient::stream_request(Method method, const RequestPath& path, std::string_view token) const {
  return make(Channel::Stream, method, path, token);
}

Request ApiClient::outside_request(Method method, std::string_view url) const {
  return Request(Channel::Request, method, std::string(url));
}

const std::shared_ptr<http::Client>& ApiClient::client_for(const Request& request) const {
  return request.channel() == Channel::Stream ? stream_client_ : request_client_;
}

namespace {

// Sends a request and waits for its answer: the whole body, or with `head_only` the head (the
// body then streams). Follows the redirects the client allows, each as a fresh transfer, at most
// MAX_REDIRECTS in a row. The transfer of the last answer (which may have failed: see its
// result), or why none started.
ServiceResult<std::shared_ptr<http::Transfer>> run(http::Client& client, const Request& request, bool head_only,
                                                   std::uint64_t body_limit, std::stop_token stop) {
  std::string url = request.url();
  for (int redirects = 0;; ++redirects) {
    auto prepared = client.prepare(request, url, head_only, body_limit);
    if (!prepared) return std::unexpected(ServiceError::from_transport(prepared.error(), request.url()));
    std::shared_ptr<http::Transfer> transfer = std::move(*prepared);
    http::Transfer& t = *transfer;
    client.start(transfer);
    bool failed = false;
    {
      std::unique_lock lock(t.mu);
      const bool waited = head_only ? client.wait(t, lock, stop, [&] { return t.head_done; })
                                    : client.wait(t, lock, stop, [] { return false; });
      if (!waited) return std::unexpected(ServiceError::cancelled());
      failed = t.done && t.result != CURLE_OK;
    }
    // The head, once there, is never written again.
    auto target = failed ? std::nullopt : redirect_target(request, t);
    if (!target) return transfer;
    if (redirects == http::MAX_REDIRECTS) {
      if (head_only) client.abandon(t);
      return std::unexpected(ServiceError::from_transport(
          fmt::format("Maximum ({}) redirects followed", http::MAX_REDIRECTS), request.url()));
    }
    if (head_only) client.abandon(t);  // the redirect's own body is of no use
    url = std::move(*target);
  }
}

}  // namespace

bool redirect_allowed(std::string_view from_url, std::string_view to_url) {
  struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
  };
  auto origin = [](std::string_view url) -> std::optional<Origin> {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
      char* parts[3] = {};
      const bool ok = curl_url_get(u, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
                      curl_url_get(u, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
                      curl_url_get(u, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK;
      if (ok) {
        Origin o{parts[0], parts[1], parts[2]};
        for (auto* text : {&o.scheme, &o.host}) {
          for (char& c : *text) c = http::lower(c);
        }
        out = std::move(o);
      }
      for (char* part : parts) curl_free(part);
    }
    curl_url_cleanup(u);
    return out;
  };
  const auto from = origin(from_url);
  const auto to = origin(to_url);
  if (!from || !to || *from != *to) return false;
  return to->scheme == "https" || to->scheme == "http";
}

ServiceResult<Answer> ApiClient::fetch(Request request, std::stop_token stop) const {
  return fetch_whole(std::move(request), false, stop);
}

ServiceResult<Answer> ApiClient::fetch_naming_url(Request request, std::stop_token stop) const {
  return fetch_whole(std::move(request), true, stop);
}

ServiceResult<Answer> ApiClient::fetch_whole(Request request, bool name_url, std::stop_token stop) const {
  if (request.error()) return std::unexpected(*request.error());
  auto transfer = run(*client_for(request), request, false, request.answer_limit().value_or(0), stop);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  http::Transfer& t = **transfer;
  if (t.result != CURLE_OK || !t.head_done) {
    if (name_url && !went_too_large(t)) return std::unexpected(ServiceError::network(t.error_text()));
    return std::unexpected(transfer_error(t));
  }
  return Answer{std::move(t.head), std::move(t.received)};
}

ServiceResult<StreamAnswer> ApiClient::open(Request request, std::stop_token stop) const {
  if (request.error()) return std::unexpected(*request.error());
  const auto& client = client_for(request);
  auto transfer = run(*client, request, true, request.answer_limit().value_or(0), stop);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  http::Transfer& t = **transfer;
  std::unique_lock lock(t.mu);
  if (!t.head_done) return std::unexpected(transfer_error(t));
  AnswerHead head = t.head;
  lock.unlock();
  return StreamAnswer{std::move(head), BodyStream(client, std::move(*transfer))};
}

ServiceResult<ApiClient::JsonAnswer> ApiClient::send_for_decoding(Request request, kw::json::Repeats repeats,
                                                                  std::stop_token stop) const {
  if (request.error()) return std::unexpected(*request.error());
  const std::string_view method = request.method();
  const std::string_view path = log_path(request.url());
  const std::int64_t started = time::mono_ms();
  const std::uint64_t limit = std::min(request.answer_limit().value_or(JSON_ANSWER_LIMIT), JSON_ANSWER_LIMIT);
  auto transfer = run(*client_for(request), request, false, limit, stop);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  http::Transfer& t = **transfer;  // done: nothing else touches it now
  const std::int64_t ms = time::mono_ms() - started;
  if (went_too_large(t)) {
    KW_DEBUG(LOG_TARGET, "request failed: answer too large", {"method", method}, {"path", path}, {"ms", ms});
    return std::unexpected(transfer_error(t));
  }
  if (!t.head_done) {
    KW_DEBUG(LOG_TARGET, "request failed: no answer", {"method", method}, {"path", path}, {"ms", ms});
    return std::unexpected(transfer_error(t));
  }
  const AnswerHead& head = t.head;
  KW_DEBUG(LOG_TARGET, "request", {"method", method}, {"path", path}, {"status", head.status}, {"ms", ms});

  std::optional<std::uint64_t> retry_after;
  if (const auto value = head.header("retry-after")) retry_after = parse_retry_after(*value);
  const auto replayed = head.header("idempotency-replayed");
  const bool replay = replayed && *replayed == "true";
  if (t.result != CURLE_OK) return std::unexpected(transfer_error(t));

  std::string body = std::move(t.received);
  if (!head.success()) return std::unexpected(ServiceError::from_status(head.status, body, retry_after));
  if (head.status == 204 || body.empty()) return JsonAnswer{json(nullptr), std::move(body)};
  auto parsed = kw::json::parse(body, repeats, request.answer_value_limit());
  if (!parsed) return std::unexpected(undecodable(parsed.error(), body, request.answer_carries_tokens()));
  json value = std::move(*parsed);
  if (replay && value.is_object()) value["__replayed"] = true;
  return JsonAnswer{std::move(value), std::move(body)};
}

ServiceResult<json> ApiClient::send(Request request, std::stop_token stop) const {
  auto answer = send_for_decoding(std::move(request), kw::json::Repeats::LastWins, stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->json);
}

ServiceError ApiClient::undecodable(std::string_view decoder_error, std::string_view body, bool secret) {
  return secret ? ServiceError::unexpected_token_answer() : ServiceError::unexpected_response(decoder_error, body);
}

}  // namespace kw::api
