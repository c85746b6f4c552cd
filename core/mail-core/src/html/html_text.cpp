// Text-level pieces of the html module: compiled patterns, UTF-8 repair, Unicode trimming and
// the HTML-to-text conversion.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "html/html.hpp"
#include "html/html_internal.hpp"
#include "kw_base/utf8.hpp"

namespace kw::html {
namespace detail {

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

std::optional<std::string> repair_utf8(std::string_view text) { return utf8::repair(text); }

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
  if (block_end_re().replace_all(text, broken,
                                 [](std::string& out, std::string_view, const std::size_t*) { out.push_back('\n'); })) {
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
