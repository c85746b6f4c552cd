// kw-sanitize: sanitises an HTML body read from standard input and prints one JSON object
// {"html": ..., "blockedImages": n}; with --text it prints the plain text instead.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mail_core/services.hpp"

int main(int argc, char** argv) {
  bool text = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--text") {
      text = true;
    } else {
      std::fprintf(stderr, "usage: kw-sanitize [--text] < body.html\n");
      return 2;
    }
  }
  std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (text) {
    std::string plain = kw::services::html_to_text(body);
    std::fwrite(plain.data(), 1, plain.size(), stdout);
    return 0;
  }
  kw::services::SanitizedHtml clean = kw::services::sanitize_mail_html(body);
  nlohmann::ordered_json out{{"html", std::move(clean.html)}, {"blockedImages", clean.blocked_images}};
  std::string line = out.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
