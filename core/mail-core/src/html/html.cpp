// The mail HTML sanitiser: parse (gumbo, fragment in a div context), walk the tree with the mail
// policy, and write it out with the part-address, remote-image and link rewrites applied to the
// parsed attribute values and texts.
#include "html/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "html/html_internal.hpp"

namespace kw::html {
namespace {

using detail::Pattern;

const Pattern& part_url_re() {
  static const Pattern p(PART_URL_RE, true);
  return p;
}
const Pattern& css_remote_url_re() {
  static const Pattern p(CSS_REMOTE_URL_RE, false);
  return p;
}
const Pattern& template_asset_url_re() {
  static const Pattern p(TEMPLATE_ASSET_URL_RE, true);
  return p;
}
const Pattern& blocked_src_re() {
  static const Pattern p(BLOCKED_SRC_RE, true);
  return p;
}
const Pattern& kw_part_url_re() {
  static const Pattern p(KW_PART_URL_RE, true);
  return p;
}

// --- Memory for the parser ---------------------------------------------------------------------
//
// gumbo frees its tree recursively, which overflows the stack on deep trees; its memory comes
// from this arena instead, and the arena is released in one go. Freed small blocks are reused
// (the tokenizer frees a buffer for nearly every token); big blocks go back to malloc at once.
// Chunks of the last calls, kept per thread for the next one: fresh memory costs a page fault
// per page, which is a large part of parsing.
struct ChunkCache {
  static constexpr std::size_t KEEP = 64;
  std::vector<char*> chunks;
  ~ChunkCache() {
    for (char* chunk : chunks) std::free(chunk);
  }
};
thread_local ChunkCache chunk_cache;

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (char* chunk : chunks_) {
      if (chunk_cache.chunks.size() < ChunkCache::KEEP)
        chunk_cache.chunks.push_back(chunk);
      else
        std::free(chunk);
    }
    while (large_ != nullptr) {
      Large* next = large_->next;
      std::free(large_);
      large_ = next;
    }
  }

  static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->allocate(size); }
  static void deallocate(void* self, void* ptr) { static_cast<Arena*>(self)->deallocate(ptr); }

 private:
  static constexpr std::size_t HEADER = 16;  // keeps every block 16-byte aligned
  static constexpr std::size_t CHUNK = 64 * 1024 - 64;
  static constexpr std::size_t LARGE_CLASS = 0xFF;
  // 16-byte steps up to 256, then powers of two up to 4096.
  static constexpr std::size_t CLASSES = 16 + 4;

  struct Large {
    Large* prev;
    Large* next;
    std::size_t pad;
    std::size_t cls;  // LARGE_CLASS, just before the block like a small block's class
  };
  static_assert(sizeof(Large) == 32);

  static std::size_t class_of(std::size_t size) {
    if (size <= 256) return size == 0 ? 0 : (size - 1) / 16;
    if (size <= 512) return 16;
    if (size <= 1024) return 17;
    if (size <= 2048) return 18;
    if (size <= 4096) return 19;
    return LARGE_CLASS;
  }
  static std::size_t class_size(std::size_t cls) { return cls < 16 ? (cls + 1) * 16 : std::size_t{512} << (cls - 16); }

  void* allocate(std::size_t size) {
    const std::size_t cls = class_of(size);
    if (cls == LARGE_CLASS) {
      auto* block = static_cast<Large*>(std::malloc(sizeof(Large) + size));
      if (block == nullptr) std::abort();
      block->prev = nullptr;
      block->next = large_;
      block->cls = LARGE_CLASS;
      if (large_ != nullptr) large_->prev = block;
      large_ = block;
      return reinterpret_cast<char*>(block) + sizeof(Large);
    }
    if (void* reused = free_[cls]) {
      free_[cls] = *static_cast<void**>(reused);
      return reused;
    }
    const std::size_t need = HEADER + class_size(cls);
    if (left_ < need) {
      char* chunk = nullptr;
      if (!chunk_cache.chunks.empty()) {
        chunk = chunk_cache.chunks.back();
        chunk_cache.chunks.pop_back();
      } else if ((chunk = static_cast<char*>(std::malloc(CHUNK))) == nullptr) {
        std::abort();
      }
      chunks_.push_back(chunk);
      cursor_ = chunk;
      left_ = CHUNK;
    }
    char* block = cursor_;
    cursor_ += need;
    left_ -= need;
    *reinterpret_cast<std::size_t*>(block + HEADER - sizeof(std::size_t)) = cls;
    return block + HEADER;
  }

  void deallocate(void* ptr) {
    if (ptr == nullptr) return;
    const std::size_t cls = *reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::size_t));
    if (cls == LARGE_CLASS) {
      auto* block = reinterpret_cast<Large*>(static_cast<char*>(ptr) - sizeof(Large));
      if (block->prev != nullptr)
        block->prev->next = block->next;
      else
        large_ = block->next;
      if (block->next != nullptr) block->next->prev = block->prev;
      std::free(block);
      return;
    }
    *static_cast<void**>(ptr) = free_[cls];
    free_[cls] = ptr;
  }

  std::vector<char*> chunks_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::array<void*, CLASSES> free_{};
  Large* large_ = nullptr;
};

