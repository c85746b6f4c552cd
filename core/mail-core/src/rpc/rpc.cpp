/*
 * Tells known mail methods from unknown ones, splits a call's payload into method and arguments,
 * and words the refusals. A malformed payload is refused with a plain string, while
 * `unknown_method` and `bad_argument` give an `ApiError` with a code.
 */
#include "mail_core/rpc.hpp"

#include <fmt/format.h>

namespace kw::rpc {

bool is_mail_method(std::string_view method) {
  for (std::string_view name : MAIL_METHODS) {
    if (name.size() == method.size() && name == method) return true;
  }
  return false;
}

ApiError unknown_method(std::string_view method) {
  return ApiError::new_("unknown_method", fmt::format("No such call: {}", method));
}

// The key leads the message: key "id" with reason "not a recurring send id" reads "id: not a
// recurring send id".
ApiError bad_argument(std::string_view key, std::string_view reason) {
  return ApiError::new_("bad_argument", fmt::format("{}: {}", key, reason));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Stops at the first fault. Without "method" the text is "invalid args `method` for command
// `mail`: command mail missing required key method".
std::expected<MailRequest, std::string> read_mail_request(Json payload) {
  const Json* method = json::member(payload, "method");
  if (method == nullptr) return std::unexpected(invalid_args("method", "mail", missing_key_reason("mail", "method")));
  if (!method->is_string()) {
    return std::unexpected(invalid_args("method", "mail", json::type_reason(*method, "a string")));
  }
  if (json::member(payload, "args") == nullptr) {
    return std::unexpected(invalid_args("args", "mail", missing_key_reason("mail", "args")));
  }
  // "args" is known to exist, so the index adds nothing; the name is copied out before the move.
  return MailRequest{method->get<std::string>(), std::move(payload["args"])};
}

}  // namespace kw::rpc
