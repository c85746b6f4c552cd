/*
 * Builds the error answers and does the JSON member and address reading that the fake's routes
 * have in common; no function keeps state, and a missing or mistyped member comes back as none or
 * as the fallback instead of throwing.
 */
#include "fake_common.hpp"

namespace kw::test::fake {

FakeAnswer not_found() { return error(404, "not_found", "Not Found"); }

FakeAnswer no_route(const FakeRequest& request) {
  // Drops whatever stands before "/mailbox/", so a GET of "/v1/mailbox/x" reads "Cannot GET
  // /mailbox/x"; a path without that part is quoted whole.
  const auto at = request.path.find("/mailbox/");
  return error(404, "not_found",
               "Cannot " + request.method + " " + request.path.substr(at == std::string::npos ? 0 : at));
}

FakeAnswer invalid(std::string message) { return error(400, "validation", std::move(message)); }

nlohmann::json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_or(const nlohmann::json& object, const char* key, std::string fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  return std::string(at == std::string_view::npos ? std::string_view() : address.substr(at + 1));
}

}  // namespace kw::test::fake
