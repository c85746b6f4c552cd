// The pass that runs before the HTML5 parser and bounds what crafted nesting can make it do.
//
// The parser's tree building is superlinear on deep nesting (scope checks walk the stack of open
// elements) and on many open formatting elements (each new block reconstructs all of them). This
// pass tokenizes the markup the way the parser's tokenizer does, follows a model of the open
// elements and of the list of formatting elements, and drops start tags that would take either
// past its limit. The model is deliberately approximate in one direction only: where it cannot
// tell, it keeps an element open, so the parser never holds more than the model counts.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "html/html.hpp"

namespace kw::html {
namespace {

enum Flag : std::uint16_t {
  VOID = 1 << 0,         // never open
  RAW = 1 << 1,          // content is text up to the matching end tag (outside foreign content)
  FORMATTING = 1 << 2,   // kept in the list of formatting elements
  SPECIAL = 1 << 3,      // stops the search of a non-special end tag
  SCOPE = 1 << 4,        // bounds "in scope"
  FOREIGN = 1 << 5,      // svg, math
  CLOSES_P = 1 << 6,     // start tag closes an open p
  MARKER = 1 << 7,       // td, th, caption: a marker in the formatting list
  TABLE_SCOPE = 1 << 8,  // html, table, template
  IGNORED = 1 << 9,      // html, head, body, frameset: never opened by a fragment
  PLAINTEXT = 1 << 10,
  HEADING = 1 << 11,
};

struct Known {
  std::string_view name;
  std::uint16_t flags;
};

constexpr std::uint16_t S = SPECIAL;
constexpr Known KNOWN[] = {
    {"a", FORMATTING},
    {"b", FORMATTING},
    {"big", FORMATTING},
    {"code", FORMATTING},
    {"em", FORMATTING},
    {"font", FORMATTING},
    {"i", FORMATTING},
    {"nobr", FORMATTING},
    {"s", FORMATTING},
    {"small", FORMATTING},
    {"strike", FORMATTING},
    {"strong", FORMATTING},
    {"tt", FORMATTING},
    {"u", FORMATTING},
    {"area", VOID | S},
    {"base", VOID | S},
    {"basefont", VOID | S},
    {"bgsound", VOID | S},
    {"br", VOID | S},
    {"col", VOID | S},
    {"embed", VOID | S},
    {"frame", VOID | S},
    {"hr", VOID | S | CLOSES_P},
    {"img", VOID | S},
    {"image", VOID},
    {"input", VOID | S},
    {"keygen", VOID | S},
    {"link", VOID | S},
    {"meta", VOID | S},
    {"param", VOID | S},
    {"source", VOID | S},
    {"track", VOID | S},
    {"wbr", VOID | S},
    {"script", RAW | S},
    {"style", RAW | S},
    {"xmp", RAW | S | CLOSES_P},
    {"iframe", RAW | S},
    {"noembed", RAW | S},
    {"noframes", RAW | S},
    {"textarea", RAW | S},
    {"title", RAW | S},
    {"plaintext", PLAINTEXT | S | CLOSES_P},
    {"html", S | SCOPE | TABLE_SCOPE | IGNORED},
    {"head", S | IGNORED},
    {"body", S | IGNORED},
    {"frameset", S | IGNORED},
    {"table", S | SCOPE | TABLE_SCOPE | CLOSES_P},
    {"template", S | SCOPE | TABLE_SCOPE},
    {"td", S | SCOPE | MARKER},
    {"th", S | SCOPE | MARKER},
    {"caption", S | SCOPE | MARKER},
    {"applet", S | SCOPE},
    {"marquee", S | SCOPE},
    {"object", S | SCOPE},
    {"tr", S},
    {"tbody", S},
    {"thead", S},
    {"tfoot", S},
    {"colgroup", S},
    {"svg", FOREIGN},
    {"math", FOREIGN},
    {"foreignobject", S | SCOPE},
    {"desc", S | SCOPE},
    {"mi", S | SCOPE},
    {"mo", S | SCOPE},
    {"mn", S | SCOPE},
    {"ms", S | SCOPE},
    {"mtext", S | SCOPE},
    {"annotation-xml", S | SCOPE},
    {"address", S | CLOSES_P},
    {"article", S | CLOSES_P},
    {"aside", S | CLOSES_P},
    {"blockquote", S | CLOSES_P},
    {"center", S | CLOSES_P},
    {"details", S | CLOSES_P},
    {"dialog", S | CLOSES_P},
    {"dir", S | CLOSES_P},
    {"div", S | CLOSES_P},
    {"dl", S | CLOSES_P},
    {"fieldset", S | CLOSES_P},
    {"figcaption", S | CLOSES_P},
    {"figure", S | CLOSES_P},
    {"footer", S | CLOSES_P},
    {"header", S | CLOSES_P},
    {"hgroup", S | CLOSES_P},
    {"main", S | CLOSES_P},
    {"menu", S | CLOSES_P},
    {"nav", S | CLOSES_P},
    {"ol", S | CLOSES_P},
    {"p", S | CLOSES_P},
    {"section", S | CLOSES_P},
    {"summary", S | CLOSES_P},
    {"ul", S | CLOSES_P},
    {"pre", S | CLOSES_P},
    {"listing", S | CLOSES_P},
    {"form", S | CLOSES_P},
    {"li", S | CLOSES_P},
    {"dd", S | CLOSES_P},
    {"dt", S | CLOSES_P},
    {"h1", S | CLOSES_P | HEADING},
    {"h2", S | CLOSES_P | HEADING},
    {"h3", S | CLOSES_P | HEADING},
    {"h4", S | CLOSES_P | HEADING},
    {"h5", S | CLOSES_P | HEADING},
    {"h6", S | CLOSES_P | HEADING},
    {"button", S},
    {"select", S},
    {"noscript", S},
    {"option", 0},
    {"optgroup", 0},
    {"span", 0},
    {"ruby", 0},
    {"rb", 0},
    {"rp", 0},
    {"rt", 0},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr std::size_t npos = std::string_view::npos;

// One tag as the tokenizer reads it.
struct Tag {
  std::size_t end = npos;  // just after ">"; npos when the input ends inside the tag
  std::size_t cut = npos;  // just after the last attribute kept, when there are too many
  std::string name;        // lower-cased
  bool self_closing = false;
};

// Reads the tag whose name starts at `i` (after "<" or "</").
Tag read_tag(std::string_view s, std::size_t i) {
  Tag tag;
  std::size_t attributes = 0;
  const std::size_t n = s.size();
  std::size_t j = i;
  while (j < n && !is_space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
  tag.name.resize(j - i);
  std::transform(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j),
                 tag.name.begin(), lower);
  while (j < n) {
    // Before an attribute name: white space and solidi; "/>" marks a self-closing tag.
    while (j < n && (is_space(s[j]) || s[j] == '/')) {
      if (s[j] == '/' && j + 1 < n && s[j + 1] == '>') tag.self_closing = true;
      ++j;
    }
    if (j >= n) break;
    if (s[j] == '>') {
      tag.end = j + 1;
      return tag;
    }
    tag.self_closing = false;
    if (++attributes > MAX_ATTRIBUTES && tag.cut == npos) tag.cut = j;
    ++j;  // the first character of a name may be "="
    while (j < n && !is_space(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
    while (j < n && is_space(s[j])) ++j;
    if (j >= n || s[j] != '=') continue;
    ++j;
    while (j < n && is_space(s[j])) ++j;
    if (j >= n) break;
    if (s[j] == '"' || s[j] == '\'') {
      std::size_t close = s.find(s[j], j + 1);
      if (close == npos) break;
      j = close + 1;
    } else if (s[j] != '>') {
      while (j < n && !is_space(s[j]) && s[j] != '>') ++j;
    }
  }
  return tag;  // the input ends inside the tag: the parser drops it
}

// End of a comment that starts after "<!--" at `i`: the earliest place the tokenizer ends it.
std::size_t comment_end(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '>') return i + 1;
  if (i + 1 < s.size() && s[i] == '-' && s[i + 1] == '>') return i + 2;
  for (std::size_t at = s.find("--", i); at != npos; at = s.find("--", at + 1)) {
    if (at + 2 < s.size() && s[at + 2] == '>') return at + 3;
    if (at + 3 < s.size() && s[at + 2] == '!' && s[at + 3] == '>') return at + 4;
  }
  return npos;
}

// Start of the end tag that closes raw text named `name`, searched from `i`.
std::size_t raw_text_end(std::string_view s, std::size_t i, std::string_view name) {
  for (std::size_t at = s.find("</", i); at != npos; at = s.find("</", at + 2)) {
    std::size_t k = at + 2;
    if (k + name.size() > s.size()) return npos;
    bool same = true;
    for (std::size_t m = 0; m < name.size() && same; ++m) same = lower(s[k + m]) == name[m];
    if (!same) continue;
    k += name.size();
    if (k == s.size() || is_space(s[k]) || s[k] == '/' || s[k] == '>') return at;
  }
  return npos;
}

constexpr std::int32_t MARKER_ENTRY = -1;
// How far down the stack the implied-end rules of start tags look.
constexpr std::size_t IMPLIED_END_REACH = 64;
// From this depth on, end tags that close nothing are dropped: the parser would walk the whole
// stack for each before ignoring it. Ordinary mail never nests this deep.
constexpr std::size_t DEEP = 128;

class Model {
 public:
  Model() {
    for (const Known& k : KNOWN) intern(std::string(k.name), k.flags);
    a_ = id("a"), nobr_ = id("nobr"), li_ = id("li"), dd_ = id("dd"), dt_ = id("dt"), p_ = id("p");
    div_ = id("div"), address_ = id("address"), button_ = id("button"), td_ = id("td"), th_ = id("th");
    tr_ = id("tr"), tbody_ = id("tbody"), thead_ = id("thead"), tfoot_ = id("tfoot"), table_ = id("table");
    template_ = id("template"), html_ = id("html"), option_ = id("option"), ol_ = id("ol"), ul_ = id("ul");
    caption_ = id("caption");
    // No tag's name starts with a control character.
    copy_ = intern("\x01copy", 0);
  }

  std::uint32_t id_of(const std::string& name) { return intern(name, 0); }
  // True from the second time a name is asked about on.
  bool seen_before(std::uint32_t tag) {
    if (tag >= seen_.size()) seen_.resize(tag + 1, 0);
    return std::exchange(seen_[tag], std::uint8_t{1}) != 0;
  }
  std::uint16_t flags(std::uint32_t id) const { return flags_[id]; }
  bool in_foreign() const { return foreign_open_ > 0; }
  std::size_t load() const { return stack_.size() + formatting_entries_; }
  std::size_t depth() const { return stack_.size(); }
  // Whether an end tag of this name can find anything to close: open, or still in the list of
  // formatting elements.
  bool may_close(std::uint32_t tag) const { return is_open(tag) || (tag < listed_.size() && listed_[tag] > 0); }
  std::size_t formatting_entries() const { return formatting_entries_; }
  std::uint32_t id(std::string_view name) const { return ids_.at(std::string(name)); }

  // Applies the implied ends of a start tag about to open. Inside foreign content most start tags
  // make foreign elements and close nothing, so none is applied there.
  void before_start(std::uint32_t tag) {
    if (in_foreign()) return;
    const std::uint16_t f = flags_[tag];
    if (tag == li_ || tag == dd_ || tag == dt_) {
      for (std::size_t k = 0; k < std::min(stack_.size(), IMPLIED_END_REACH); ++k) {
        std::uint32_t open = stack_[stack_.size() - 1 - k];
        bool same = tag == li_ ? open == li_ : (open == dd_ || open == dt_);
        if (same) {
          pop_through(stack_.size() - 1 - k);
          break;
        }
        if ((flags_[open] & SPECIAL) && open != address_ && open != div_ && open != p_) break;
      }
    }
    if (f & CLOSES_P) close_in_scope(p_, SCOPE, button_);
    if ((f & HEADING) && !stack_.empty() && (flags_[stack_.back()] & HEADING)) pop_through(stack_.size() - 1);
    if (tag == td_ || tag == th_) close_nearest({td_, th_}, {tr_, table_, template_, html_});
    if (tag == tr_) close_nearest({tr_}, {table_, template_, html_});
    if (tag == tbody_ || tag == thead_ || tag == tfoot_)
      close_nearest({tbody_, thead_, tfoot_}, {table_, template_, html_});
    if (tag == option_ && !stack_.empty() && stack_.back() == option_) pop_through(stack_.size() - 1);
    if (tag == a_ || tag == nobr_) {
      // A second a (or nobr) first closes the one still in the formatting list.
      for (std::size_t k = formatting_.size(); k-- > 0;) {
        if (formatting_[k] == MARKER_ENTRY) break;
        if (formatting_[k] == static_cast<std::int32_t>(tag)) {
          close_second(tag);
          break;
        }
      }
    }
  }

  // A cell, row, section or caption outside every table, which the parser ignores (its start tag
  // neither opens an element nor closes one). Inside foreign content it is an element of its own.
  bool ignores_start(std::uint32_t tag) const {
    if (in_foreign() || is_open(table_) || is_open(template_)) return false;
    return tag == td_ || tag == th_ || tag == tr_ || tag == tbody_ || tag == thead_ || tag == tfoot_ || tag == caption_;
  }

  // The table section and row the parser puts around a row or cell that comes without them. Taken
  // as the worst case wherever the element stands (in foreign content too, where an integration
  // point parses HTML again, and after stray elements the parser would pop first).
  std::size_t implied(std::uint32_t tag) const {
    if (tag != tr_ && tag != td_ && tag != th_) return 0;
    const std::uint32_t top = stack_.empty() ? 0 : stack_.back();
    const bool in_section = !stack_.empty() && (top == tbody_ || top == thead_ || top == tfoot_);
    if (tag == tr_) return in_section ? 0 : 1;
    if (!stack_.empty() && top == tr_) return 0;
    return in_section ? 1 : 2;
  }

  void open(std::uint32_t tag) {
    const std::size_t extra = implied(tag);
    if (extra == 2) push(tbody_);
    if (extra >= 1) push(tag == tr_ ? tbody_ : tr_);
    push(tag);
  }

 private:
  void count(std::uint32_t tag) {
    if (tag >= counts_.size()) counts_.resize(tag + 1, 0);
    ++counts_[tag];
  }

  void push(std::uint32_t tag) {
    stack_.push_back(tag);
    count(tag);
    const std::uint16_t f = flags_[tag];
    if (f & FOREIGN) ++foreign_open_;
    if (f & MARKER) formatting_.push_back(MARKER_ENTRY);
    if (f & FORMATTING) {
      formatting_.push_back(static_cast<std::int32_t>(tag));
      ++formatting_entries_;
      if (tag >= listed_.size()) listed_.resize(tag + 1, 0);
      ++listed_[tag];
    }
  }

 public:
  void end(std::uint32_t tag) {
    const std::uint16_t f = flags_[tag];
    if (f & FORMATTING) {
      end_formatting(tag);
    } else if (f & (MARKER | TABLE_SCOPE) || tag == tr_ || tag == tbody_ || tag == thead_ || tag == tfoot_) {
      close_in_scope(tag, TABLE_SCOPE, 0);
    } else if (tag == li_) {
      close_in_scope(tag, SCOPE, ol_, ul_);
    } else if (tag == p_) {
      close_in_scope(tag, SCOPE, button_);
    } else if (f & SPECIAL) {
      close_in_scope(tag, SCOPE, 0);
    } else {
      // Any other end tag: the nearest element of that name, unless a special element comes first.
      if (!is_open(tag)) return;
      for (std::size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k] == tag) {
          pop_through(k);
          return;
        }
        if (flags_[stack_[k]] & SPECIAL) return;
      }
    }
  }

 private:
  std::uint32_t intern(const std::string& name, std::uint16_t f) {
    auto [it, inserted] = ids_.try_emplace(name, static_cast<std::uint32_t>(flags_.size()));
    if (inserted) flags_.push_back(f);
    return it->second;
  }

  bool is_open(std::uint32_t tag) const { return tag < counts_.size() && counts_[tag] > 0; }

  // Pops the stack down to and including position `k`.
  void pop_through(std::size_t k) {
    while (stack_.size() > k) {
      std::uint32_t tag = stack_.back();
      stack_.pop_back();
      --counts_[tag];
      const std::uint16_t f = flags_[tag];
      if (f & FOREIGN) --foreign_open_;
      if (f & MARKER) clear_to_marker();
    }
  }

  void clear_to_marker() {
    while (!formatting_.empty()) {
      std::int32_t entry = formatting_.back();
      formatting_.pop_back();
      if (entry == MARKER_ENTRY) return;
      --formatting_entries_;
      --listed_[static_cast<std::uint32_t>(entry)];
    }
  }

  // Closes `tag` when it is open below every element flagged `boundary` (and the two extra
  // boundary tags); otherwise the end tag is ignored.
  void close_in_scope(std::uint32_t tag, std::uint16_t boundary, std::uint32_t extra1, std::uint32_t extra2 = 0) {
    if (!is_open(tag)) return;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      std::uint32_t open = stack_[k];
      if (open == tag) {
        pop_through(k);
        return;
      }
      if ((flags_[open] & boundary) || (extra1 != 0 && open == extra1) || (extra2 != 0 && open == extra2)) return;
    }
  }

