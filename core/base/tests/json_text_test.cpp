/*
 * Checks that text written straight into a string has the same bytes as the JSON library's own
 * dump of the same value. The first half runs strings through write_string one by one; the second
 * builds one nested document with chained TextWriter calls. In both, the library's output is the
 * reference, so no expected text is spelled out by hand.
 */
#include "kw_base/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kw_base/json.hpp"

namespace kw::json {
namespace {

using nlohmann::json;

// The text writer against the library's dump of the same value, as the door dumps answers:
// plain text, every escape, UTF-8 of every length, and ill-formed UTF-8 cut at every place.
TEST(JsonText, WritesTheBytesOfTheValueDumped) {
  // Compact output, non-ASCII left unescaped, and ill-formed UTF-8 replaced rather than thrown on;
  // with the default strict handler the broken inputs below would throw.
  const auto dumped = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::vector<std::string> texts = {"",
                                    "plain text, with: punctuation ~ {}[]",
                                    "quote \" backslash \\ slash /",
                                    "\b\f\n\r\t",
                                    std::string("nul \0 unit \x1f del \x7f", 18),
                                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xab",
                                    "\xff",
                                    "a\xc3",
                                    "\xc3(",
                                    "\xe2\x82(",
                                    "\xed\xa0\x80 surrogate",
                                    "\xc0\xaf overlong",
                                    "\xf4\x90\x80\x80 beyond",
                                    "\xf0\x9f\x93"};
  // The trailing x puts an ASCII byte after every possible lead byte, so 0xe2 is cut short by a
  // character that must survive.
  for (int byte = 0; byte < 256; ++byte) texts.push_back(std::string(1, static_cast<char>(byte)) + "x");
  for (const auto& text : texts) {
    std::string out;
    write_string(out, text);
    EXPECT_EQ(out, dumped(json(text))) << testing::PrintToString(text);
  }

  std::string out;
  TextWriter w(out);
  w.begin_object();
  w.key("a").begin_array().value(std::int64_t{-5}).value(std::uint64_t{18446744073709551615u}).value(true);
  w.begin_object().end_object().begin_array().end_array().end_array();
  w.key("b").value(std::optional<std::string>()).key("c").value(std::optional<std::uint32_t>(7));
  w.key("d").value("t\xff").end_object();
  // The library's object sorts its keys, so the writer above has to emit a, b, c, d in that order
  // for the bytes to match.
  const json value = {{"a", {-5, 18446744073709551615u, true, json::object(), json::array()}},
                      {"b", nullptr},
                      {"c", 7},
                      {"d", "t\xff"}};
  EXPECT_EQ(out, dumped(value));
}

}  // namespace
}  // namespace kw::json