// --- The policy --------------------------------------------------------------------------------

enum class Treatment : std::uint8_t { Unwrap, Keep, Remove };

constexpr std::array<std::string_view, 64> ALLOWED_ELEMENTS{
    "a",       "abbr",     "address", "b",    "big",    "blockquote", "br",      "caption", "center", "cite", "code",
    "col",     "colgroup", "dd",      "del",  "div",    "dl",         "dt",      "em",      "font",   "h1",   "h2",
    "h3",      "h4",       "h5",      "h6",   "hr",     "i",          "img",     "ins",     "kbd",    "li",   "ol",
    "p",       "pre",      "q",       "s",    "small",  "span",       "strike",  "strong",  "sub",    "sup",  "table",
    "tbody",   "td",       "tfoot",   "th",   "thead",  "tr",         "tt",      "u",       "ul",     "wbr",  "section",
    "article", "header",   "footer",  "main", "figure", "figcaption", "picture", "mark",    "time"};
constexpr std::array<std::string_view, 3> REMOVED_WITH_CONTENT{"script", "style", "title"};
constexpr std::array<std::string_view, 19> GLOBAL_ATTRIBUTES{
    "style",  "class",       "align",       "valign", "width", "height", "dir",     "lang",    "title", "bgcolor",
    "border", "cellpadding", "cellspacing", "color",  "face",  "size",   "colspan", "rowspan", "nowrap"};
struct ElementAttributes {
  std::string_view element;
  std::array<std::string_view, 4> names;
};
constexpr std::array<ElementAttributes, 3> ELEMENT_ATTRIBUTES{{
    {"a", {"href", "name", "target"}},
    {"img", {"src", "alt", "width", "height"}},
    {"td", {"background"}},
}};
constexpr std::array<std::string_view, 6> ALLOWED_SCHEMES{"http", "https", "mailto", "tel", "cid", "data"};
constexpr std::array<std::string_view, 5> VOID_ELEMENTS{"br", "col", "hr", "img", "wbr"};
constexpr std::string_view LINK_REL = "noopener noreferrer";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The treatment of every tag gumbo knows, looked up by its enum; unknown tags by name.
struct TagTable {
  std::array<Treatment, GUMBO_TAG_LAST + 1> known{};
  std::vector<std::string_view> unknown_allowed;  // allowed names gumbo has no enum for
  TagTable() {
    known.fill(Treatment::Unwrap);
    for (std::string_view name : ALLOWED_ELEMENTS) {
      GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
      if (tag == GUMBO_TAG_UNKNOWN)
        unknown_allowed.push_back(name);
      else
        known[tag] = Treatment::Keep;
    }
    for (std::string_view name : REMOVED_WITH_CONTENT) {
      known[gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()))] = Treatment::Remove;
    }
  }
};

const TagTable& tag_table() {
  static const TagTable table;
  return table;
}

// The element's lower-case name (as the allow-list writes it) and its treatment.
std::pair<std::string_view, Treatment> classify(const GumboElement& element, std::string& scratch) {
  const TagTable& table = tag_table();
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    return {gumbo_normalized_tagname(element.tag), table.known[element.tag]};
  }
  GumboStringPiece piece = element.original_tag;
  if (piece.data == nullptr) return {{}, Treatment::Unwrap};  // made by the parser, not in the text
  gumbo_tag_from_original_text(&piece);
  scratch.assign(piece.data, piece.length);
  std::transform(scratch.begin(), scratch.end(), scratch.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  for (std::string_view name : table.unknown_allowed) {
    if (scratch == name) return {name, Treatment::Keep};
  }
  return {{}, Treatment::Unwrap};
}

