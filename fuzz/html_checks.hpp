// What must hold for every input of the sanitiser and of the text conversion. The fuzz targets
// abort on a violation; the unit tests replay the regression corpus through the same checks.
//
// The sanitised output is parsed again, as the reading pane's browser will parse it, and the
// tree is checked against an allow-list written here independently of the sanitiser's own.
#pragma once

// Each of the three checks gives an empty string when its rule holds and otherwise the text of
// what broke. sanitized_violation walks the tree Gumbo builds from the output and compares the
// switched-off images it counts with the caller's number; nesting_violation measures the tree's
// depth after limit_open_elements; text_violation rebuilds the expected text with PCRE2 and
// compares. They share no state between calls, and parser trees are freed before returning. The
// width macro has to stand before pcre2.h, which maps its generic function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pcre2.h>

#include "html/html.hpp"

namespace kw::fuzz {

namespace checks_detail {

// The size must equal the number of names: a larger one would pad the array with empty views, and
// the empty name element_name gives for an element without source text would then be allowed.
inline constexpr std::array<std::string_view, 64> ELEMENTS{
    "a",       "abbr",     "address", "b",    "big",    "blockquote", "br",      "caption", "center", "cite", "code",
    "col",     "colgroup", "dd",      "del",  "div",    "dl",         "dt",      "em",      "font",   "h1",   "h2",
    "h3",      "h4",       "h5",      "h6",   "hr",     "i",          "img",     "ins",     "kbd",    "li",   "ol",
    "p",       "pre",      "q",       "s",    "small",  "span",       "strike",  "strong",  "sub",    "sup",  "table",
    "tbody",   "td",       "tfoot",   "th",   "thead",  "tr",         "tt",      "u",       "ul",     "wbr",  "section",
    "article", "header",   "footer",  "main", "figure", "figcaption", "picture", "mark",    "time"};
inline constexpr std::array<std::string_view, 19> GLOBAL{
    "style",  "class",       "align",       "valign", "width", "height", "dir",     "lang",    "title", "bgcolor",
    "border", "cellpadding", "cellspacing", "color",  "face",  "size",   "colspan", "rowspan", "nowrap"};
// "data" is listed for images; sanitized_violation refuses it in href and, in src, takes it for
// data:image/ alone.
inline constexpr std::array<std::string_view, 7> URL_SCHEMES{"http", "https", "mailto", "tel",
                                                             "cid",  "data",  "kw-part"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Changes ASCII letters alone ('A' 65 becomes 97), so the bytes of multi-byte UTF-8 characters
// stay as they are whatever the locale.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// Gumbo has no name for an unknown tag, so it is cut out of the source text: <Foo-Bar x=1> gives
// "foo-bar". That text must still be alive here. An element the parser added itself has no source
// text and gives an empty name.
inline std::string element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.data == nullptr) return {};
  gumbo_tag_from_original_text(&piece);
  return lower(std::string_view(piece.data, piece.length));
}

inline bool element_attribute(std::string_view element, std::string_view attr) {
  if (element == "a") return attr == "href" || attr == "name" || attr == "target" || attr == "rel";
  if (element == "img") return attr == "src" || attr == "alt" || attr == "data-kw-src";
  if (element == "td") return attr == "background";
  return false;
}

// The scheme a browser sees, lower-cased; empty for a relative address.
inline std::string scheme(std::string_view value) {
  std::string read = html::browser_url(value);
  std::size_t colon = read.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = read[i];
    // A scheme starts with a letter; digits, plus, minus and dot may follow. In "a/b:c" the slash
    // comes before the colon, so the address counts as relative.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lower(read.substr(0, colon));
}

// "//host/x" has no scheme of its own and passes the scheme list, yet a browser fetches it over
// the page's scheme, so it counts as remote here.
inline bool remote(std::string_view value) {
  std::string read = lower(html::browser_url(value));
  return read.starts_with("http:") || read.starts_with("https:") || read.starts_with("//");
}

inline const GumboAttribute* attribute(const GumboElement& e, std::string_view name) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (name == a->name) return a;
  }
  return nullptr;
}

// The match data is sized from the pattern, so a match gives at least 1. No match and match
// errors, such as a text that is not UTF-8, are negative and both read as false.
inline bool matches(std::string_view pattern, std::string_view text) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &err, &off, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  return rc > 0;
}

}  // namespace checks_detail

