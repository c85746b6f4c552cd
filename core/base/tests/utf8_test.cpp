#include "kw_base/utf8.hpp"

#include <gtest/gtest.h>

namespace kw::utf8 {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\u3000\u00a0 x y\u2029\r\n"), "x y");
  EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");  // zero width space is not white space
  EXPECT_EQ(trim_white_space("  "), "");
}

}  // namespace
}  // namespace kw::utf8
