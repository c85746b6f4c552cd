/*
 * Builds ApiError values and lays them out as JSON. The factories differ in kind, code and
 * sentence, and envelope() writes whichever it gets as the same six members, so a reader of the
 * JSON finds one shape for every error.
 */
#include "kw_base/error.hpp"

#include <array>

#include <fmt/format.h>

#include "kw_base/json.hpp"

namespace kw {

// The enumerator's value is the index, so the names must stand in the order of ErrorKind, and a
// new kind needs its name added here.
std::string_view kind_name(ErrorKind kind) {
  static constexpr std::array<std::string_view, 6> names = {"Network",    "Auth",    "RateLimited",
                                                            "Validation", "Refused", "Server"};
  return names[static_cast<std::size_t>(kind)];
}

// Gives the kind Refused, also to the file, storage and data errors, which all come through here.
ApiError ApiError::new_(std::string code, std::string message) {
  ApiError e;
  e.kind = ErrorKind::Refused;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

ApiError ApiError::file(const std::error_code& error) { return file(error.message()); }

ApiError ApiError::file(std::string_view description) {
  return new_("file", fmt::format("A file on this device could not be used ({}).", description));
}

ApiError ApiError::storage(std::string_view description) {
  return new_("storage", fmt::format("The mail database on this device could not be read ({}).", description));
}

ApiError ApiError::data(std::string_view description) {
  return new_("data", fmt::format("Stored data could not be read ({}).", description));
}

namespace error {

ApiError validation(std::vector<std::string> messages) {
  ApiError e;
  e.kind = ErrorKind::Validation;
  e.code = "validation";
  // Copied before the next statement moves the list away. With an empty list the message keeps its
  // default.
  if (!messages.empty()) e.message = messages.front();
  e.fields = std::move(messages);
  return e;
}

nlohmann::json envelope(const ApiError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error.code;
  out["detail"] = json::or_null(error.detail);
  out["fields"] = error.fields;
  out["kind"] = kind_name(error.kind);
  out["message"] = error.message;
  out["retryAfterMs"] = json::or_null(error.retry_after_ms);
  return out;
}

// The text is fixed and tells nothing of the cause; a caller that wants the cause known has to
// record it separately.
ApiError internal() {
  ApiError e;
  e.kind = ErrorKind::Server;
  e.code = "internal";
  e.message = "Something went wrong in Kestrelwing Mail. Try again.";
  return e;
}

}  // namespace error
}  // namespace kw