bool attribute_allowed(std::string_view element, std::string_view attribute) {
  if (attribute.empty()) return false;  // also the padding of the per-element lists
  if (contains(GLOBAL_ATTRIBUTES, attribute)) return true;
  for (const auto& entry : ELEMENT_ATTRIBUTES) {
    if (entry.element == element) return contains(entry.names, attribute);
  }
  return false;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The scheme of an address as a browser reads it, lower-cased; empty for a relative address.
std::string scheme_of(std::string_view read) {
  if (read.empty() || !((read[0] >= 'a' && read[0] <= 'z') || (read[0] >= 'A' && read[0] <= 'Z'))) return {};
  for (std::size_t i = 1; i < read.size(); ++i) {
    const char c = read[i];
    if (c == ':') return ascii_lowered(read.substr(0, i));
    const bool scheme_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!scheme_char) return {};
  }
  return {};
}

bool scheme_allowed(std::string_view value) {
  const std::string scheme = scheme_of(browser_url(value));
  return scheme.empty() || contains(ALLOWED_SCHEMES, scheme);
}

// True when the address loads from a remote server: the literal test on the trimmed address, or
// the same address as a browser reads it.
bool is_remote(std::string_view value) {
  const std::string_view trimmed = detail::trim_unicode_space(value);
  if (starts_with_ci(trimmed, "http://") || starts_with_ci(trimmed, "https://") || trimmed.starts_with("//")) {
    return true;
  }
  const std::string read = browser_url(value);
  return starts_with_ci(read, "http:") || starts_with_ci(read, "https:") || read.starts_with("//");
}

// Both readings of an address for the data: tests, lower-cased: leading Unicode white space
// removed, and as a browser reads it.
std::array<std::string, 2> data_test_readings(std::string_view value) {
  return {ascii_lowered(detail::trim_leading_unicode_space(value)), ascii_lowered(browser_url(value))};
}

// --- Writing -----------------------------------------------------------------------------------

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    const char c = text[i];
    if (c == '&')
      entity = "&amp;";
    else if (c == '<')
      entity = "&lt;";
    else if (c == '>')
      entity = "&gt;";
    else if (c == '"' && attribute)
      entity = "&quot;";
    else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0')
      entity = "&nbsp;";
    else
      continue;
    out.append(text.substr(run, i - run));
    out.append(entity);
    if (entity == "&nbsp;") ++i;
    run = i + 1;
  }
  out.append(text.substr(run));
}

// Step two of the rewrites: the text with every service part address as a kw-part URL; nothing
// when it holds none.
std::optional<std::string> rewrite_part_urls(std::string_view text) {
  if (text.find("messages/") == std::string_view::npos) return std::nullopt;
  std::string out;
  if (!part_url_re().replace_all(text, out, [](std::string& o, std::string_view t, const std::size_t* g) {
        o.append("kw-part://");
        o.append(t.substr(g[2], g[3] - g[2]));
        o.push_back('/');
        o.append(t.substr(g[4], g[5] - g[4]));
      })) {
    return std::nullopt;
  }
  return out;
}

struct Attribute {
  std::string_view name;
  std::string value;
};

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append("=\"");
  append_escaped(out, value, true);
  out.push_back('"');
}

bool is_target_or_title(const Attribute& a) { return a.name == "target" || a.name == "title"; }

class Writer {
 public:
  explicit Writer(std::size_t size_hint) { out_.reserve(size_hint + size_hint / 8); }

  void text(std::string_view text) {
    const std::optional<std::string> rewritten = rewrite_part_urls(text);
    append_escaped(out_, rewritten ? std::string_view(*rewritten) : text, false);
  }

