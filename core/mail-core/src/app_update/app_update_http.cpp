// The HTTPS client of the update roads: one libcurl easy handle, https only, no credentials,
// redirects judged here one by one.
#include <algorithm>
#include <chrono>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app_update/app_update.hpp"
#include "mail_core/services.hpp"
#include "url/url.hpp"

namespace kw::services {

// Fetches an https address over libcurl and hands a 2xx body to the caller chunk by chunk.
// http_client starts libcurl, fills a Handle and wraps it in an HttpsClient; get then takes the
// handle's lock, sets up a fresh Transfer for each address and runs it. The Transfer's callbacks
// record the status, the length and a redirect target, pass body bytes on and watch for
// cancellation. After each run get turns that record into an error, another round with the
// redirect's address, or the head it returns.
struct HttpsClient::Handle {
  CURL* easy = nullptr;
  HttpsLimits limits;
  std::string trust_store;
  // A client serves one request at a time; the lock keeps a shared one from tangling.
  std::mutex mu;

  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

}  // namespace kw::services

namespace kw::app_update {
namespace {

// Addresses visited before a redirect may still be followed.
constexpr int MAX_VISITED_BEFORE_REDIRECT = 5;

ApiError unreachable(std::string message) {
  return ApiError{ErrorKind::Network, "update_unreachable", std::move(message)};
}

ApiError cancelled() { return ApiError{ErrorKind::Network, "cancelled", "The request was cancelled."}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// What one transfer saw, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const services::HttpsClient::OnChunk* on_chunk = nullptr;
  std::stop_token stop;
  std::optional<std::string> location;  // of the last response head
  bool head_judged = false;
  bool reading = false;                 // a 2xx body is being read
  bool ended_at_head = false;           // another status: the body is not read
  std::optional<ApiError> chunk_error;  // what on_chunk gave
  services::HttpsHead head;
  char errbuf[CURL_ERROR_SIZE] = {};

  // libcurl passes one header line per call, without a terminating zero, so the byte count bounds
  // every read. Returning anything but that count would abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    // Each response head (a 100 Continue, then the answer) starts with its status line.
    if (line.starts_with("HTTP/")) t->location.reset();
    constexpr std::string_view name = "location:";
    // Header names are case-insensitive, so "LOCATION:" matches too. The size test comes first
    // because std::equal would read past a shorter line.
    if (line.size() > name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == lower(b); })) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      t->location = std::string(value);
    }
    return size * count;
  }

  // The first call judges the status; later calls just pass bytes on. Returning 0 for a chunk
  // makes curl_easy_perform fail with a write error, so get tells the reasons apart by
  // ended_at_head and chunk_error.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->head_judged) {
      t->head_judged = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->head.status = static_cast<std::uint16_t>(status);
      curl_off_t length = -1;
      // libcurl reports -1 when the length is unknown; content_length is then left unset.
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        t->head.content_length = static_cast<std::uint64_t>(length);
      }
      t->reading = t->head.success();
      if (!t->reading) {
        t->ended_at_head = true;
        return 0;  // the body of any other status is of no use
      }
    }
    if (!t->reading) return 0;
    if (auto r = (*t->on_chunk)(t->head, std::string_view(data, size * count)); !r) {
      t->chunk_error = std::move(r.error());
      return 0;
    }
    return size * count;
  }

  // A non-zero return makes libcurl abort the transfer. get looks at the stop token before the
  // result code, so this surfaces as "cancelled" and not as "update_unreachable".
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->stop.stop_requested() ? 1 : 0;
  }
};

}  // namespace

bool is_https_url(std::string_view text) {
  auto parsed = url::href(text);
  // A special scheme always has a host once it parses.
  return parsed && parsed->starts_with("https://");
}

Result<services::HttpsClient> http_client(const services::HttpsLimits& limits,
                                          const std::filesystem::path& trust_store) {
  // The static runs the global set-up once per process, even when several threads arrive together.
  // A failure is kept as well, and later calls return it again.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(unreachable(curl_easy_strerror(global)));
  auto handle = std::make_shared<services::HttpsClient::Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return fail(unreachable("The HTTP client could not be set up."));
  handle->limits = limits;
  handle->trust_store = trust_store.string();
  return services::HttpsClient(std::move(handle));
}

}  // namespace kw::app_update

namespace kw::services {

// The lock is held until the last redirect is done, so on_chunk must not call get on the same
// client. A returned head does not mean success: a 404 or a redirect that was not followed comes
// back as a head, and the caller has to check its status.
Result<HttpsHead> HttpsClient::get(std::string_view url,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const OnChunk& on_chunk, std::stop_token stop) const {
  using Clock = std::chrono::steady_clock;
  Handle& h = *handle_;
  std::lock_guard lock(h.mu);
  if (!app_update::is_https_url(url)) {
    return fail(app_update::unreachable(fmt::format("Only https addresses are fetched, not {}.", url)));
  }
  std::string current = *url::href(url);
  // One deadline covers all redirects: with total_ms at 20000 and 15 seconds spent on the first
  // address, the second gets the remaining 5.
  const auto deadline =
      h.limits.total_ms > 0 ? Clock::now() + std::chrono::milliseconds(h.limits.total_ms) : Clock::time_point::max();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  // libcurl keeps the pointer to the header list without copying it, so the list has to outlive
  // every round of the loop; the guard frees it on each way out.
  struct ListGuard {
    curl_slist* list;
    ~ListGuard() { curl_slist_free_all(list); }
  } list_guard{list};

  for (int visited = 1;; ++visited) {
    if (stop.stop_requested()) return fail(app_update::cancelled());
    app_update::Transfer t;
    t.easy = h.easy;
    t.on_chunk = &on_chunk;
    t.stop = stop;
    CURL* e = h.easy;
    // The reset drops the options of the previous round, among them pointers to a Transfer that is
    // gone, but keeps open connections for reuse. Every option must therefore be set again below.
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "KestrelwingMail/0.1.0");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    if (!h.trust_store.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, h.trust_store.c_str());
    if (h.limits.connect_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(h.limits.connect_ms));
    if (h.limits.total_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // libcurl reads 0 as "no limit": a spent budget still ends the transfer at once.
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left, 1)));
    }
    if (h.limits.stall_ms > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // libcurl counts whole seconds here, so the limit is rounded up: 1500 ms gives 2499 / 1000 =
      // 2. Plain division would turn 400 ms into 0, which switches the check off.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((h.limits.stall_ms + 999) / 1000));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &app_update::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &app_update::Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &app_update::Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(e);
    // on_chunk's own error comes first, because libcurl would report it merely as a failed write.
    if (t.chunk_error) return fail(std::move(*t.chunk_error));
    if (stop.stop_requested()) return fail(app_update::cancelled());
    if (rc != CURLE_OK && !t.ended_at_head) {
      return fail(app_update::unreachable(t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(rc)));
    }
    if (!t.head_judged) {
      // A head without a body: nothing reached the body callback.
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      t.head.status = static_cast<std::uint16_t>(status);
    }
    const bool redirect = t.head.status >= 300 && t.head.status <= 399;
    // visited starts at 1, so at most five redirects are followed and six addresses requested.
    if (redirect && t.location && visited <= app_update::MAX_VISITED_BEFORE_REDIRECT &&
        app_update::is_https_url(*t.location)) {
      current = *url::href(*t.location);
      continue;
    }
    return t.head;
  }
}

Result<HttpsClient> https_client(const HttpsLimits& limits, const std::filesystem::path& trust_store) {
  return app_update::http_client(limits, trust_store);
}

}  // namespace kw::services
