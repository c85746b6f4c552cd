// Small pieces shared by the JSON writers and readers of records.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace kw::json {

// An optional field as records write it: its value, or null when absent. `J` is nlohmann::json
// for results (keys sorted) or nlohmann::ordered_json where declared order is the format.
template <class J = nlohmann::json, class T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

}  // namespace kw::json
