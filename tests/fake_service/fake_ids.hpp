// Ids the fake makes: version-4 UUID texts drawn from a name and a counter, so a seed gives the
// same ids on every run (and they are hexadecimal, as the service's are).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::test {

// The UUID of "<name>/<n>" (its SHA-256 with the version and variant bits set).
std::string counted_uuid(std::string_view name, std::uint64_t n);

}  // namespace kw::test
