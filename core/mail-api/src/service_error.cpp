/*
 * Turns every kind of failed call into a ServiceError: transport failures, error statuses,
 * unreadable answers and arguments refused before sending. from_status reads what the body offers,
 * then fills the gaps from the status in a fixed order, because the kind depends on the fields and
 * the default code on the kind. Server text put into messages, fields and details passes through
 * redact_secrets first. Delays, whether from parse_retry_after or from the error detail, are
 * clamped. to_api_error hands the result on as an ApiError.
 */
#include "mail_api/service_error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kw_base/json.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"

namespace kw::api {
namespace {

using nlohmann::json;

constexpr std::size_t DETAIL_BYTES = 300;

// Code of an error answer whose body names none, by kind and status.
struct StatusCode {
  ErrorKind kind;
  std::uint16_t status;  // 0: any status of the kind
  std::string_view code;
};
// The first match wins, so a row with status 0 must come after the rows of its kind that name a
// status. Refused with 404 gives "not_found", while Refused with 422 falls through to "refused".
constexpr std::array<StatusCode, 9> STATUS_CODES = {{
    {ErrorKind::Validation, 0, "validation"},
    {ErrorKind::Auth, 0, "unauthorized"},
    {ErrorKind::RateLimited, 0, "rate_limited"},
    {ErrorKind::Server, 0, "server_error"},
    {ErrorKind::Refused, 403, "forbidden"},
    {ErrorKind::Refused, 404, "not_found"},
    {ErrorKind::Refused, 409, "conflict"},
    {ErrorKind::Refused, 413, "too_large"},
    {ErrorKind::Refused, 0, "refused"},
}};

std::string_view default_code(ErrorKind kind, std::uint16_t status) {
  for (const auto& row : STATUS_CODES) {
    if (row.kind == kind && (row.status == 0 || row.status == status)) return row.code;
  }
  return "refused";
}

std::string default_message(ErrorKind kind, std::uint16_t status) {
  switch (kind) {
    case ErrorKind::RateLimited: return "Too many requests \u2014 trying again shortly.";
    case ErrorKind::Server: return "Kestrelwing had a problem. Try again in a moment.";
    default: return fmt::format("The request was refused ({}).", status);
  }
}

ErrorKind kind_of_status(std::uint16_t status, bool has_fields) {
  // A 400 without field messages is an ordinary refusal. So is any status below 500 not named
  // here.
  if (status == 400 && has_fields) return ErrorKind::Validation;
  if (status == 401) return ErrorKind::Auth;
  if (status == 429) return ErrorKind::RateLimited;
  if (status >= 500) return ErrorKind::Server;
  return ErrorKind::Refused;
}

std::string string_or_empty(const json& object, std::string_view key) {
  const auto it = object.find(key);
  // A value of the wrong type counts as missing, so from_status falls back to its defaults for it.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "retryAfterMs" of the error detail, when it is a non-negative integer.
std::optional<std::uint64_t> detail_retry_after(const std::optional<json>& detail) {
  if (!detail || !detail->is_object()) return std::nullopt;
  const auto it = detail->find("retryAfterMs");
  if (it == detail->end()) return std::nullopt;
  // Parsed non-negative integers are stored as unsigned; the signed case below covers values built
  // in code. A float such as 1500.0 is not accepted.
  if (it->is_number_unsigned()) return time::clamp_service_delay_ms(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return time::clamp_service_delay_ms(static_cast<std::uint64_t>(it->get<std::int64_t>()));
  }
  return std::nullopt;
}

// Scrubs every string of a value of secrets, in place. The service may echo what it was sent (a
// password refused, a token it did not accept), and its texts go on to the page and the log.
void redact_strings(json& value) {
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack. The
  // pointers stay valid because only string contents change and no container is resized.
  std::vector<json*> todo{&value};
  while (!todo.empty()) {
    json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      auto& text = v->get_ref<std::string&>();
      text = redact_secrets(text);
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

// Fields not set here, such as status and detail, keep their defaults.
ServiceError coded(ErrorKind kind, std::string code, std::string message) {
  ServiceError e;
  e.kind = kind;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

}  // namespace

ServiceError ServiceError::network(std::string_view error_text) {
  return coded(ErrorKind::Network, "network",
               fmt::format("Can't reach Kestrelwing. Check your connection and try again. ({})", error_text));
}

ServiceError ServiceError::from_transport(std::string_view client_error, std::string_view url) {
  std::string text(client_error);
  // An empty url would match at every position and erase nothing, so the loop would never end.
  // After an erase the search goes on from the same position, where the following text has moved
  // up.
  if (!url.empty()) {
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
  }
  return network(text);
}

ServiceError ServiceError::unexpected_response(std::string_view decoder_error, std::string_view body) {
  ServiceError e =
      coded(ErrorKind::Server, "unexpected_response",
            fmt::format("Kestrelwing answered in a way this app does not understand ({}).", decoder_error));
  e.message = redact_secrets(e.message);  // the decoder's text may quote the body
  // The cut counts bytes and may fall inside a multi-byte character, so the piece goes through
  // utf8_lossy before it becomes a JSON string.
  e.detail = json(redact_secrets(utf8_lossy(body.substr(0, DETAIL_BYTES))));
  return e;
}

// Shares its code with unexpected_response but takes neither decoder text nor body, so no part of
// a token can end up in the error.
ServiceError ServiceError::unexpected_token_answer() {
  return coded(ErrorKind::Server, "unexpected_response",
               "Kestrelwing answered in a way this app does not understand (an answer that carries sign-in tokens "
               "is not shown).");
}

// Understands {"error": {"code", "message", "detail"}} and a top-level "message" that is a string
// or a list. A 400 with {"message": ["a", "b"]} gives two fields, the message "a", the kind
// Validation and the code "validation". A 404 with an empty body gives "not_found" and the default
// message.
ServiceError ServiceError::from_status(std::uint16_t status, std::string_view body,
                                       std::optional<std::uint64_t> retry_after_ms) {
  ServiceError e;
  // A body that is no JSON (or nests too deep to be read) names nothing: the tables below fill in.
  json parsed = kw::json::parse(body).value_or(json());
  const auto error_it = parsed.is_object() ? parsed.find("error") : parsed.end();
  if (parsed.is_object() && error_it != parsed.end() && error_it->is_object()) {
    e.code = string_or_empty(*error_it, "code");
    e.message = redact_secrets(string_or_empty(*error_it, "message"));
    const auto detail = error_it->find("detail");
    if (detail != error_it->end() && !detail->is_null()) {
      // Must happen before the move, so that the stored detail is already scrubbed.
      redact_strings(*detail);
      e.detail = std::move(*detail);
    }
  } else if (parsed.is_object()) {
    const auto message = parsed.find("message");
    if (message != parsed.end() && message->is_string()) {
      e.message = redact_secrets(message->get_ref<const std::string&>());
    } else if (message != parsed.end() && message->is_array()) {
      for (const auto& item : *message) {
        if (item.is_string()) e.fields.push_back(redact_secrets(item.get_ref<const std::string&>()));
      }
      if (!e.fields.empty()) e.message = e.fields.front();
    }
  }
  // A delay passed in wins over the one in the detail, even when it is zero. e.detail must be
  // filled in by now.
  e.retry_after_ms =
      retry_after_ms ? std::optional(time::clamp_service_delay_ms(*retry_after_ms)) : detail_retry_after(e.detail);
  e.kind = kind_of_status(status, !e.fields.empty());
  if (e.code.empty()) e.code = default_code(e.kind, status);
  if (e.message.empty()) e.message = default_message(e.kind, status);
  e.status = status;
  return e;
}

ServiceError ServiceError::answer_too_large(std::uint64_t limit) {
  // Whole mebibytes are shown as such: 8388608 gives "8 MiB", 1500000 gives "1500000 bytes".
  const std::string size = limit % (1 << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
  return coded(
      ErrorKind::Server, "unexpected_response",
      fmt::format("Kestrelwing answered in a way this app does not understand (an answer larger than {}).", size));
}

// Shares the kind Network with real connection failures; only the code "cancelled" tells them
// apart.
ServiceError ServiceError::cancelled() { return coded(ErrorKind::Network, "cancelled", "The request was cancelled."); }

ServiceError ServiceError::empty_id() {
  return coded(ErrorKind::Refused, "empty_id", "An empty id cannot be sent to the service.");
}

ServiceError ServiceError::too_long(std::string_view argument) {
  return coded(ErrorKind::Refused, "bad_argument", fmt::format("{}: too long to send to Kestrelwing", argument));
}

// Copies first, and the temporary then selects the overload below, which moves the strings out and
// leaves its source unusable for display. The HTTP status is not carried over.
ApiError ServiceError::to_api_error() const& { return ServiceError(*this).to_api_error(); }

ApiError ServiceError::to_api_error() && {
  ApiError out;
  out.kind = kind;
  out.code = std::move(code);
  out.message = std::move(message);
  out.fields = std::move(fields);
  out.detail = std::move(detail);
  out.retry_after_ms = retry_after_ms;
  return out;
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Reads a number of seconds, fractions allowed, and returns clamped milliseconds: "1.5" is 1500
// before the clamp. Negative numbers count as zero. Text that is no number, such as an HTTP date,
// gives nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (!is_visible_ascii(value)) return std::nullopt;
  // Header parsing drops the blanks and tabs around a value.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // std::from_chars does not accept a leading plus, so it is removed here. A second sign is
  // refused, or "+-5" would pass as "-5".
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  // Hexadecimal floats and "nan(...)" are no decimal numbers.
  if (value.find_first_of("xX(") != std::string_view::npos) return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars leaves seconds unchanged in this case, so the value is chosen from the text:
  // "1e-400" becomes 0 and "1e400" infinity.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: a negative number or a negative exponent (underflow) is as
    // good as zero, anything else saturates.
    const auto e = value.find_first_of("eE");
    const bool tiny =
        value.front() == '-' || (e != std::string_view::npos && e + 1 < value.size() && value[e + 1] == '-');
    seconds = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  const double ms = seconds * 1000.0;
  std::uint64_t whole = 0;
  // NaN fails every ordered comparison and needs its own test before the cast.
  if (std::isnan(ms) || ms <= 0) {
    whole = 0;
  } else if (ms >= 18446744073709551616.0) {
    // Converting a double of 2^64 or more to a 64-bit integer is undefined behaviour, so such
    // values, infinity included, take the maximum instead.
    whole = std::numeric_limits<std::uint64_t>::max();
  } else {
    whole = static_cast<std::uint64_t>(ms);
  }
  return time::clamp_service_delay_ms(whole);
}

std::string utf8_lossy(std::string_view bytes) { return utf8::lossy(bytes); }

}  // namespace kw::api
