// Internals shared by the files of the html module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kw_base/regex.hpp"

namespace kw::html::detail {

using Pattern = kw::regex::Pattern;

// Unicode White_Space at either end of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_leading_unicode_space(std::string_view text);

}  // namespace kw::html::detail
