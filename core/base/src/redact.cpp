#include "kw_base/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#include <pcre2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include "kw_base/rt.hpp"
#include "kw_base/utf8.hpp"

namespace kw {
namespace {

constexpr std::array<std::string_view, 9> LABELS = {"token",   "password", "key",  "address", "subject",
                                                    "snippet", "body",     "name", "query"};

// ---------------------------------------------------------------------------------------------
// Registered texts: a byte trie matched leftmost-longest. It is kept up to date incrementally
// (an insert per registration, an unmark per eviction) and compacted when evictions leave too
// many dead nodes, so a burst of registrations between log lines costs no rebuild per line.

class Trie {
 public:
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;

  Trie() { clear(); }

  void clear() {
    nodes_.assign(1, Node{});
    root_.fill(0);
    marked_ = 0;
    unmarked_ = 0;
  }

  void insert(std::string_view text, std::uint32_t slot) {
    std::uint32_t n = root_child(static_cast<unsigned char>(text[0]), true);
    for (std::size_t i = 1; i < text.size(); ++i) n = child(n, static_cast<unsigned char>(text[i]), true);
    nodes_[n].slot = slot;
    ++marked_;
  }

  void unmark(std::string_view text) {
    std::uint32_t n = root_child(static_cast<unsigned char>(text[0]), false);
    for (std::size_t i = 1; i < text.size() && n != 0; ++i) n = child(n, static_cast<unsigned char>(text[i]), false);
    if (n != 0 && nodes_[n].slot != NONE) {
      nodes_[n].slot = NONE;
      --marked_;
      ++unmarked_;
    }
  }

  // Worth rebuilding once most of what it holds was evicted.
  bool wasteful() const { return unmarked_ > 4096 && unmarked_ > 2 * marked_; }
  bool empty() const { return marked_ == 0; }

  // The longest registered text that starts at `from` and whose slot `accept` takes: its slot
  // and length, or NONE.
  template <class Accept>
  std::pair<std::uint32_t, std::size_t> longest_at(std::string_view s, std::size_t from, Accept&& accept) const {
    std::uint32_t n = root_[static_cast<unsigned char>(s[from])];
    std::pair<std::uint32_t, std::size_t> best{NONE, 0};
    std::size_t i = from + 1;
    while (n != 0) {
      if (nodes_[n].slot != NONE && accept(nodes_[n].slot)) best = {nodes_[n].slot, i - from};
      if (i == s.size()) break;
      n = find(n, static_cast<unsigned char>(s[i]));
      ++i;
    }
    return best;
  }

  bool may_start(unsigned char b) const { return root_[b] != 0; }

 private:
  struct Node {
    std::uint32_t first_child = 0;  // 0: none (node 0 is the root, never a child)
    std::uint32_t next_sibling = 0;
    std::uint32_t slot = NONE;
    unsigned char byte = 0;
  };

  std::uint32_t root_child(unsigned char b, bool create) {
    if (root_[b] == 0 && create) {
      root_[b] = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{0, 0, NONE, b});
    }
    return root_[b];
  }

  std::uint32_t find(std::uint32_t n, unsigned char b) const {
    for (std::uint32_t c = nodes_[n].first_child; c != 0; c = nodes_[c].next_sibling) {
      if (nodes_[c].byte == b) return c;
    }
    return 0;
  }

  std::uint32_t child(std::uint32_t n, unsigned char b, bool create) {
    if (const auto c = find(n, b); c != 0 || !create) return c;
    const auto c = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{0, nodes_[n].first_child, NONE, b});
    nodes_[n].first_child = c;
    return c;
  }

  std::vector<Node> nodes_;
  std::array<std::uint32_t, 256> root_{};
  std::size_t marked_ = 0;
  std::size_t unmarked_ = 0;
};

struct Slot {
  std::string text;
  RedactionKind kind{};
  bool permanent = false;
  std::optional<std::string> placeholder;  // computed on first use, so no salt is drawn early
};

thread_local bool in_registry = false;

struct Registry {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;
  std::unordered_map<std::string, std::uint32_t> members;
  std::deque<std::uint32_t> recent;  // slot ids, oldest first; promoted ones are skipped
  std::size_t recent_live = 0;
  std::size_t permanent = 0;
  Trie trie;

  std::uint32_t add(std::string_view text, RedactionKind kind, bool for_good) {
    std::uint32_t id;
    if (!free_slots.empty()) {
      id = free_slots.back();
      free_slots.pop_back();
    } else {
      id = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    }
    slots[id] = Slot{std::string(text), kind, for_good, std::nullopt};
    members.emplace(std::string(text), id);
    trie.insert(text, id);
    return id;
  }

  void evict_oldest() {
    while (!recent.empty()) {
      const std::uint32_t id = recent.front();
      recent.pop_front();
      Slot& s = slots[id];
      if (s.permanent) continue;  // promoted: it left the queue already
      trie.unmark(s.text);
      members.erase(s.text);
      s = Slot{};
      free_slots.push_back(id);
      --recent_live;
      break;
    }
    if (trie.wasteful()) {
      trie.clear();
      for (const auto& [text, id] : members) trie.insert(text, id);
    }
  }

