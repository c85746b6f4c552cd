/*
 * Compiles a PCRE2 pattern once and searches text from a given byte offset, handing back the match
 * and its groups as byte offsets.
 */
#include "kw_base/regex.hpp"

#include <cstdlib>

namespace kw::regex {

Pattern::Pattern(std::string_view source, bool jit, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | options, &error, &offset, nullptr);
  if (code_ == nullptr) std::abort();  // a constant that does not compile is a defect
  // Without JIT, by choice or because it failed, `find` runs the same code through the
  // interpreter.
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
  // One block per thread, so threads can share a Pattern; its 8 pairs hold the whole match and
  // groups 1 to 7.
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
    // A group that took no part comes back as 0, 0: (a)|(b) on "b" gives rc 3 with group 1 unset.
    if (i < rc && ov[2 * i] != PCRE2_UNSET) {
      groups[2 * i] = ov[2 * i];
      groups[2 * i + 1] = ov[2 * i + 1];
    } else {
      groups[2 * i] = groups[2 * i + 1] = 0;
    }
  }
  return true;
}

}  // namespace kw::regex
