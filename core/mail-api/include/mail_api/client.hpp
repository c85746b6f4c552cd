// The engine's one road to the mailbox service.
//
// `ApiClient` holds the service's base URL and two HTTP clients, each a long-lived libcurl multi
// handle with its own connection pool (DNS answers and TLS sessions are shared between them,
// connections never). The threads that wait on a client's transfers drive its multi handle in
// turn, so a call costs no hand-off to another thread:
//
//   request client  10 s to connect, 60 s for each whole request     JSON endpoints, sign-ins
//   stream client   10 s to connect, keep-alive probes after 30 s    event stream, proxied
//                   idle, no overall limit of its own                workspace request (600 s),
//                                                                    file downloads (900 s)
//
// Every call blocks the calling thread and takes a std::stop_token: a stop ends the call at once
// (whichever thread drives the multi handle is woken, the transfer dropped) with
// ServiceError::cancelled, and nothing is logged for it. The client keeps no state between calls and is shared by every
// engine task without a lock.
//
// Three ways to send, from the most to the least interpreted:
//   send   the JSON endpoints: logs "request", maps error statuses, marks replays, decodes.
//   fetch  the whole answer as received, any status (part downloads, the proxied request).
//   open   the answer head, then the body as a stream of chunks (event stream, downloads).
//
// Answer sizes: `send` reads at most JSON_ANSWER_LIMIT bytes of body; `fetch` and `open` read
// what the request allows (Request::max_answer_bytes, no limit unless set: a download that
// streams to disk counts its own bytes). A longer answer is dropped as it arrives and the call
// fails with ServiceError::answer_too_large.
//
// Redirects: libcurl follows none itself. A request that carries a body or credentials (the
// bearer token, any Authorization or Cookie header) follows none at all: the redirect answer is
// the answer. Any other request follows a redirect only to its own origin (`redirect_allowed`),
// at most 10 in a row.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_api/request.hpp"
#include "mail_api/service_error.hpp"

namespace kw::api {

inline constexpr std::string_view LOG_TARGET = "mail_api";

inline constexpr std::string_view USER_AGENT = "KestrelwingMail/0.1.0";
// Overall time-outs set on single requests of the stream client (Request::timeout_ms).
inline constexpr std::int64_t WORKSPACE_REQUEST_TIMEOUT_MS = 600'000;
inline constexpr std::int64_t FILE_DOWNLOAD_TIMEOUT_MS = 900'000;
// The most bytes of body `ApiClient::send` reads: JSON answers are parsed whole in memory.
inline constexpr std::uint64_t JSON_ANSWER_LIMIT = std::uint64_t{64} << 20;

// Whether a redirect from `from_url` to `to_url` (both absolute) keeps the origin: the same
// scheme (http or https), host (any letter case) and port (the scheme's default when none is
// written). So an https request never moves to http, and no request moves to another host.
bool redirect_allowed(std::string_view from_url, std::string_view to_url);

namespace http {
class Client;
struct Transfer;
}  // namespace http

// The status line and headers of an answer.
struct AnswerHead {
  std::uint16_t status = 0;
  // Header names lower-cased, values without the blanks around them, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any case), whatever bytes it holds.
  std::optional<std::string_view> header(std::string_view name) const;
  // The same, only when it consists of visible ASCII and tabs.
  std::optional<std::string_view> text_header(std::string_view name) const;
  // Content-Length, when the answer states it exactly.
  std::optional<std::uint64_t> content_length() const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct Answer {
  AnswerHead head;
  std::string body;
};

// The body of an answer, read chunk by chunk. The client holds back at most about 1 MiB that the
// reader has not taken yet; beyond that the transfer waits for the reader. Dropping the stream
// abandons the rest of the body (and the connection).
class BodyStream {
 public:
  BodyStream() = default;
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The next bytes of the body, nullopt at its end. A transport failure (the request's time-out
  // among them) is a network error; a stop is ServiceError::cancelled.
  ServiceResult<std::optional<std::string>> next(std::stop_token stop = {});

 private:
  friend class ApiClient;
  BodyStream(std::shared_ptr<http::Client> client, std::shared_ptr<http::Transfer> transfer);
  void abandon();

  std::shared_ptr<http::Client> client_;
  std::shared_ptr<http::Transfer> transfer_;
};

struct StreamAnswer {
  AnswerHead head;
  BodyStream body;
};

// A decoder of an answer record: the record, or a text saying why the JSON does not fit.
template <class T>
using Decoded = std::expected<T, std::string>;

class ApiClient {
 public:
  // Builds both HTTP clients. Fails only when the HTTP stack itself cannot be set up; the error
  // (code "http_client") is for the engine's open to report.
  static kw::Result<std::shared_ptr<ApiClient>> create(std::string_view base_url);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The base URL with every trailing "/" removed.
  const std::string& base_url() const { return base_url_; }

