// What this build of the engine is: its version, the platform it was built for, and the
// SQLCipher it links.
#pragma once

#include <string>
#include <string_view>

#include "kw_base/error.hpp"

namespace kw {

// The engine's version, shown by diagnostics and the driver.
inline constexpr std::string_view ENGINE_VERSION = "0.1.0";

// The operating system of the build target: "linux" ("macos", "other" elsewhere), the platform
// word of sign-ins and crash reports.
inline constexpr std::string_view BUILD_OS =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#else
    "other";
#endif

// The processor of the build target as crash reports name it.
inline constexpr std::string_view BUILD_ARCH =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
        "arm";
#elif defined(__riscv) && __riscv_xlen == 64
        "riscv64";
#else
        "unknown";
#endif

// The linked SQLCipher's `PRAGMA cipher_version` (for example "4.14.0 community").
Result<std::string> sqlcipher_version();

}  // namespace kw
