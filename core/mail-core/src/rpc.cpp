#include "mail_core/rpc.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kw::rpc {

bool is_mail_method(std::string_view method) {
  for (std::string_view name : shell::MAIL_METHODS) {
    if (name.size() == method.size() && name == method) return true;
  }
  return false;
}

ApiError unknown_method(std::string_view method) {
  return ApiError::new_("unknown_method", fmt::format("No such call: {}", method));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::expected<MailRequest, std::string> read_mail_request(const Json& payload) {
  const Json* method = arg_lookup(payload, "method");
  if (method == nullptr) return std::unexpected(invalid_args("method", "mail", missing_key_reason("mail", "method")));
  if (!method->is_string()) {
    return std::unexpected(invalid_args("method", "mail", convert::type_reason(*method, "a string")));
  }
  const Json* args = arg_lookup(payload, "args");
  if (args == nullptr) return std::unexpected(invalid_args("args", "mail", missing_key_reason("mail", "args")));
  return MailRequest{method->get<std::string>(), *args};
}

std::string rfc3339_text(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  const sys_seconds tp{seconds(unix_seconds)};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanoseconds % 1'000'000'000 != 0) {
    const std::uint32_t ns = nanoseconds % 1'000'000'000;
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

}  // namespace kw::rpc
