// Markdown bodies of outgoing mail: a body with Markdown marks also goes out as HTML rendered by
// cmark-gfm (CommonMark with the strikethrough extension only).
#include <cstdlib>
#include <memory>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "compose/compose.hpp"
#include "kw_base/utf8.hpp"

namespace kw::compose {
namespace {

// What the compose view writes as plain text: HTML typed into the body is the user's own and
// passes through (the unsafe option); outgoing mail is not rewritten.
constexpr int RENDER_OPTIONS = CMARK_OPT_UNSAFE;

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

std::string render(std::string_view body) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(RENDER_OPTIONS));
  if (cmark_syntax_extension* strike = cmark_find_syntax_extension("strikethrough")) {
    cmark_parser_attach_syntax_extension(parser.get(), strike);
  }
  cmark_parser_feed(parser.get(), body.data(), body.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  char* html = cmark_render_html(doc.get(), RENDER_OPTIONS, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out = html ? std::string(html) : std::string();
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace

const regex::Pattern& markdown_regex() {
  static const regex::Pattern pattern(
      R"((?m)(\*\*[^*\n]+\*\*|(^|\s)_[^_\n]+_|\[[^\]\n]+\]\([^)\s]+\)|^\s*([-*]|\d+\.)\s+\S))", true);
  return pattern;
}

std::optional<std::string> markdown_to_html(std::string_view body) {
  // The pattern reads UTF-8; a body that is not (it never is from the page) is judged repaired.
  const std::optional<std::string> repaired = utf8::repair(body);
  const std::string_view subject = repaired ? std::string_view(*repaired) : body;
  if (!markdown_regex().matches(subject)) return std::nullopt;
  return render(body);
}

}  // namespace kw::compose
