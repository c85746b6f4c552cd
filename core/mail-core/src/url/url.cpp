// The URL Standard's parser (without a base URL) and serialiser. Step names in the comments are
// the standard's states, so each branch can be checked against it.
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <unicode/uidna.h>

#include "html/html.hpp"

namespace kw::url {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a byte that is not a hex digit, so callers test the result before doing arithmetic
// with it.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Only A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through untouched.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Case is ignored for ASCII letters only, which is enough for its uses here: the "xn--" prefix and
// percent-encoded dots such as "%2E".
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The special schemes and their default ports (file has none).
struct Special {
  std::string_view scheme;
  // The -1 of file equals no port that can be parsed, since parsed ports run from 0 to 65535.
  int default_port;
};
constexpr std::array<Special, 6> SPECIAL{{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The match is exact, so the scheme must already be lower-cased. The pointer leads into the
// constant table and stays valid for as long as the process runs; null marks a non-special scheme.
const Special* special_scheme(std::string_view scheme) {
  for (const auto& s : SPECIAL) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

// ---- Percent-encoding

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Whether a byte of the UTF-8 text is percent-encoded in `set`. Every byte of a non-ASCII
// character is above U+007E, so the sets can be judged byte by byte.
constexpr bool in_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes are encoded in every set, so the switch below decides only
  // about printable ASCII. "%" is in none of the sets: an escape already in the input, such as
  // "%20", is kept and not turned into "%2520".
  if (b < 0x20 || b > 0x7E) return true;
  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  const bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query: return query;
    // The apostrophe is the one difference from Query: "?it's" becomes "?it%27s" under https but
    // stays as it is under a non-special scheme.
    case EncodeSet::SpecialQuery: return query || b == '\'';
    case EncodeSet::Path: return path;
    case EncodeSet::Userinfo:
      return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return false;
}

// Appends to `out`, so the path parser can feed it one byte at a time. A character of several
// bytes gives one escape per byte: "é" (C3 A9) becomes "%C3%A9".
void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr std::string_view HEX = "0123456789ABCDEF";
  for (const char c : text) {
    // A plain char may be signed; without the cast, a byte above 0x7F could become a negative
    // index into HEX.
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out.push_back('%');
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

std::string percent_encoded(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  percent_encode(out, text, set);
  return out;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept literally. The output is not scanned again, so
    // "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- Hosts

constexpr bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// "%" is forbidden only here: a domain has been percent-decoded by the time it is checked, while
// the opaque host of a non-special scheme keeps its escapes.
constexpr bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

using Ipv6 = std::array<std::uint16_t, 8>;

// The IPv6 parser, its steps in order.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  // All pieces start at zero, so those that "::" stands for need no writing. `piece` is the next
  // slot to fill, and `compress` is the slot just after the "::".
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a NUL, so the look-ahead below needs no length check.
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();
  // A leading colon is valid only as part of "::". Slot 0 then stays zero and filling goes on from
  // slot 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      // A second "::" is refused, because the number of zeros each one stands for would be
      // ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < end && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p, ++length;
    }
    if (p < end && in[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of a dotted IPv4 tail, so the
      // position goes back to read them again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it can begin at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < end) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (p >= end || !is_digit(in[p])) return std::nullopt;
        while (p < end && is_digit(in[p])) {
          const auto number = static_cast<unsigned>(in[p] - '0');
          // A second digit after a leading zero is refused: "0" is valid, "01" is not. The range
          // check after each digit also keeps the number from overflowing.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: for "1.2" the slot holds 1, then 1 * 0x100 + 2 =
        // 0x0102. The slot advances after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The inner loop ends only at the end of the input, so an IPv4 tail is always the last thing
      // in the address.
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      // A single colon at the end is refused. In "1::" the first colon is taken here and the
      // second at the top of the loop, as a compression.
      if (p >= end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces written after "::" move to the end of the array, last one first, and zeros take
  // their place. For "1::2", slot 0 holds 1, `compress` is 2, slot 2 holds 2 and `piece` is 3, so
  // one swap exchanges slots 2 and 7.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being compressed. The strict comparison below keeps
  // the earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so only one more is needed; at the
      // start both are. The rest of the run is then skipped until the first non-zero piece.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr std::string_view HEX = "0123456789abcdef";
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written in any case, so a zero piece
      // still gives "0".
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out.push_back(HEX[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// An IPv4 number: "0x" hex, a leading "0" octal, else decimal; none when it is not one. Values
// past 2^32 are held at 2^32 + 1, which fails every range check as the whole number would.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    // Nothing has to follow the prefix: "0x" alone counts as 0. A single "0" is too short for
    // either prefix and is read as decimal.
    part.remove_prefix(2), radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1), radix = 8;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t TOO_BIG = (std::uint64_t{1} << 32) + 1;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Holding the value at TOO_BIG after each digit keeps the 64-bit product from overflowing,
    // however long the part is.
    value = std::min(value * radix + static_cast<unsigned>(digit), TOO_BIG);
  }
  return value;
}

// Gives at least one part, an empty one for an empty host, so callers may use back() without a
// check. The views point into `host` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// "ends in a number": the last label (a trailing empty one dropped) is digits or an IPv4 number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Plain digits count even when they are no valid IPv4 number. "a.09" therefore goes on to the
  // IPv4 parser and is refused there, instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// UTS #46 as the standard asks for it: non-transitional, bidi and joiner checks on, STD3 rules,
// hyphen checks and DNS lengths off. One instance per process (ICU's IDNA objects are immutable
// and safe to share between threads).
const UIDNA* uts46() {
  // Opened on first use and kept for the life of the process. A failed open is remembered as null,
  // and each domain that needs IDNA is then refused.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// "domain to ASCII" with beStrict false.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain without punycode labels is only lower-cased, as the standard allows.
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  // An "xn--" label sends even an ASCII domain through ICU, since its punycode has to be checked
  // and not just lower-cased.
  for (const auto label : split_dots(domain)) punycode = punycode || equals_ci(label.substr(0, 4), "xn--");
  if (ascii && !punycode) {
    if (domain.empty()) return std::nullopt;
    return lowered(domain);
  }
  const UIDNA* idna = uts46();
  // The size limit keeps the casts to int32_t below, and the doubled buffer size, within range.
  if (idna == nullptr || domain.size() > 1'000'000) return std::nullopt;
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs, so the second attempt runs with a buffer of
      // exactly that size.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // These errors concern label and domain lengths and hyphens, which a non-strict conversion
    // lets pass. Any other error bit refuses the domain.
    constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~IGNORED) != 0 || length <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// The host parser: bracketed IPv6, the opaque host of a non-special scheme, or a domain (IDNA,
// then IPv4 when it ends in a number).
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    for (const char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // The opaque host is neither decoded nor lower-cased, and IPv4 is not recognised in it; only
    // control and non-ASCII bytes are encoded.
    return percent_encoded(input, EncodeSet::C0Control);
  }
  auto ascii = domain_to_ascii(percent_decoded(input));
  if (!ascii) return std::nullopt;
  // The check comes after decoding and mapping because both can bring in a delimiter: "a%2Fb" has
  // become "a/b" by now and is refused.
  for (const char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- The URL record

struct Url {
  std::string scheme;
  // Points into SPECIAL, so copies of the record can share it. Null means a non-special scheme.
  const Special* special = nullptr;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  // Set only when the port differs from the scheme's default.
  std::optional<int> port;
  // Already encoded segments without their slashes. A last empty segment stands for a trailing
  // slash: "/a/" is {"a", ""}.
  std::vector<std::string> path;
  // When set, it is written in place of `path`, as for "mailto:someone".
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_file() const { return special != nullptr && special->scheme == "file"; }
};

bool is_slash(const Url& url, char c) { return c == '/' || (url.special != nullptr && c == '\\'); }

// A Windows drive letter ("C:" or "C|"), normalised when it has ":".
bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return drive_letter(s) && s[1] == ':'; }

bool single_dot(std::string_view s) { return s == "." || equals_ci(s, "%2e"); }
// The encoded spellings count as dots too, so "%2e%2e" cannot stay in a path as an ordinary
// segment.
bool double_dot(std::string_view s) {
  return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.is_file() && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The path state over `text` (which holds no "?" or "#"), from its first byte.
void parse_path(Url& url, std::string_view text) {
  std::string buffer;
  // The loop runs one step past the last byte, so that the final segment is handled by the same
  // branch as those that end at a slash.
  for (std::size_t i = 0;; ++i) {
    const bool at_end = i == text.size();
    if (at_end || is_slash(url, text[i])) {
      if (double_dot(buffer)) {
        shorten_path(url);
        // A dot segment at the end leaves an empty segment behind, which keeps the trailing slash:
        // "a/b/.." gives {"a", ""}, written "/a/".
        if (at_end) url.path.emplace_back();
      } else if (single_dot(buffer) && at_end) {
        url.path.emplace_back();
      } else if (!single_dot(buffer)) {
        // "|" is not in the path encode set, so "C|" arrives here still two characters long and is
        // rewritten as "C:".
        if (url.is_file() && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(std::move(buffer));
      }
      buffer.clear();
      if (at_end) return;
    } else {
      percent_encode(buffer, text.substr(i, 1), EncodeSet::Path);
    }
  }
}

// The path start state over `text`: one leading slash is taken, then the path state.
void parse_path_start(Url& url, std::string_view text) {
  if (!text.empty() && is_slash(url, text[0])) {
    text.remove_prefix(1);
  } else if (text.empty() && url.special == nullptr) {
    return;  // a non-special URL that ends after its host has an empty path
  }
  parse_path(url, text);
}

// The authority state and the host and port states: user info before the last "@", the host up
// to the first ":" outside brackets, the port after it.
bool parse_authority(Url& url, std::string_view authority) {
  std::string_view host_port = authority;
  // The last "@" is the divider; earlier ones belong to the user info and are encoded there, so
  // "a@b@host" has the user name "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return false;
    const auto colon = userinfo.find(':');
    url.username = percent_encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      url.password = percent_encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
  }
  std::size_t split = std::string_view::npos;
  // The colons inside a bracketed IPv6 address must not be taken for the start of the port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size() && split == std::string_view::npos; ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) split = i;
  }
  const std::string_view host = host_port.substr(0, split);
  if (host.empty()) {
    if (url.special != nullptr || split != std::string_view::npos) return false;
    url.host = "";
  } else {
    url.host = parse_host(host, url.special != nullptr);
    if (!url.host) return false;
  }
  if (split == std::string_view::npos) return true;
  const std::string_view port = host_port.substr(split + 1);
  int value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long run of digits cannot overflow the int.
    if (value > 65535) return false;
  }
  if (!port.empty() && (url.special == nullptr || value != url.special->default_port)) url.port = value;
  return true;
}

// The file state, the file slash state and the file host state.
bool parse_file(Url& url, std::string_view rest) {
  url.host = "";
  if (rest.empty() || !is_slash(url, rest[0])) {
    parse_path(url, rest);
    return true;
  }
  rest.remove_prefix(1);
  if (rest.empty() || !is_slash(url, rest[0])) {
    parse_path(url, rest);
    return true;
  }
  rest.remove_prefix(1);
  // A missing slash gives npos, the largest value, so min picks whichever slash comes first, and
  // substr takes the whole text when there is neither.
  const auto end = std::min(rest.find('/'), rest.find('\\'));
  const std::string_view host = rest.substr(0, end);
  if (drive_letter(host)) {
    parse_path(url, rest);  // "file://C:/x": the drive letter begins the path
    return true;
  }
  if (!host.empty()) {
    auto parsed = parse_host(host, true);
    if (!parsed) return false;
    url.host = *parsed == "localhost" ? "" : std::move(*parsed);
  }
  parse_path_start(url, rest.substr(host.size()));
  return true;
}

std::optional<Url> parse(std::string_view input) {
  // The scheme state.
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return std::nullopt;
  Url url;
  url.scheme = lowered(input.substr(0, colon));
  // Needed before the query is encoded and before a branch is chosen, since both depend on whether
  // the scheme is special.
  url.special = special_scheme(url.scheme);
  std::string_view rest = input.substr(colon + 1);

  // "#" ends every state before the fragment, and "?" every state before the query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is cut off before the query is looked for, so a "?" after the "#" stays part of
    // the fragment.
    url.fragment = percent_encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (query) url.query = percent_encoded(*query, url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);

  if (url.is_file()) {
    if (!parse_file(url, rest)) return std::nullopt;
  } else if (url.special != nullptr) {
    // The special authority ignore slashes state, then the authority up to a slash.
    std::size_t start = 0;
    while (start < rest.size() && is_slash(url, rest[start])) ++start;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find('/'), rest.find('\\'));
    if (!parse_authority(url, rest.substr(0, end))) return std::nullopt;
    parse_path_start(url, end == std::string_view::npos ? std::string_view() : rest.substr(end));
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Only "/" ends the authority of a non-special URL. A backslash stays in the host and makes it
    // invalid.
    const auto end = rest.find('/');
    if (!parse_authority(url, rest.substr(0, end))) return std::nullopt;
    parse_path_start(url, end == std::string_view::npos ? std::string_view() : rest.substr(end));
  } else if (rest.starts_with('/')) {
    parse_path(url, rest.substr(1));  // the path or authority state, then the path state
  } else {
    url.opaque_path = percent_encoded(rest, EncodeSet::C0Control);
  }
  return url;
}

std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque_path) {
    out += *url.opaque_path;
  } else {
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

std::optional<std::string> href(std::string_view input) {
  const auto url = parse(html::url_without_ignored(input));
  if (!url) return std::nullopt;
  return serialize(*url);
}

}  // namespace kw::url
