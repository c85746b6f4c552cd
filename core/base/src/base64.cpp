/*
 * Converts bytes to base64 text and back, in two alphabets that differ only in their last two
 * symbols. Both directions take their table from symbols(), so they cannot disagree about an
 * alphabet. Decoding runs in stages: all symbols are checked first, then length and padding, and
 * only then are the bits gathered, so the gathering loop relies on the checks before it.
 */
#include "kw_base/base64.hpp"

#include <fmt/format.h>

namespace kw::base64 {
namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Alphabet alphabet) { return alphabet == Alphabet::Standard ? STANDARD : URL_SAFE; }

// Gives -1 for a character outside the alphabet, '=' included, so callers must deal with padding
// themselves.
int sextet(unsigned char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const std::string_view table = symbols(alphabet);
  if (c == static_cast<unsigned char>(table[62])) return 62;
  if (c == static_cast<unsigned char>(table[63])) return 63;
  return -1;
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const std::string_view table = symbols(alphabet);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8, the padded length, which is also
  // enough without padding.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left over needs two symbols, two bytes need three; the missing low bits are zero. "f"
  // (0x66) becomes 0x660000, symbols 25 and 32, so "Zg", then "==" if padding is Required.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    if (rest == 2) out += table[(v >> 6) & 63];
    if (padding == Padding::Required) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const std::size_t n = text.size();
  // Symbols first, so a stray character is named even in a text of the wrong length. Padding may
  // stand only in the last two places, and nothing may follow it.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Written as i + 2 < n because n is unsigned: n - 2 would wrap for a text of one symbol.
    const bool misplaced_pad = c == '=' && (padding == Padding::None || i + 2 < n);
    if (misplaced_pad || (c != '=' && (pad > 0 || sextet(c, alphabet) < 0))) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (c == '=') ++pad;
  }
  const std::size_t data = n - pad;
  // A single symbol after the full groups holds 6 bits, too few for a byte.
  if (data % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", data));
  if (padding == Padding::Required && (n % 4 != 0 || (pad > 0 && data % 4 + pad != 4))) {
    return std::unexpected(std::string("Invalid padding"));
  }

  std::string out;
  out.reserve(data / 4 * 3 + 2);
  // Only the lowest `bits` bits still count; older ones are shifted out of the unsigned value
  // harmlessly. "Zg" gathers 12 bits, gives 0x66 and leaves four zero bits, while "Zh" leaves a 1
  // and is refused at offset 1.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(text[i]), alphabet));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits beyond the last whole byte must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace kw::base64
