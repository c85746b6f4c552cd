// A strict UTF-8 reader small enough for a signal handler: no allocation, no locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace kw::utf8 {

inline constexpr char32_t INVALID = 0xFFFFFFFF;

// Decodes the character at `i` and moves `i` past it. An ill-formed sequence (overlong, surrogate,
// beyond U+10FFFF, cut short) gives INVALID and moves `i` by one byte.
constexpr char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return INVALID;
  }
  if (i + len > s.size()) {
    ++i;
    return INVALID;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return INVALID;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return INVALID;
  }
  i += len;
  return c;
}

// The longest prefix of at most `max` bytes that ends between two characters (a byte that
// continues a sequence is never the first one cut off).
constexpr std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace kw::utf8