  const std::string& placeholder(std::uint32_t id) {
    Slot& s = slots[id];
    if (!s.placeholder) s.placeholder = redact::pseudonym(s.kind, s.text);
    return *s.placeholder;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging may run during static destruction
  return *r;
}

// Holds the registry lock and marks the thread as inside the registry.
class RegistryLock {
 public:
  RegistryLock() : r_(registry()), lock_(r_.mu) { in_registry = true; }
  ~RegistryLock() { in_registry = false; }
  Registry* operator->() { return &r_; }

 private:
  Registry& r_;
  std::lock_guard<std::mutex> lock_;
};

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) utf8::next(s, i);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Fixed patterns.

pcre2_code* compile_regex(std::string_view pattern, std::uint32_t options = 0) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | options, &err, &offset, nullptr);
  if (code == nullptr) {
    std::fputs("diagnostics regex\n", stderr);
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  return code;
}

struct FixedPatterns {
  pcre2_code* bearer = compile_regex(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]+)");
  pcre2_code* web_token = compile_regex(R"(\beyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]*)");
  pcre2_code* api_key = compile_regex(R"(\bkw_(?:live|sbx)_[A-Za-z0-9]+)");
  // The domain of the address pattern [\w.%+\-]+@(?:[\w\-]+\.)+\p{L}[\w\-]*; the local part is
  // found by `for_each_address_span`.
  pcre2_code* domain = compile_regex(R"((?:[\w\-]+\.)+\p{L}[\w\-]*)", PCRE2_ANCHORED);
  pcre2_code* unix_home = compile_regex(R"((/Users/|/home/)[^/\s'\x22:]+)");
  pcre2_code* windows_home = compile_regex(R"([A-Za-z]:(?:\\\\|\\|/)Users(?:\\\\|\\|/)[^\\/\s'\x22:]+)");
};

const FixedPatterns& fixed() {
  static const FixedPatterns* p = new FixedPatterns();
  return *p;
}

// Made per scrubbing step rather than kept per thread: a line logged by a static destructor runs
// after the thread's own objects are gone.
struct MatchData {
  pcre2_match_data* md = pcre2_match_data_create(4, nullptr);
  MatchData() = default;
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  ~MatchData() { pcre2_match_data_free(md); }
};

// Calls `each(start, end)` for every leftmost-first match, without overlap.
template <class F>
void for_each_match(pcre2_code* code, std::string_view text, F&& each) {
  MatchData data;
  PCRE2_SIZE at = 0;
  while (at <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, data.md, nullptr);
    if (rc < 0) return;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    each(ov[0], ov[1]);
    at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
}

// Replaces, in place, the spans that `find(text, each)` reports in order and without overlap; a
// text without any is left as it is (no copy: texts of an export run to megabytes).
template <class Find, class F>
void replace_spans(std::string& text, Find&& find, F&& replacement) {
  std::string out;
  std::size_t copied = 0;
  find(std::string_view(text), [&](std::size_t start, std::size_t end) {
    if (copied == 0 && out.empty()) out.reserve(text.size());
    out.append(text, copied, start - copied);
    out += replacement(std::string_view(text).substr(start, end - start));
    copied = end;
  });
  if (copied == 0) return;
  out.append(text, copied);
  text.swap(out);
}

template <class F>
void replace_all(pcre2_code* code, std::string& text, F&& replacement) {
  replace_spans(
      text, [code](std::string_view t, auto&& each) { for_each_match(code, t, each); }, replacement);
}

// A character of an address's local part: \w of the patterns (a letter, a digit or "_") or . % + -.
bool is_local_part_char(char32_t c) {
  if (c == '.' || c == '%' || c == '+' || c == '-' || c == '_') return true;
  if (c == utf8::INVALID) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The matches of the address pattern, leftmost-first and without overlap, found from each "@":
// the local part is the run of local-part characters before it (not reaching back into the
// previous match) and the domain an anchored match after it. Matching the whole pattern with a
// backtracking engine would retry every start inside a long word, which is quadratic; local parts
// of different "@" never overlap, so this gives the same matches in linear time.
template <class F>
void for_each_address_span(std::string_view text, F&& each) {
  MatchData data;
  std::size_t from = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at)) {
    std::size_t start = at;
    while (start > from) {
      std::size_t lead = start - 1;
      while (lead > from && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
      std::size_t probe = lead;
      if (!is_local_part_char(utf8::next(text, probe)) || probe != start) break;
      start = lead;
    }
    const int rc = start == at ? -1
                               : pcre2_match(fixed().domain, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                             at + 1, 0, data.md, nullptr);
    if (rc < 0) {
      ++at;
      continue;
    }
    const std::size_t end = pcre2_get_ovector_pointer(data.md)[1];
    each(start, end);
    from = at = end;
  }
}

