// Regular expressions of the engine: PCRE2 with UTF and Unicode classes, compiled once and shared
// read-only by all threads (each thread keeps its own match data). Never std::regex. Subjects
// must be valid UTF-8 (repair them with utf8::repair first).
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pcre2.h>

namespace kw::regex {

// A process-wide compiled pattern (UTF, Unicode classes), compiled on first use and shared
// read-only by all threads; each thread keeps its own match data.
class Pattern {
 public:
  Pattern(std::string_view source, bool jit, std::uint32_t options = 0);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Finds the first match at or after `from`; fills `begin`/`end` of group `group`.
  bool find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end,
            std::size_t* groups = nullptr, int group_count = 0) const;
  bool matches(std::string_view text) const {
    std::size_t b = 0, e = 0;
    return find(text, 0, b, e);
  }
  // Replaces every match. `write(out, text, groups)` appends the replacement; groups holds
  // begin/end pairs of group 0 and the captured groups. Returns false (and leaves `out` alone)
  // when nothing matched.
  template <class Write>
  bool replace_all(std::string_view text, std::string& out, Write&& write) const {
    std::size_t g[6] = {};
    std::size_t pos = 0, b = 0, e = 0;
    bool any = false;
    while (pos <= text.size() && find(text, pos, b, e, g, 3)) {
      if (!any) {
        out.clear();
        out.reserve(text.size());
        any = true;
      }
      out.append(text.substr(pos, b - pos));
      write(out, text, g);
      pos = e > b ? e : e + 1;
      if (e == b && b < text.size()) out.push_back(text[b]);
    }
    if (any && pos < text.size()) out.append(text.substr(pos));
    return any;
  }

 private:
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

}  // namespace kw::regex
