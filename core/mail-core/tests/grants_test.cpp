/*
 * Checks the register of file paths the user chose, kept in state shared by the whole process: a
 * path granted for reading isn't granted for writing, nor the other way round.
 */
#include "mail_core/grants.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

class GrantsTest : public ::testing::Test {
 protected:
  // Grants outlive the test object, so they are cleared to keep them out of the next test.
  void TearDown() override { grants::clear(); }
};

TEST_F(GrantsTest, OnlyChosenPathsPassAndReadIsNotWrite) {
  grants::allow_read("/home/ann/report.pdf");
  grants::allow_write("/home/ann/export.txt");

  EXPECT_TRUE(grants::may_read("/home/ann/report.pdf"));
  EXPECT_FALSE(grants::may_write("/home/ann/report.pdf"));
  EXPECT_TRUE(grants::may_write("/home/ann/export.txt"));
  EXPECT_FALSE(grants::may_read("/home/ann/export.txt"));

  struct Case {
    const char* path;
    bool allowed;
  };
  // Dots are resolved before comparing, so the third path becomes /home/.ssh/id_rsa and is
  // refused.
  const Case reads[] = {
      {"/home/ann/./report.pdf", true},  // the same file, spelled otherwise
      {"/home/ann/x/../report.pdf", true},
      {"/home/ann/report.pdf/../../.ssh/id_rsa", false},
      {"/home/ann/Report.pdf", false},
      {"/home/ann", false},
      {"", false},
  };
  for (const auto& c : reads) EXPECT_EQ(grants::may_read(c.path), c.allowed) << c.path;

  auto refused = grants::check_write("/etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "file");
  EXPECT_EQ(refused.error().message, "A file on this device could not be used (the file was not chosen in a dialog).");
  EXPECT_TRUE(grants::check_read("/home/ann/report.pdf"));

  grants::clear();
  EXPECT_FALSE(grants::may_read("/home/ann/report.pdf"));
}

}  // namespace
}  // namespace kw