  // A request on the request client: the base URL followed by `path` (which begins with "/"
  // and may carry a query), with "Authorization: Bearer <token>". Redirects are never followed
  // for a request that carries the token (nor for one with a body).
  Request request(Method method, const RequestPath& path, std::string_view token) const;
  // The same without an Authorization header (the sign-in requests).
  Request unauthenticated(Method method, const RequestPath& path) const;
  // The same URL and header on the stream client.
  Request stream_request(Method method, const RequestPath& path, std::string_view token) const;
  // A request on the request client to an absolute address outside the service (the crash
  // service's), without an Authorization header: the same connections, user agent and time-outs.
  Request outside_request(Method method, std::string_view url) const;

  // Sends and reads the answer's JSON: null for 204 or an empty body; a replayed object
  // ("idempotency-replayed: true") gains "__replayed": true; a status outside 200 to 299 is
  // ServiceError::from_status with the Retry-After delay. Logs the "request" line (or "request
  // failed: no answer") at debug level under "mail_api".
  ServiceResult<nlohmann::json> send(Request request, std::stop_token stop = {}) const;

  // As above, then decodes the JSON with `decode` (JSON -> Decoded<T>); a misfit is
  // "unexpected_response". The decoder gets the JSON parsed with json::Repeats::Noted, so it can
  // refuse a member given twice (json::repeated); it reads the value and does not pass it on.
  template <class Decode>
  auto send(Request request, Decode&& decode, std::stop_token stop = {}) const
      -> ServiceResult<typename std::invoke_result_t<Decode&, const nlohmann::json&>::value_type> {
    const bool secret = request.answer_carries_tokens();
    auto answer = send_for_decoding(std::move(request), kw::json::Repeats::Noted, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto decoded = decode(answer->json);
    if (!decoded) return std::unexpected(undecodable(decoded.error(), answer->body, secret));
    return std::move(*decoded);
  }

  // Sends and reads the whole answer, any status. No log line; a broken request, no answer or a
  // failed read is ServiceError::from_transport.
  ServiceResult<Answer> fetch(Request request, std::stop_token stop = {}) const;
  // As `fetch`, except that a broken request, no answer or a failed read is
  // ServiceError::network with the HTTP client's whole error text, the request's URL left in
  // (the template source's request names its URL when it fails).
  ServiceResult<Answer> fetch_naming_url(Request request, std::stop_token stop = {}) const;

  // Sends and returns once the answer head has arrived; the body follows through the stream.
  // No log line; a broken request or no answer is ServiceError::from_transport.
  ServiceResult<StreamAnswer> open(Request request, std::stop_token stop = {}) const;

 private:
  struct JsonAnswer {
    nlohmann::json json;
    std::string body;
  };
  ApiClient() = default;
  ServiceResult<Answer> fetch_whole(Request request, bool name_url, std::stop_token stop) const;
  ServiceResult<JsonAnswer> send_for_decoding(Request request, kw::json::Repeats repeats, std::stop_token stop) const;
  static ServiceError undecodable(std::string_view decoder_error, std::string_view body, bool secret);
  Request make(Channel channel, Method method, const RequestPath& path, std::optional<std::string_view> token) const;
  const std::shared_ptr<http::Client>& client_for(const Request& request) const;

  std::string base_url_;
  std::shared_ptr<http::Client> request_client_;
  std::shared_ptr<http::Client> stream_client_;
};

}  // namespace kw::api
