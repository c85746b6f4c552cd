// Base64 (RFC 4648): the standard and the URL-safe alphabet, with canonical padding or none.
//
// Decoding is strict: only the alphabet's symbols, no blanks or line breaks, padding exactly as
// the form asks, and no stray bits in the last symbol. A refusal is the description of the first
// fault: "Invalid symbol {byte}, offset {pos}.", "Invalid input length: {n}", "Invalid last
// symbol {byte}, offset {pos}." or "Invalid padding" (never the text itself).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kw::base64 {

enum class Alphabet : std::uint8_t {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _
};

enum class Padding : std::uint8_t {
  Required,  // the text is a multiple of four symbols, "=" filling the last group
  None,      // no "=" at all
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, Padding padding = Padding::Required);

std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                               Padding padding = Padding::Required);

}  // namespace kw::base64
