/*
 * Checks the method name and payload of a mail call, turns attachment text into bytes and back,
 * and writes times as RFC 3339 text. `read_mail_request` builds its refusals from `invalid_args`
 * and `missing_key_reason` and returns them as plain strings, whereas `decode_attach_bytes` wraps
 * the decoder's text in a coded `ApiError`. `sextet` and `kAlphabet` are the two directions of one
 * mapping, so a change to one needs the same change in the other. No state is kept between calls.
 */
#include "mail_core/rpc.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kw::rpc {

// An exact, case-sensitive match; a prefix of a listed name doesn't count.
bool is_mail_method(std::string_view method) {
  for (std::string_view name : shell::MAIL_METHODS) {
    if (name.size() == method.size() && name == method) return true;
  }
  return false;
}

ApiError unknown_method(std::string_view method) {
  return ApiError::new_("unknown_method", fmt::format("No such call: {}", method));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Taken by value so that the arguments can be moved out instead of copied. The checks run in a
// fixed order: "method" present, "method" a string, "args" present. The type of "args" is not
// checked here.
std::expected<MailRequest, std::string> read_mail_request(Json payload) {
  const Json* method = arg_lookup(payload, "method");
  if (method == nullptr) return std::unexpected(invalid_args("method", "mail", missing_key_reason("mail", "method")));
  if (!method->is_string()) {
    return std::unexpected(invalid_args("method", "mail", convert::type_reason(*method, "a string")));
  }
  if (arg_lookup(payload, "args") == nullptr) {
    return std::unexpected(invalid_args("args", "mail", missing_key_reason("mail", "args")));
  }
  // `method` points into `payload`. Braced initialisers are evaluated left to right, so the name
  // is copied before the arguments are moved out.
  return MailRequest{method->get<std::string>(), std::move(payload["args"])};
}

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a symbol, or -1 for anything else, "=" included; the decoder deals with
// padding before it asks.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Strict decoding: padding is required and unused bits must be zero. "TWE=" has three data symbols
// and one pad and gives "Ma".
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // Symbols first, so a stray character is named even in a text of the wrong length. Padding may
  // stand only in the last two places, and nothing may follow it.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Written as `i + 2 < n` because `n - 2` would wrap around for texts shorter than two.
    const bool misplaced_pad = c == '=' && i + 2 < n;
    // Once a pad has been seen, only another pad may follow: "TQ=A" fails at offset 3. The symbol
    // is printed as its byte value, here 65.
    if (misplaced_pad || (c != '=' && (pad > 0 || sextet(c) < 0))) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (c == '=') ++pad;
  }
  const std::size_t data = n - pad;
  // One symbol left over carries 6 bits, too few for a byte, whatever the padding.
  if (data % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", data));
  if (n % 4 != 0 || (pad > 0 && data % 4 + pad != 4)) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  // Three bytes for each full group of four symbols, and at most two more from the tail.
  out.reserve(data / 4 * 3 + 2);
  // Only the low `bits` bits are still pending. Older ones are never cleared; they shift out of
  // the unsigned value or are masked off when a byte is written.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits beyond the last whole byte must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For "TR==" four bits remain after the byte "M"; "R" is 17, whose low four bits are 0001, so
    // the text is refused at offset 1.
    const std::size_t last = data - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // The exact final length, four symbols per started group of three: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours where
    // `char` is signed.
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two symbols and "==", two give three symbols and "=". "M" is 0x4D, which
  // splits into 19 and 16: "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decode_attach_bytes(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail(ApiError::new_("bad_argument", bytes.error()));
  return std::move(*bytes);
}

// The text is in UTC, hence the closing "Z".
std::string rfc3339_text(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  const sys_seconds tp{seconds(unix_seconds)};
  // Rounds down, not towards zero, so times before 1970 keep a positive time of day: -1 gives
  // 1969-12-31T23:59:59Z.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanoseconds % 1'000'000'000 != 0) {
    const std::uint32_t ns = nanoseconds % 1'000'000'000;
    // Takes the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 gives ".500" and
    // 1,500,000 gives ".001500". Zero adds no fraction.
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

}  // namespace kw::rpc
