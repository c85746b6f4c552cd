/*
 * Checks that the blocked image addresses of a sanitised body become live again only when images
 * are allowed, and that an absent body stays absent.
 */
#include "reading/reading.hpp"

#include <gtest/gtest.h>

#include "html/html.hpp"

namespace kw::reading {
namespace {

TEST(RestoreImagesIfAllowed, SwitchesImagesBackOnOnlyWhenAllowed) {
  const std::string body = html::sanitize_mail_html(R"(<img src="https://a.example/1">)").html;
  // Sanitising moves the address to data-kw-src, which no renderer loads from.
  ASSERT_EQ(body, R"(<img data-kw-src="https://a.example/1">)");
  EXPECT_EQ(restore_images_if_allowed(body, true), std::optional<std::string>(R"(<img src="https://a.example/1">)"));
  EXPECT_EQ(restore_images_if_allowed(body, false), std::optional<std::string>(body));
  EXPECT_EQ(restore_images_if_allowed(std::nullopt, true), std::nullopt);
  EXPECT_EQ(restore_images_if_allowed(std::nullopt, false), std::nullopt);
}

}  // namespace
}  // namespace kw::reading