  void start_tag(std::string_view name, const GumboElement& element) {
    attributes_.clear();
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      std::string_view attr = attribute->name;
      if (!attribute_allowed(name, attr)) continue;
      std::string_view value = attribute->value;
      if ((attr == "href" || attr == "src") && !scheme_allowed(value)) continue;
      AttributeVerdict verdict = mail_attribute_filter(name, attr, value);
      if (verdict.action == AttributeVerdict::Action::Drop) continue;
      const std::string_view kept = verdict.action == AttributeVerdict::Action::Replace ? verdict.value : value;
      std::optional<std::string> rewritten = rewrite_part_urls(kept);
      attributes_.push_back({attr, rewritten ? std::move(*rewritten) : std::string(kept)});
    }
    if (name == "img") switch_off_remote_source();
    if (name == "a") {
      attributes_.push_back({"rel", std::string(LINK_REL)});
      write_link();
      return;
    }
    out_.push_back('<');
    out_.append(name);
    for (const Attribute& a : attributes_) {
      out_.push_back(' ');
      append_attribute(out_, a.name, a.value);
    }
    out_.push_back('>');
  }

  void end_tag(std::string_view name) {
    out_.append("</");
    out_.append(name);
    out_.push_back('>');
  }

  void raw(std::string_view text) { out_.append(text); }
  std::uint32_t blocked() const { return blocked_; }
  std::string take() { return std::move(out_); }

 private:
  // Step three: an img whose source is remote keeps it in data-kw-src instead, and counts.
  void switch_off_remote_source() {
    for (Attribute& a : attributes_) {
      if (a.name != "src") continue;
      if (template_asset_url_re().matches(detail::trim_unicode_space(a.value))) return;
      if (is_remote(a.value)) {
        a.name = "data-kw-src";
        ++blocked_;
      }
      return;
    }
  }

  // Step four: a link opens in a new window with its address as its tooltip. The attributes
  // before href and after it keep their places, without target and title.
  void write_link() {
    auto href =
        std::find_if(attributes_.begin(), attributes_.end(), [](const Attribute& a) { return a.name == "href"; });
    out_.append("<a");
    if (href == attributes_.end()) {
      for (const Attribute& a : attributes_) {
        out_.push_back(' ');
        append_attribute(out_, a.name, a.value);
      }
      out_.push_back('>');
      return;
    }
    out_.push_back(' ');
    if (href != attributes_.begin()) {
      for (auto it = attributes_.begin(); it != href; ++it) {
        if (is_target_or_title(*it)) continue;
        if (it != attributes_.begin()) out_.push_back(' ');
        append_attribute(out_, it->name, it->value);
      }
      out_.push_back(' ');
    }
    append_attribute(out_, "href", href->value);
    out_.append(" target=\"_blank\" ");
    append_attribute(out_, "title", href->value);
    for (auto it = href + 1; it != attributes_.end(); ++it) {
      if (is_target_or_title(*it)) continue;
      out_.push_back(' ');
      append_attribute(out_, it->name, it->value);
    }
    out_.push_back('>');
  }

  std::string out_;
  std::vector<Attribute> attributes_;
  std::uint32_t blocked_ = 0;
};

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

const GumboNode* child_at(const GumboVector* children, unsigned i) {
  return children != nullptr && i < children->length ? static_cast<const GumboNode*>(children->data[i]) : nullptr;
}

// Walks the fragment below `root` without recursion (parent links and sibling indexes), writing
// what the policy keeps.
void write_fragment(const GumboNode* root, Writer& writer) {
  std::string scratch;
  // The written name of each element on the path from root, empty for unwrapped ones; kept in a
  // side stack because gumbo's nodes carry no room for it.
  std::vector<std::string_view> open;
  const GumboNode* node = child_at(children_of(root), 0);
  while (node != nullptr) {
    bool descend = false;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: writer.text(node->v.text.text); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        auto [name, treatment] = classify(node->v.element, scratch);
        if (treatment == Treatment::Remove) break;
        if (treatment == Treatment::Keep) {
          writer.start_tag(name, node->v.element);
          if (contains(VOID_ELEMENTS, name)) break;
          // The parser eats one line feed after <pre>; write one so a leading one survives.
          const GumboNode* first = child_at(&node->v.element.children, 0);
          if (name == "pre" && first != nullptr && first->type != GUMBO_NODE_ELEMENT &&
              first->type != GUMBO_NODE_TEMPLATE && first->type != GUMBO_NODE_COMMENT &&
              first->v.text.text[0] == '\n') {
            writer.raw("\n");
          }
        }
        open.push_back(treatment == Treatment::Keep ? name : std::string_view{});
        descend = true;
        break;
      }
      default:  // comments, and nothing else below a fragment root
        break;
    }
    if (descend) {
      if (const GumboNode* first = child_at(&node->v.element.children, 0)) {
        node = first;
        continue;
      }
      if (!open.back().empty()) writer.end_tag(open.back());
      open.pop_back();
    }
    // Next sibling, closing the elements we climb out of.
    while (node != nullptr) {
      const GumboNode* parent = node->parent;
      if (const GumboNode* next = child_at(children_of(parent), static_cast<unsigned>(node->index_within_parent) + 1)) {
        node = next;
        break;
      }
      if (parent == root) {
        node = nullptr;
        break;
      }
      if (!open.back().empty()) writer.end_tag(open.back());
      open.pop_back();
      node = parent;
    }
  }
}

}  // namespace

