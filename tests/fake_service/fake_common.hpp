// Small helpers that several of the fake's route files share: answers the service gives in the
// same words on many routes, and the reading of request bodies. Internal to the fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"

namespace kw::test::fake {

inline constexpr std::int64_t DAY_MS = 86'400'000;

// 404 "not_found" with the service's generic message "Not Found".
FakeAnswer not_found();
// 404 "not_found" as the service answers a route it does not have ("Cannot GET /mailbox/...").
FakeAnswer no_route(const FakeRequest& request);
// 400 "validation" with `message`.
FakeAnswer invalid(std::string message);

// The text as a JSON string, or null when there is none.
nlohmann::json or_null(const std::optional<std::string>& value);
// A text member of an object: none when absent, null or not a text.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key);
// A text member of an object, or `fallback` when it is absent, null or not a text.
std::string text_or(const nlohmann::json& object, const char* key, std::string fallback = {});

// The text with A-Z lowered (other bytes kept).
std::string ascii_lower(std::string_view text);
// The part of an address after its last '@' as written, or "" without one.
std::string domain_of(std::string_view address);

}  // namespace kw::test::fake
