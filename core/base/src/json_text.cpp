#include "kw_base/json_text.hpp"

#include <algorithm>

#include "kw_base/json.hpp"

namespace kw::json {

void write_string(std::string& out, std::string_view text) {
  // Printable ASCII other than the quote and the backslash is written as it is; anything else
  // (escapes, UTF-8 to check) is left to the library's own writer, so the bytes cannot differ.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kw::json
