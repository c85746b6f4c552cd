// The user's settings: text values by key in the store's settings table, read and changed by the
// `settings` and `setSetting` methods (and by the shell's set-up through the door).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "store/store.hpp"

namespace kw::settings {

inline constexpr std::string_view LOG_TARGET = "mail_core";

// Every setting as a map; rows that cannot be read as two texts are left out.
Result<std::map<std::string, std::string>> all(store::Store& store);

// The operation of the setSetting method: stores the value, then, for "share_diagnostics" only,
// switches the diagnostics-sharing flag to whether the value is exactly "on" and logs the change.
// A failed write leaves the flag as it was.
Result<void> change(store::Store& store, std::string_view key, std::string_view value);

// True exactly for the value "on" ("On", "1", "" and no value are off).
bool is_on(const std::optional<std::string>& value);

}  // namespace kw::settings