  void close_nearest(std::initializer_list<std::uint32_t> targets, std::initializer_list<std::uint32_t> stops) {
    for (std::size_t k = 0; k < std::min(stack_.size(), IMPLIED_END_REACH); ++k) {
      std::uint32_t open = stack_[stack_.size() - 1 - k];
      if (std::find(targets.begin(), targets.end(), open) != targets.end()) {
        pop_through(stack_.size() - 1 - k);
        return;
      }
      if (std::find(stops.begin(), stops.end(), open) != stops.end()) return;
    }
  }

  // The first a (or nobr) closed by a second one. With a special element open above it, the
  // parser moves a copy of it in above that element and then takes the copy off the stack, but
  // the copy stays in the tree around everything opened after: it is counted as an element that
  // nothing closes, just above the first special element (or later, as the parser may place it
  // up to eight special elements higher), and leaves with that element.
  void close_second(std::uint32_t tag) {
    std::size_t special = 0;  // the lowest special element above it, if any
    bool found = false;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k] == tag) {
        found = true;
        break;
      }
      if (flags_[stack_[k]] & SPECIAL) special = k;
    }
    end_formatting(tag);
    if (!found || special == 0) return;
    // With the element out of the stack the special one stands a place lower: the copy goes
    // where that element stood.
    stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(special), copy_);
    count(copy_);
  }

  // The end of a formatting element: its last entry leaves the list, and the element leaves the
  // stack wherever it stands (the elements above it stay open, as the parser's adoption keeps them).
  void end_formatting(std::uint32_t tag) {
    for (std::size_t k = formatting_.size(); k-- > 0;) {
      if (formatting_[k] == MARKER_ENTRY) break;
      if (formatting_[k] == static_cast<std::int32_t>(tag)) {
        formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
        --formatting_entries_;
        --listed_[tag];
        break;
      }
    }
    if (!is_open(tag)) return;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k] == tag) {
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k));
        --counts_[tag];
        return;
      }
    }
  }

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::uint16_t> flags_;
  std::vector<std::uint32_t> counts_;  // per tag id: open elements
  std::vector<std::uint32_t> listed_;  // per tag id: entries in the formatting list
  std::vector<std::uint8_t> seen_;
  std::vector<std::uint32_t> stack_;
  std::vector<std::int32_t> formatting_;  // tag ids and markers
  std::size_t formatting_entries_ = 0;
  std::size_t foreign_open_ = 0;

  // Ids of the names the rules above test.
  std::uint32_t a_, nobr_, li_, dd_, dt_, p_, div_, address_, button_, td_, th_, tr_, tbody_, thead_, tfoot_, table_,
      template_, html_, option_, ol_, ul_, caption_, copy_;
};

}  // namespace