// Empty when the sanitiser's output is sound, otherwise what is wrong with it.
inline std::string sanitized_violation(std::string_view out, std::uint32_t blocked) {
  using namespace checks_detail;
  if (html::repair_utf8(out)) return "output is not valid UTF-8";
  GumboOptions options = kGumboDefaultOptions;
  // Parses as if the markup were set inside a div, the way a fragment is read, not as a whole
  // document.
  options.fragment_context = GUMBO_TAG_DIV;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, out.data(), out.size());
  std::string problem;
  std::uint32_t switched_off = 0;
  std::vector<const GumboNode*> todo;
  // The root is the html element Gumbo adds around a fragment. It is not on the allow-list, so the
  // walk starts at its children.
  const GumboVector& top = parsed->root->v.element.children;
  for (unsigned i = 0; i < top.length; ++i) todo.push_back(static_cast<const GumboNode*>(top.data[i]));
  while (!todo.empty() && problem.empty()) {
    const GumboNode* node = todo.back();
    todo.pop_back();
    if (node->type == GUMBO_NODE_COMMENT) problem = "a comment survived";
    // Templates keep their children in v.element too; they go on to the name check, which refuses
    // them because "template" is not listed.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = node->v.element;
    const std::string name = element_name(e);
    if (!in(ELEMENTS, name)) {
      problem = "element <" + name + "> is not allowed";
      break;
    }
    for (unsigned i = 0; i < e.attributes.length && problem.empty(); ++i) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string_view attr = a->name;
      if (!in(GLOBAL, attr) && !element_attribute(name, attr))
        problem = "attribute " + std::string(attr) + " on <" + name + ">";
      // An empty scheme means a relative address and passes this test; "//host" forms are left to
      // the remote test below.
      if ((attr == "href" || attr == "src") && !scheme(a->value).empty() && !in(URL_SCHEMES, scheme(a->value))) {
        problem = "scheme " + scheme(a->value) + " in " + std::string(attr);
      }
      if (attr == "href" && scheme(a->value) == "data") problem = "data: link";
      // A remote src is accepted only when it matches the template asset pattern, tested on the
      // address as browser_url reads it, with its case kept.
      if (attr == "src" && remote(a->value) && !matches(html::TEMPLATE_ASSET_URL_RE, html::browser_url(a->value)))
        problem = "remote image source";
      if (attr == "src" && scheme(a->value) == "data" &&
          !lower(html::browser_url(a->value)).starts_with("data:image/")) {
        problem = "data: source that is not an image";
      }
      if (attr == "data-kw-src") ++switched_off;
    }
    // Every link needs the exact rel, even one without href; target and title are required only
    // beside an href. The title must repeat the href so the reader can see where the link leads.
    if (name == "a" && problem.empty()) {
      const GumboAttribute* rel = attribute(e, "rel");
      if (rel == nullptr || std::string_view(rel->value) != "noopener noreferrer") problem = "link without rel";
      if (const GumboAttribute* href = attribute(e, "href")) {
        const GumboAttribute* target = attribute(e, "target");
        const GumboAttribute* title = attribute(e, "title");
        if (target == nullptr || std::string_view(target->value) != "_blank") problem = "link without target _blank";
        if (title == nullptr || std::string_view(title->value) != href->value) problem = "link title is not its href";
      }
    }
    for (unsigned i = 0; i < e.children.length; ++i) todo.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  // Compared only when the walk found nothing wrong, since a walk cut short has counted just part
  // of the tree. With blocked at 2 and one data-kw-src found, the text is "blocked_images 2 but 1
  // data-kw-src".
  if (problem.empty() && switched_off != blocked) {
    problem = "blocked_images " + std::to_string(blocked) + " but " + std::to_string(switched_off) + " data-kw-src";
  }
  // The tree owns the names and values read above; problem holds copies, so it outlives this call.
  gumbo_destroy_output(&options, parsed);
  return problem;
}

// The deepest element nesting of what the parser builds from `markup`.
inline std::size_t parsed_depth(std::string_view markup) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, markup.data(), markup.size());
  std::size_t deepest = 0;
  // The root counts as 0, so "<b><i>x</i></b>" gives 2; text adds no level. An explicit stack
  // replaces recursion, so deep markup cannot exhaust the call stack of this walk.
  std::vector<std::pair<const GumboNode*, std::size_t>> todo{{out->root, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    deepest = std::max(deepest, depth);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
      todo.push_back({static_cast<const GumboNode*>(children.data[i]), depth + 1});
  }
  gumbo_destroy_output(&options, out);
  return deepest;
}

// Empty when the pass before the parser kept the parser's tree within the nesting limit (the
// table elements the parser adds around rows and cells may pass it by two).
inline std::string nesting_violation(std::string_view body) {
  const std::optional<std::string> limited = html::limit_open_elements(body);
  // limited has to stay a named local, because the view passed on points into it. Without a
  // rewritten body the original is measured.
  const std::size_t depth = parsed_depth(limited ? std::string_view(*limited) : body);
  return depth <= html::MAX_OPEN_ELEMENTS + 2 ? std::string() : "nesting " + std::to_string(depth) + " past the limit";
}

// Empty when the text conversion agrees with the patterns run by PCRE2 itself (small inputs).
inline std::string text_violation(std::string_view input, std::string_view text) {
  if (html::repair_utf8(text)) return "text is not valid UTF-8";
  // Only inputs of up to 16384 bytes that are already valid UTF-8 are compared with the reference:
  // PCRE2 in UTF mode refuses an invalid subject. For the rest the check above is all that
  // applies.
  if (input.size() > 16 * 1024 || html::repair_utf8(input)) return {};
  // Reference: the two patterns through pcre2_substitute, then the six replacements.
  auto substitute = [](std::string_view pattern, std::string_view subject, std::string_view with) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    // Replacements are at most one byte, so even an empty match at every position fits: 10 bytes
    // of subject need at most 21 and a closing zero, and get 84.
    std::string out(subject.size() * 2 + 64, '\0');
    PCRE2_SIZE size = out.size();
    pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, PCRE2_SUBSTITUTE_GLOBAL,
                     nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                     reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    pcre2_code_free(code);
    out.resize(size);
    return out;
  };
  std::string expected = substitute(html::TAG_RE, substitute(html::BLOCK_END_RE, input, "\n"), "");
  // One full pass for each pair, in this order, so a later pass sees what an earlier one made:
  // "&amp;lt;" becomes "&lt;" and then "<", while "&amp;nbsp;" stops at "&nbsp;" because that pass
  // is over.
  for (auto [from, to] : std::array<std::pair<std::string_view, std::string_view>, 6>{
           {{"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}}}) {
    std::string next;
    std::size_t pos = 0;
    // The search resumes after the replaced text, so a pass does not read its own result again:
    // "&amp;amp;" gives "&amp;".
    for (std::size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, pos)) {
      next.append(expected, pos, at - pos).append(to);
      pos = at + from.size();
    }
    expected = next.append(expected, pos);
  }
  return expected == text ? std::string() : "text differs from the patterns' result";
}

}  // namespace kw::fuzz
