// Text-level pieces of the html module: compiled patterns, UTF-8 repair, Unicode trimming and
// the HTML-to-text conversion.
#include <array>
#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "html_internal.hpp"
#include "mail_core/html.hpp"

namespace kw::html {
namespace detail {

Pattern::Pattern(std::string_view source, bool jit, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | options, &error, &offset, nullptr);
  if (code_ == nullptr) std::abort();  // a constant that does not compile is a defect
  jit_ = jit && pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Pattern::~Pattern() { pcre2_code_free(code_); }

namespace {
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(8, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};
}  // namespace

bool Pattern::find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end, std::size_t* groups,
                   int group_count) const {
  thread_local ThreadMatchData md;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // Every text reaching a pattern has been repaired to valid UTF-8.
  const std::uint32_t options = PCRE2_NO_UTF_CHECK;
  int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), from, options, md.data, nullptr)
                : pcre2_match(code_, subject, text.size(), from, options, md.data, nullptr);
  if (rc <= 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  begin = ov[0];
  end = ov[1];
  for (int i = 0; i < group_count; ++i) {
    if (i < rc && ov[2 * i] != PCRE2_UNSET) {
      groups[2 * i] = ov[2 * i];
      groups[2 * i + 1] = ov[2 * i + 1];
    } else {
      groups[2 * i] = groups[2 * i + 1] = 0;
    }
  }
  return true;
}

namespace {

// Decodes the code point at `i` of valid UTF-8, returning its length in `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return len = 1, c;
  if (c < 0xE0) return len = 2, ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
  if (c < 0xF0) return len = 3, ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  return len = 4, ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the code point that ends just before `end` (valid UTF-8).
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_leading_unicode_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, i, len))) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_leading_unicode_space(text);
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = previous_start(text, end);
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace detail

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid subpart to replace by one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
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
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = at(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k > need) return need + 1;
  bad = k;
  return 0;
}

}  // namespace

std::optional<std::string> repair_utf8(std::string_view text) {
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
    std::size_t n = valid_sequence(text, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i >= text.size()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    std::size_t n = valid_sequence(text, i, bad);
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

namespace {

const detail::Pattern& block_end_re() {
  static const detail::Pattern p(BLOCK_END_RE, true);
  return p;
}

// The matches of TAG_RE ("<", one or more characters other than ">", then ">"), removed in one
// linear pass: the leftmost match starts at a "<" whose next ">" is not right after it.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no match at or after any later "<" either
    if (gt == lt + 1) {                       // "<>" is no match; the search goes on after "<"
      out.append(text.substr(pos, lt + 1 - pos));
      pos = lt + 1;
      continue;
    }
    out.append(text.substr(pos, lt - pos));
    pos = gt + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

void replace_literal(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (; at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos);
  text.swap(out);
}

}  // namespace

std::string html_to_text(std::string_view body) {
  std::optional<std::string> repaired = repair_utf8(body);
  std::string_view text = repaired ? std::string_view(*repaired) : body;

  std::string broken;
  if (block_end_re().replace_all(text, broken, [](std::string& out, std::string_view, const std::size_t*) {
        out.push_back('\n');
      })) {
    text = broken;
  }
  std::string result = strip_tags(text);
  // In this order: "&amp;lt;" becomes "<".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> entities{{
      {"&nbsp;", " "},
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
  }};
  for (const auto& [from, to] : entities) replace_literal(result, from, to);
  return result;
}

}  // namespace kw::html