std::string url_without_ignored(std::string_view value) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t begin = 0, end = value.size();
  while (begin < end && c0_or_space(value[begin])) ++begin;
  while (end > begin && c0_or_space(value[end - 1])) --end;
  std::string read;
  read.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (value[i] != '\t' && value[i] != '\n' && value[i] != '\r') read.push_back(value[i]);
  }
  return read;
}

std::string browser_url(std::string_view value) {
  std::string read = url_without_ignored(value);
  const std::string scheme = scheme_of(read);
  if (scheme.empty() || scheme == "http" || scheme == "https") std::replace(read.begin(), read.end(), '\\', '/');
  return read;
}

AttributeVerdict mail_attribute_filter(std::string_view element, std::string_view attribute, std::string_view value) {
  using Action = AttributeVerdict::Action;
  if (attribute == "href") {
    for (const std::string& read : data_test_readings(value)) {
      if (read.starts_with("data:")) return {Action::Drop, {}};
    }
    return {};
  }
  if (attribute == "src" && element == "img") {
    for (const std::string& read : data_test_readings(value)) {
      if (read.starts_with("data:") && (!read.starts_with("data:image/") || read.starts_with("data:image/svg"))) {
        return {Action::Drop, {}};
      }
    }
    return {};
  }
  if (attribute == "style") {
    std::string replaced;
    if (value.find('(') != std::string_view::npos &&
        css_remote_url_re().replace_all(
            value, replaced, [](std::string& out, std::string_view, const std::size_t*) { out.append("none"); })) {
      return {Action::Replace, std::move(replaced)};
    }
  }
  return {};
}

SanitizedHtml sanitize_mail_html(std::string_view body) {
  std::optional<std::string> repaired = repair_utf8(body);
  std::string_view text = repaired ? std::string_view(*repaired) : body;
  std::optional<std::string> limited = limit_open_elements(text);
  if (limited) text = *limited;

  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // The output is never destroyed through gumbo (its free recurses): the arena goes at once.
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());

  Writer writer(text.size());
  write_fragment(output->root, writer);
  SanitizedHtml result;
  result.blocked_images = writer.blocked();
  result.html = writer.take();
  return result;
}

std::string restore_blocked_images(std::string_view sanitized) {
  std::optional<std::string> repaired = repair_utf8(sanitized);
  std::string_view text = repaired ? std::string_view(*repaired) : sanitized;
  std::string out;
  if (!blocked_src_re().replace_all(
          text, out, [](std::string& o, std::string_view, const std::size_t*) { o.append(" src=\""); })) {
    return std::string(text);
  }
  return out;
}

std::vector<PartImage> part_image_sources(std::string_view sanitized) {
  constexpr std::string_view IMG = "<img";
  std::vector<PartImage> found;
  std::size_t i = sanitized.find(IMG);
  while (i != std::string_view::npos) {
    i += IMG.size();
    // Each attribute is written as ` name="value"`; the tag ends at anything else.
    while (i < sanitized.size() && sanitized[i] == ' ') {
      const std::size_t name = i + 1;
      const std::size_t equals = sanitized.find("=\"", name);
      if (equals == std::string_view::npos) return found;
      const std::size_t value = equals + 2;
      const std::size_t close = sanitized.find('"', value);
      if (close == std::string_view::npos) return found;
      const std::string_view text = sanitized.substr(value, close - value);
      std::size_t begin = 0, end = 0;
      std::size_t groups[6] = {};
      if (sanitized.substr(name, equals - name) == "src" && kw_part_url_re().find(text, 0, begin, end, groups, 3) &&
          begin == 0 && end == text.size()) {
        found.push_back({value, text.size(), std::string(text.substr(groups[2], groups[3] - groups[2])),
                         std::string(text.substr(groups[4], groups[5] - groups[4]))});
      }
      i = close + 1;
    }
    i = sanitized.find(IMG, i);
  }
  return found;
}

}  // namespace kw::html
