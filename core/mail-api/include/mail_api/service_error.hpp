// The service client's failure record and how an answer of the mailbox service becomes one.
//
// Every call to the service fails with a ServiceError: a transport failure (no answer), an
// answer this program cannot decode, or an HTTP error status with the service's error body.
// Engine operations turn it into the engine's ApiError with `to_api_error`, dropping the status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/error.hpp"

namespace kw::api {

struct ServiceError {
  ErrorKind kind = ErrorKind::Network;
  std::string code;
  std::string message;
  std::vector<std::string> fields;
  std::optional<nlohmann::json> detail;
  std::optional<std::uint64_t> retry_after_ms;
  // Present exactly when the error comes from an answer with a status outside 200 to 299.
  std::optional<std::uint16_t> status;

  // Kind Network, code "network": "Can't reach Kestrelwing. Check your connection and try
  // again. ({})" with the error's own text.
  static ServiceError network(std::string_view error_text);
  // As `network`, with every occurrence of `url` taken out of the HTTP client's error text, so
  // the message names the failure and not the request.
  static ServiceError from_transport(std::string_view client_error, std::string_view url);
  // Kind Server, code "unexpected_response"; the detail is a JSON string of the body's first
  // 300 bytes, read as UTF-8 with invalid sequences (a character cut at byte 300 among them)
  // replaced by U+FFFD. Message and detail are scrubbed of secrets (redact_secrets).
  static ServiceError unexpected_response(std::string_view decoder_error, std::string_view body);
  // The same code for an answer that carries tokens: neither the message nor the detail holds
  // any byte of the body, and the decoder's own text (which quotes the body) is left out too.
  static ServiceError unexpected_token_answer();
  // The mapping of an error answer: kind by status, code, message, fields and detail from the
  // service's error body where it gives them, else from the tables (a body that is no JSON, or
  // nests deeper than json::MAX_DEPTH, gives nothing); `retry_after_ms` (already clamped, from
  // the Retry-After header) wins over the body's "retryAfterMs". The service's texts (message,
  // fields, every string of the detail) pass redact_secrets first: the service may echo a
  // secret it was sent, and these texts reach the page.
  static ServiceError from_status(std::uint16_t status, std::string_view body,
                                  std::optional<std::uint64_t> retry_after_ms);
  // Kind Server, code "unexpected_response": the answer was longer than `limit` bytes and was
  // dropped unread; the message names the limit ("64 MiB").
  static ServiceError answer_too_large(std::uint64_t limit);
  // Kind Network, code "cancelled": the caller gave up on the call. Only code that cancels sees
  // it; it is never logged, shown or noted in the back-off gate.
  static ServiceError cancelled();
  // Kind Refused, code "empty_id": an empty id would fill a path placeholder. Nothing is sent.
  static ServiceError empty_id();
  // Kind Refused, code "bad_argument", "<argument>: too long to send to Kestrelwing": the
  // argument would take a request past the client's bound (request.hpp). Nothing is sent.
  static ServiceError too_long(std::string_view argument);

  bool is_cancelled() const { return kind == ErrorKind::Network && code == "cancelled"; }

  ApiError to_api_error() const&;
  ApiError to_api_error() &&;

  bool operator==(const ServiceError&) const = default;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// Converts a service result into the engine's result, dropping the status of a failure.
template <class T>
kw::Result<T> to_result(ServiceResult<T>&& result) {
  if (result) return std::move(*result);
  return kw::fail(std::move(result.error()).to_api_error());
}

// The retry delay of a Retry-After header value in whole milliseconds: a value of visible ASCII
// and tabs that reads as a decimal number of seconds (fraction and exponent allowed) gives that
// number times 1000, negative or not-a-number giving 0; the result is clamped to the engine's
// longest service delay. Anything else (an HTTP date among them) gives none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab: the rule for header values the
// client reads as text.
bool is_visible_ascii(std::string_view text);

// Bytes read as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

}  // namespace kw::api
