// The one failure record of the engine: every operation, every engine method and every shell
// command reports a failure as an ApiError value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/log.hpp"

namespace kw {

// The order is part of the contract: code elsewhere compares kinds, the envelope writes the names.
enum class ErrorKind : std::uint8_t { Network, Auth, RateLimited, Validation, Refused, Server };

// "Network", "Auth", "RateLimited", "Validation", "Refused", "Server".
std::string_view kind_name(ErrorKind kind);

struct ApiError {
  ErrorKind kind = ErrorKind::Refused;
  std::string code;                      // snake_case, never empty
  std::string message;                   // one English sentence for the user
  std::vector<std::string> fields;       // per-field messages (validation)
  std::optional<nlohmann::json> detail;  // passed through from the service
  std::optional<std::uint64_t> retry_after_ms;

  // A coded refusal (kind Refused). `new` is a keyword in C++, hence the underscore.
  static ApiError new_(std::string code, std::string message);
  // "A file on this device could not be used ({})." with the system's description.
  static ApiError file(const std::error_code& error);
  static ApiError file(std::string_view description);
  // "The mail database on this device could not be read ({})."
  static ApiError storage(std::string_view description);
  // "Stored data could not be read ({})."
  static ApiError data(std::string_view description);

  bool operator==(const ApiError&) const = default;
};

namespace error {
// Kind Validation, code "validation", message = first entry (empty when none), fields = all.
ApiError validation(std::vector<std::string> messages);

// The JSON envelope of an error as the front end receives it: all six keys always present,
// in byte order (code, detail, fields, kind, message, retryAfterMs); absent values are null.
nlohmann::json envelope(const ApiError& error);

// The failure of a call that ended by an exception: kind Server, code "internal", the message
// "Something went wrong in Kestrelwing Mail. Try again.". Never the exception's own text, which
// may quote input or a secret.
ApiError internal();

}  // namespace error

template <class T>
using Result = std::expected<T, ApiError>;

// Shorthand for returning a failure: `return kw::fail(ApiError::storage(...));`
inline std::unexpected<ApiError> fail(ApiError error) { return std::unexpected<ApiError>(std::move(error)); }

namespace error {
// The last guard of a door: runs `body` (which gives a Result) and gives what it gives, or,
// when an exception escapes it, logs that (log::exception_escaped) and gives internal().
//
//   auto result = error::guard("rpc", method, [&] { return dispatch(engine, method, args); });
template <class F>
auto guard(std::string_view door, std::string_view where, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    log::exception_escaped(door, where);
    return fail(internal());
  }
}
}  // namespace error

}  // namespace kw
