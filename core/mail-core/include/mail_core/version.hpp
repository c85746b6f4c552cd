#pragma once

#include <string_view>

namespace kw {

// The engine's version, shown by diagnostics and the driver.
inline constexpr std::string_view ENGINE_VERSION = "0.1.0";

}  // namespace kw
