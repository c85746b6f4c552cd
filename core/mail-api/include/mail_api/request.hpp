// Building a request to the mailbox service.
//
// An endpoint function starts a request with `ApiClient::request` (client.hpp), adds its query,
// headers and body here, and hands it to `ApiClient::send`:
//
//   auto path = api::fill_path("/mailbox/messages/{}", {message_id});
//   api::QueryWriter query;
//   query.add("folder", folder).add_if("search", search).add("limit", limit.value_or(50));
//   auto req = client.request(api::Method::Get, path, token).query(query);
//   return client.send(std::move(req), decode_message_detail);
//
// A request remembers the first thing that went wrong while it was built (an empty id, a header
// value with a control character, a URL that does not parse, a URL or header past the client's
// bound); `ApiClient::send` reports it without sending anything and without a log line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail_api/service_error.hpp"

namespace kw::api {

// The standard methods the endpoints use. The proxied workspace request may send any token
// (Request::method_text).
enum class Method : std::uint8_t { Get, Post, Put, Delete, Patch, Head };
std::string_view method_name(Method method);

// True for a valid HTTP method token (not empty, token characters only).
bool is_method_token(std::string_view text);

// The longest access token a sign-in may give: it travels in the Authorization header of every
// request, and services refuse header lines much past 8 KiB.
inline constexpr std::size_t MAX_BEARER_TOKEN_BYTES = 8192;
// True for a token that header can carry: 1 to MAX_BEARER_TOKEN_BYTES bytes of visible ASCII
// without a blank (a line break would split the header, a control character breaks the request).
bool is_bearer_token(std::string_view token);

// Which of the client's two HTTP clients carries a request: `Request` (10 s to connect, 60 s for
// the whole request) or `Stream` (10 s to connect, TCP keep-alive after 30 s idle, no overall
// limit of its own). They never share connections.
enum class Channel : std::uint8_t { Request, Stream };

// The client's bound on what goes ahead of a body: the whole URL, and each header line ("Name:
// value"). Servers refuse a longer request line (414) and the HTTP stack a request head over
// 1 MiB (with a misleading "out of memory"), so a request past either bound is refused while it
// is built, with ServiceError::too_long naming the argument that made it long.
inline constexpr std::size_t MAX_URL_BYTES = 8000;
inline constexpr std::size_t MAX_HEADER_LINE_BYTES = 8000;

// An id as one path segment: every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" written
// as "%" and two upper-case hexadecimal digits, so an id can add neither a segment nor a query
// nor a fragment. An empty id is refused (ServiceError::empty_id).
ServiceResult<std::string> path_segment(std::string_view id);

// A path pattern with each placeholder filled, in order, by one id encoded as `path_segment`. A
// placeholder is "{}" or "{name}", the name being the argument the id comes from ("id" for
// "{}"). An empty id, or a count of ids that does not match the placeholders, is refused; so is a
// path past MAX_URL_BYTES, naming the longest id's argument.
ServiceResult<std::string> fill_path(std::string_view pattern, std::initializer_list<std::string_view> ids);

// The path of a request: a literal, or what fill_path made of a pattern (a refused id makes the
// request broken, so the endpoint reports it at sending).
class RequestPath {
 public:
  RequestPath(const char* path) : path_(std::string(path)) {}
  RequestPath(std::string_view path) : path_(std::string(path)) {}
  RequestPath(const std::string& path) : path_(path) {}
  RequestPath(ServiceResult<std::string> path) : path_(std::move(path)) {}

  const ServiceResult<std::string>& get() const { return path_; }

 private:
  ServiceResult<std::string> path_;
};

// application/x-www-form-urlencoded (the WHATWG URL serializer): letters, digits and "*", "-",
// ".", "_" stay, a space becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

// The query string of one request, pairs in the order the endpoint adds them. An absent optional
// pair is left out; a present one is sent even when empty.
class QueryWriter {
 public:
  // `argument` names where the value comes from when the request grows too long (the key when
  // none is given).
  QueryWriter& add(std::string_view key, std::string_view value, std::string_view argument = {});
  QueryWriter& add(std::string_view key, std::uint64_t value);
  QueryWriter& add_if(std::string_view key, const std::optional<std::string>& value, std::string_view argument = {}) {
    return value ? add(key, std::string_view(*value), argument) : *this;
  }
  QueryWriter& add_if(std::string_view key, std::optional<std::uint64_t> value) {
    return value ? add(key, *value) : *this;
  }

  bool empty() const { return text_.empty(); }
  // "a=1&b=2", without the "?".
  const std::string& text() const { return text_; }
  // The argument of the longest value written so far.
  const std::string& longest_argument() const { return longest_argument_; }

