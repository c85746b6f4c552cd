#include "kw_base/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kw::base64 {
namespace {

TEST(Base64, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len < 10; ++len) {
    const std::string part = all.substr(0, len);
    auto back = decode(encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, part);
  }
  EXPECT_EQ(encode("hi"), "aGk=");
  EXPECT_EQ(*decode(encode(all)), all);
}

// The URL-safe form without padding (token payloads, proof keys): its own two symbols, no "=",
// and the same strictness about length and stray bits.
TEST(Base64, UrlSafeWithoutPadding) {
  const std::string bytes = "\xfb\xff\xbf?>";
  EXPECT_EQ(encode(bytes), "+/+/Pz4=");
  EXPECT_EQ(encode(bytes, Alphabet::UrlSafe, Padding::None), "-_-_Pz4");
  EXPECT_EQ(*decode("-_-_Pz4", Alphabet::UrlSafe, Padding::None), bytes);
  struct Case {
    const char* text;
    const char* expected;  // "ok:<bytes>" or the refusal
  };
  const Case cases[] = {
      {"aGk", "ok:hi"},
      {"", "ok:"},
      {"aGk=", "Invalid symbol 61, offset 3."},
      {"a+k", "Invalid symbol 43, offset 1."},
      {"a", "Invalid input length: 1"},
      {"aGl", "Invalid last symbol 108, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text, Alphabet::UrlSafe, Padding::None);
    EXPECT_EQ(r ? "ok:" + *r : r.error(), c.expected);
  }
}

}  // namespace
}  // namespace kw::base64
