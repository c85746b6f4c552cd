// A strict UTF-8 reader small enough for a signal handler (no allocation, no locale), the
// repair of ill-formed text, and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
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

// Unicode white space (the White_Space property) as the log format, the redaction registry and
// the readers of typed text understand it.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode white space at either end.
constexpr std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t after = start;
    if (!is_white_space(next(text, after))) break;
    start = after;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    std::size_t probe = lead;
    const char32_t c = next(text, probe);
    if (probe != end || !is_white_space(c)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

// The longest prefix of at most `max` bytes that ends between two characters (a byte that
// continues a sequence is never the first one cut off).
constexpr std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Length of the well-formed sequence at `i` (1 to 4), or 0 with `bad` set to the length of its
// maximal ill-formed subpart, which becomes one U+FFFD (the Unicode standard's recommendation,
// as browsers do).
constexpr std::size_t well_formed(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// The text with every ill-formed sequence replaced by U+FFFD; none when it is already valid,
// so the common case costs no copy.
inline std::optional<std::string> repair(std::string_view text) {
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < text.size()) {
    // Runs of ASCII go eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const std::size_t n = well_formed(text, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i >= text.size()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = well_formed(text, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The text as valid UTF-8, ill-formed sequences replaced by U+FFFD.
inline std::string lossy(std::string_view text) {
  auto repaired = repair(text);
  return repaired ? std::move(*repaired) : std::string(text);
}

}  // namespace kw::utf8