// The fixed patterns; with `secrets_only` the token patterns alone.
std::string apply_fixed(std::string text, bool secrets_only = false) {
  const FixedPatterns& p = fixed();
  auto literal = [](std::string_view word) { return [word](std::string_view) { return word; }; };
  replace_all(p.bearer, text, literal("Bearer <token>"));
  replace_all(p.web_token, text, literal("<token>"));
  replace_all(p.api_key, text, literal("<token>"));
  if (secrets_only) return text;
  replace_spans(
      text, [](std::string_view t, auto&& each) { for_each_address_span(t, each); },
      [](std::string_view m) { return redact::pseudonym(RedactionKind::Address, m); });
  replace_all(p.unix_home, text, literal("~"));
  replace_all(p.windows_home, text, literal("~"));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Salt.

std::atomic<const redact::Salt*> salt_value{nullptr};

// The salt of this process, drawn on first use unless one was set. Placeholders under a salt
// someone could guess would let them test addresses against an export, so without a secure
// random source the process stops.
const redact::Salt& salt() {
  if (const auto* s = salt_value.load()) return *s;
  auto* fresh = new redact::Salt();
  if (!rt::secure_random(*fresh)) rt::stop_without_randomness("the placeholder salt");
  const redact::Salt* expected = nullptr;
  if (!salt_value.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string_view redaction_label(RedactionKind kind) { return LABELS[static_cast<std::size_t>(kind)]; }

void RedactionRegistry::register_text(std::string_view text, RedactionKind kind) {
  text = utf8::trim_white_space(text);
  if (text.size() < 4) return;
  RegistryLock r;
  if (const auto it = r->members.find(std::string(text)); it != r->members.end()) {
    Slot& s = r->slots[it->second];
    if (s.permanent) return;
    // Promote: the queue entry stays behind as a skipped marker, so eviction stays O(1).
    s.permanent = true;
    s.kind = kind;
    s.placeholder.reset();
    --r->recent_live;
    ++r->permanent;
    return;
  }
  r->add(text, kind, true);
  ++r->permanent;
}

RedactionRegistry::Sizes RedactionRegistry::sizes() {
  RegistryLock r;
  return Sizes{r->permanent, r->recent_live};
}

void register_sensitive_text(std::string_view text, RedactionKind kind) {
  text = utf8::trim_white_space(text);
  if (char_count(text) < 5) return;
  RegistryLock r;
  if (r->members.contains(std::string(text))) return;
  r->recent.push_back(r->add(text, kind, false));
  if (++r->recent_live > RECENT_TEXTS_KEPT) r->evict_oldest();
}

namespace {

// Every registered text in `text` (with `secrets_only`, every text registered for good)
// replaced by its placeholder, leftmost-longest.
std::string replace_registered(std::string_view text, bool secrets_only) {
  std::string out;
  {
    RegistryLock r;
    Trie& trie = r->trie;
    if (trie.empty()) {
      out.assign(text);
    } else {
      auto accept = [&](std::uint32_t slot) { return !secrets_only || r->slots[slot].permanent; };
      std::size_t copied = 0;
      for (std::size_t i = 0; i < text.size();) {
        if (!trie.may_start(static_cast<unsigned char>(text[i]))) {
          ++i;
          continue;
        }
        const auto [slot, len] = trie.longest_at(text, i, accept);
        if (slot == Trie::NONE) {
          ++i;
          continue;
        }
        if (out.empty()) out.reserve(text.size());
        out.append(text, copied, i - copied);
        out += r->placeholder(slot);
        i += len;
        copied = i;
      }
      if (copied == 0) {
        out.assign(text);
      } else {
        out.append(text, copied);
      }
    }
  }
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) { return apply_fixed(replace_registered(text, false)); }

std::string redact_secrets(std::string_view text) { return apply_fixed(replace_registered(text, true), true); }

std::string redact_fixed_patterns(std::string_view text) { return apply_fixed(std::string(text)); }

bool redaction_busy_on_this_thread() { return in_registry; }

namespace redact {

std::string pseudonym(RedactionKind kind, std::string_view text) {
  if (kind == RedactionKind::Token) return "<token>";
  if (kind == RedactionKind::Password) return "<password>";
  const std::string_view label = redaction_label(kind);
  std::string subject(utf8::trim_white_space(text));
  if (kind == RedactionKind::Address) subject = lower_case(subject);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const Salt& s = salt();
  const unsigned char zero = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, s.data(), s.size());
  EVP_DigestUpdate(ctx, label.data(), label.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, subject.data(), subject.size());
  EVP_DigestFinal_ex(ctx, digest, &digest_len);
  EVP_MD_CTX_free(ctx);

  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(label.size() + 9);
  out += '<';
  out += label;
  out += '#';
  for (int i = 0; i < 3; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  out += '>';
  return out;
}

bool set_salt(const Salt& value) {
  const Salt* expected = nullptr;
  auto* fresh = new Salt(value);
  if (salt_value.compare_exchange_strong(expected, fresh)) return true;
  delete fresh;
  return false;
}

bool salt_is_set() { return salt_value.load() != nullptr; }

void for_each_address(std::string_view text, const std::function<void(std::string_view)>& each) {
  for_each_address_span(text, [&](std::size_t start, std::size_t end) { each(text.substr(start, end - start)); });
}

}  // namespace redact

}  // namespace kw
