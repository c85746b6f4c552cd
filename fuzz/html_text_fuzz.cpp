// The text conversion on arbitrary bytes: it agrees with its two patterns run by PCRE2.
#include <cstdio>
#include <cstdlib>

#include "html_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string problem = kw::fuzz::text_violation(body, kw::html::html_to_text(body));
  if (!problem.empty()) {
    std::fprintf(stderr, "html_to_text: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
