// The sanitiser on arbitrary bytes: its output, parsed again, holds only what the policy allows,
// and the parser never nests deeper than the limit.
#include <cstdio>
#include <cstdlib>

#include "html_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  kw::html::SanitizedHtml clean = kw::html::sanitize_mail_html(body);
  std::string problem = kw::fuzz::sanitized_violation(clean.html, clean.blocked_images);
  if (problem.empty()) problem = kw::fuzz::nesting_violation(body);
  if (!problem.empty()) {
    std::fprintf(stderr, "sanitiser: %s\n", problem.c_str());
    std::abort();
  }
  (void)kw::html::restore_blocked_images(clean.html);
  return 0;
}