std::optional<std::string> limit_open_elements(std::string_view s) {
  // Nothing to limit without a tag; most short texts leave at once.
  if (s.find('<') == npos) return std::nullopt;
  Model model;
  std::string out;
  bool dropped = false;
  std::size_t copied = 0;  // input up to here is in `out` (once something was dropped)
  auto drop = [&](std::size_t begin, std::size_t end) {
    if (!dropped) {
      out.reserve(s.size());
      dropped = true;
    }
    out.append(s.substr(copied, begin - copied));
    // A "<" of the text just before must not join what follows into a new tag.
    if (!out.empty() && out.back() == '<') {
      out.pop_back();
      out.append("&lt;");
    }
    copied = end;
  };
  // Writes a tag without the attributes past the limit.
  auto trim = [&](const Tag& tag) {
    if (tag.cut == npos) return;
    if (!dropped) {
      out.reserve(s.size());
      dropped = true;
    }
    out.append(s.substr(copied, tag.cut - copied));
    out.append(tag.self_closing ? " />" : ">");
    copied = tag.end;
  };

  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t lt = s.find('<', i);
    if (lt == npos || lt + 1 >= n) break;
    const char next = s[lt + 1];
    if (is_alpha(next)) {
      Tag tag = read_tag(s, lt + 1);
      if (tag.end == npos) break;
      const std::uint32_t id = model.id_of(tag.name);
      const std::uint16_t f = model.flags(id);
      i = tag.end;
      if ((f & IGNORED) && model.seen_before(id)) {
        drop(lt, tag.end);
        continue;
      }
      const bool foreign = model.in_foreign() || (f & FOREIGN);
      if ((f & (VOID | IGNORED)) || (foreign && tag.self_closing) || model.ignores_start(id)) {
        trim(tag);
        continue;
      }
      // Decided before the implied ends: a dropped tag must not close anything in the model,
      // since the parser never sees it.
      const bool over = model.load() + model.implied(id) >= MAX_OPEN_ELEMENTS ||
                        ((f & FORMATTING) && model.formatting_entries() >= MAX_OPEN_FORMATTING);
      if (over) {
        drop(lt, tag.end);
        continue;
      }
      trim(tag);
      model.before_start(id);
      model.open(id);
      if (!model.in_foreign() && (f & PLAINTEXT)) break;
      if (!model.in_foreign() && (f & RAW)) {
        std::size_t close = raw_text_end(s, i, tag.name);
        if (close == npos) break;
        i = close;
      }
    } else if (next == '/') {
      if (lt + 2 >= n) break;
      if (is_alpha(s[lt + 2])) {
        Tag tag = read_tag(s, lt + 2);
        if (tag.end == npos) break;
        const std::uint32_t id = model.id_of(tag.name);
        // "</p>" and "</br>" make elements even when nothing is open.
        if (model.depth() >= DEEP && !model.may_close(id) && tag.name != "p" && tag.name != "br") {
          drop(lt, tag.end);
        } else {
          trim(tag);
          model.end(id);
        }
        i = tag.end;
      } else {
        std::size_t gt = s.find('>', lt + 2);  // "</>" or a bogus comment
        if (gt == npos) break;
        i = gt + 1;
      }
    } else if (next == '!') {
      if (s.compare(lt + 2, 2, "--") == 0) {
        std::size_t end = comment_end(s, lt + 4);
        if (end == npos) break;
        i = end;
      } else {
        std::size_t gt = s.find('>', lt + 2);  // doctype or bogus comment; CDATA ends no earlier
        if (gt == npos) break;
        i = gt + 1;
      }
    } else if (next == '?') {
      std::size_t gt = s.find('>', lt + 2);
      if (gt == npos) break;
      i = gt + 1;
    } else {
      i = lt + 1;  // a "<" of the text
    }
  }
  if (!dropped) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

}  // namespace kw::html
