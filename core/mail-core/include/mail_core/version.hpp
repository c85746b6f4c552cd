#pragma once

#include <string_view>

namespace kw {

// The engine's version, shown by diagnostics and the driver.
inline constexpr std::string_view ENGINE_VERSION = "0.1.0";

}  // namespace kw

namespace kw {

// The mailbox service the program talks to unless KW_API_BASE names another.
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.kestrelwing.com/v1";

}  // namespace kw