 private:
  std::string text_;
  std::string longest_argument_;
  std::size_t longest_bytes_ = 0;
};

// True for a MIME type: type "/" subtype, then parameters (token "=" token or quoted string).
bool is_mime_type(std::string_view text);

// A fresh idempotency key: a random version-4 UUID from the system's random source, 36
// characters of lower-case hexadecimal in groups of 8-4-4-4-12. It is registered for redaction
// before it is returned, so no log line or crash report shows it.
std::string new_idempotency_key();

// A request under construction. Built by ApiClient; the endpoint functions add the rest.
class Request {
 public:
  // Adds a header. A name that is no token or a value with a control character (other than a
  // tab) breaks the request: it fails with code "network" before anything is sent. A header line
  // past MAX_HEADER_LINE_BYTES breaks it with ServiceError::too_long naming `argument` (the
  // header's own name when none is given).
  Request& header(std::string_view name, std::string_view value, std::string_view argument = {});
  Request& idempotency_key(std::string_view key) { return header("Idempotency-Key", key); }
  // A compact UTF-8 JSON body with Content-Type "application/json".
  Request& json_body(const nlohmann::json& body);
  // Raw body bytes; the Content-Type header is set only when one is given.
  Request& body(std::string bytes, std::optional<std::string_view> content_type = std::nullopt);
  // A multipart/form-data body (RFC 7578) with one file part under `field`: its filename in
  // double quotes (backslash and double quote each preceded by a backslash, CR and LF written
  // as %0D and %0A so a name cannot end the part header), its own
  // Content-Type, then the bytes. A content type that is no MIME type breaks the request.
  Request& file_form(std::string_view field, std::string_view filename, std::string_view content_type,
                     std::string_view bytes);
  // Appends the query string ("?" and the pairs; nothing when there are none). A URL that grows
  // past MAX_URL_BYTES breaks the request with ServiceError::too_long naming the query's longest
  // value.
  Request& query(const QueryWriter& query);
  // An overall time-out for this request, from sending until the whole body is read.
  Request& timeout_ms(std::int64_t ms) {
    timeout_ms_ = ms;
    return *this;
  }
  // The most body bytes this request's answer may have; a longer answer is dropped as it arrives
  // and the call fails with ServiceError::answer_too_large. `ApiClient::send` reads JSON within
  // JSON_ANSWER_LIMIT whatever is set here (a smaller value holds); `fetch` and `open` have no
  // limit of their own, so a caller that keeps the bytes sets the one its answer needs.
  Request& max_answer_bytes(std::uint64_t bytes) {
    max_answer_bytes_ = bytes;
    return *this;
  }
  // The most JSON values (json::parse's `max_values`) `ApiClient::send` builds of this request's
  // answer; a fuller answer is "unexpected_response". For answers whose size in bytes says little
  // about their decoded size (long lists of small records).
  Request& max_answer_values(std::size_t values) {
    max_answer_values_ = values;
    return *this;
  }
  // Marks a request whose answer carries tokens (sign-ins, renewals, the workspace mailbox
  // list): when its answer cannot be decoded, no byte of the body reaches the error.
  Request& carries_tokens() {
    carries_tokens_ = true;
    return *this;
  }
  // Replaces the method by any method token (the proxied workspace request): letters a-z are
  // upper-cased; an invalid token breaks the request with "bad method".
  Request& method_text(std::string_view method);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  Channel channel() const { return channel_; }
  bool broken() const { return broken_.has_value(); }
  bool has_token() const { return has_token_; }
  bool answer_carries_tokens() const { return carries_tokens_; }
  // The headers added so far (Authorization among them), in order.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::optional<std::string>& body_bytes() const { return body_; }
  std::optional<std::int64_t> timeout() const { return timeout_ms_; }
  std::optional<std::uint64_t> answer_limit() const { return max_answer_bytes_; }
  std::size_t answer_value_limit() const { return max_answer_values_; }
  const std::optional<ServiceError>& error() const { return broken_; }

 private:
  friend class ApiClient;
  Request(Channel channel, Method method, std::string url);
  void break_with(ServiceError error) {
    if (!broken_) broken_ = std::move(error);
  }
  // Breaks the request when `bytes` pass `bound`: the one check of the client's bound.
  void bound(std::size_t bytes, std::size_t bound, std::string_view argument);

  Channel channel_;
  std::string method_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::optional<std::int64_t> timeout_ms_;
  std::optional<std::uint64_t> max_answer_bytes_;
  std::size_t max_answer_values_ = SIZE_MAX;
  std::optional<ServiceError> broken_;
  bool has_token_ = false;
  bool carries_tokens_ = false;
};

}  // namespace kw::api
