// Filling a template's placeholders: {{ name }} and {{ name | default }}.
#include <string>

#include "kw_base/utf8.hpp"
#include "templates/templates.hpp"

namespace kw::templates {
namespace {

// Unicode White_Space spelled out: PCRE2's \s with Unicode classes leaves out U+0085.
#define KW_WHITE_SPACE \
  R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

// Group 1 the name; group 2, after a bar, the default.
constexpr std::string_view PLACEHOLDER =
    R"(\{\{)" KW_WHITE_SPACE R"(*([a-zA-Z_][a-zA-Z0-9_]*))" KW_WHITE_SPACE R"(*(?:\|([^}]*))?\}\})";

#undef KW_WHITE_SPACE

}  // namespace

const regex::Pattern& placeholder_regex() {
  static const regex::Pattern pattern(PLACEHOLDER, true);
  return pattern;
}

bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

bool is_missing_variable(const Variables& variables, std::string_view name) {
  const auto it = variables.find(std::string(name));
  return it == variables.end() || is_blank(it->second);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string render_placeholders(std::string_view input, const Variables& variables, bool escape) {
  // The pattern runs on valid UTF-8 only.
  const auto repaired = utf8::repair(input);
  const std::string_view text = repaired ? std::string_view(*repaired) : input;
  const regex::Pattern& pattern = placeholder_regex();

  // A placeholder holds no "}" but its closing two, so it ends at the first "}" after its start.
  // The text is walked from one "}" to the next, and the pattern runs only where that "}" is
  // followed by another, on the text up to them: at most one placeholder fits in each stretch,
  // and no stretch is scanned twice, however many "{{" the text holds.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;  // copied up to here
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t close = text.find('}', from);
    if (close == std::string_view::npos) break;
    std::size_t begin = 0, end = 0;
    std::size_t groups[6] = {};
    if (close + 1 < text.size() && text[close + 1] == '}' &&
        pattern.find(text.substr(0, close + 2), from, begin, end, groups, 3)) {
      out.append(text.substr(pos, begin - pos));
      const std::string_view whole = text.substr(begin, end - begin);
      const std::string name(text.substr(groups[2], groups[3] - groups[2]));
      const auto value = variables.find(name);
      if (value != variables.end() && !is_blank(value->second)) {
        out += escape ? escape_html(value->second) : value->second;
      } else if (whole.find('|') != std::string_view::npos) {
        out += utf8::trim_white_space(text.substr(groups[4], groups[5] - groups[4]));
      } else {
        out += whole;
      }
      pos = from = end;
    } else {
      from = close + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kw::templates
