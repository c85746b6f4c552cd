/*
 * Checks how files and folders are written on a real file system, inside a temporary folder for
 * each test. write_replacing and create_private_dirs return an error value, so a false result
 * means success throughout. The tests look at what is left on disk afterwards: contents, mode
 * bits, links and stray temporary files. The name-fitting cases belong here too, because a
 * temporary name is longer than its target's and must still fit the system's limit.
 */
#include "kw_base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kw::file_io {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link would show its own mode and not its target's. If
  // the call fails, the zeroed struct gives mode 0 after the failure is recorded.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

TEST(WriteReplacing, ReplacesWholeWithTheModeGiven) {
  test::TempDir dir;
  const auto file = dir / "state.json";
  ASSERT_FALSE(write_replacing(file, "first"));
  EXPECT_EQ(test::read_file(file), "first");
  // No mode was passed, so this is the default: readable and writable by the owner alone.
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_FALSE(write_replacing(file, "second, longer"));
  EXPECT_EQ(test::read_file(file), "second, longer");

  // The umask belongs to the whole process, so it is fixed for this one write and put back before
  // any check can leave the test. With 022, 0666 becomes 0644.
  const mode_t old_umask = ::umask(022);
  ASSERT_FALSE(write_replacing(dir / "entry.desktop", "[Desktop Entry]\n", 0666));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "entry.desktop"), 0644u);  // the umask narrows the mode given
  EXPECT_EQ(names_in(dir.path()).size(), 2u);        // no temporary file is left
}

TEST(WriteReplacing, ALinkAtTheTargetIsReplacedNeverFollowed) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere", "kept");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "target");
  // The rename puts the new file in place of the link itself. Opening the target for writing would
  // have changed "elsewhere" instead.
  ASSERT_FALSE(write_replacing(dir / "target", "new"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "target"));
  EXPECT_EQ(test::read_file(dir / "target"), "new");
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "kept");
}

TEST(WriteReplacing, AFailureLeavesTheTargetAndNoTemporaryFile) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "taken" / "inside");
  // The folder is not empty, so the temporary file is already written when the rename is refused.
  // The listing below proves that it was removed again.
  EXPECT_TRUE(write_replacing(dir / "taken", "x"));  // a folder in the way: the rename fails
  EXPECT_TRUE(std::filesystem::exists(dir / "taken" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(write_replacing(dir / "missing" / "file", "x"));  // no parent folder
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The temporary name is exclusive: a stale one (another process's, or a crash's) is never
// written through, and writers racing on one target each leave a whole file.
TEST(WriteReplacing, TemporaryNamesAreExclusive) {
  test::TempDir dir;
  const auto file = dir / "f";
  const std::string stale = "." + file.filename().string() + "." + std::to_string(::getpid()) + "-";
  // The names this process tries next (its count has not gone past 50 in this program).
  for (int n = 0; n < 50; ++n)
    std::filesystem::create_symlink(dir / "victim", dir / (stale + std::to_string(n) + ".tmp"));
  // The links planted above point to a file that does not exist. Opening one of them without
  // exclusive creation would create "victim", so its absence shows that each taken name was passed
  // over.
  ASSERT_FALSE(write_replacing(file, "through a fresh name"));
  EXPECT_EQ(test::read_file(file), "through a fresh name");
  EXPECT_FALSE(std::filesystem::exists(dir / "victim"));

  std::vector<std::thread> writers;
  // Each writer fills the file with one letter of its own. Whichever rename comes last, the file
  // must hold 10,000 equal bytes; a second letter would mean that two writers shared a temporary
  // file.
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back(
        [&, w] { EXPECT_FALSE(write_replacing(file, std::string(10'000, static_cast<char>('a' + w)))); });
  }
  for (auto& t : writers) t.join();
  const std::string last = test::read_file(file);
  ASSERT_EQ(last.size(), 10'000u);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
}

// "日" is three bytes: a cut must fall between two of them.
std::string cjk(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "\xe6\x97\xa5";
  return out;
}

TEST(FitName, CutsBetweenCharactersAndKeepsTheExtension) {
  // max_bytes and max_chars both apply, and the extension is taken off before the stem is cut.
  // With 255 bytes, ".gz" leaves 252 for the stem, so ".tar" is cut away as part of it. With 8
  // characters, ".pdf" leaves 4, giving "abcd.pdf". Bytes that are not UTF-8 are kept and counted:
  // 2 + 4 + 4 makes 10.
  struct Case {
    std::string name;
    std::size_t max_bytes;
    std::size_t max_chars;
    std::string fitted;
  } cases[] = {
      {"short.pdf", 255, std::string::npos, "short.pdf"},
      {cjk(83) + ".pdf", 255, std::string::npos, cjk(83) + ".pdf"},  // 253 bytes fit as they are
      {cjk(84) + ".pdf", 255, std::string::npos, cjk(83) + ".pdf"},  // 256 bytes: one character goes
      {cjk(10) + ".pdf", 20, std::string::npos, cjk(5) + ".pdf"},    // 15 + 4 bytes, not 16 + 4
      {std::string(4096, 'a') + ".tar.gz", 255, std::string::npos, std::string(252, 'a') + ".gz"},
      {"a." + std::string(300, 'b'), 255, std::string::npos, "a." + std::string(253, 'b')},  // no short extension
      {std::string(300, '.'), 255, std::string::npos, std::string(255, '.')},
      {"\xff\xfe" + std::string(300, 'x') + ".txt", 10, std::string::npos, "\xff\xfexxxx.txt"},
      {"abcdefghij.pdf", 255, 8, "abcd.pdf"},
      {"abcdef.pdf", 3, std::string::npos, "abc"},  // no room for the extension at all
  };
  for (const auto& c : cases) {
    const std::string fitted = fit_name(c.name, c.max_bytes, c.max_chars);
    EXPECT_EQ(fitted, c.fitted) << c.name.substr(0, 40);
    EXPECT_LE(fitted.size(), c.max_bytes);
  }
}

TEST(WriteReplacing, ATargetOfTheLongestNameTheSystemTakesIsWritten) {
  test::TempDir dir;
  // 85 characters of three bytes make exactly 255, so both names sit at the limit, one of them
  // with no single-byte place to cut.
  for (const std::string& name : {cjk(85), std::string(NAME_MAX_BYTES, 'n')}) {
    ASSERT_EQ(name.size(), NAME_MAX_BYTES);
    const auto file = dir / name;
    ASSERT_FALSE(write_replacing(file, "whole")) << "its temporary name must fit too";
    EXPECT_EQ(test::read_file(file), "whole");
    std::filesystem::remove(file);
  }
  EXPECT_TRUE(names_in(dir.path()).empty()) << "no temporary file is left";
  // The suffix is 23 bytes and the leading dot one more, which leaves 231 of 255 for the name: 77
  // characters of three bytes.
  const std::string temp = temporary_name(cjk(85), ".4194304-4294967295.tmp");
  EXPECT_LE(temp.size(), NAME_MAX_BYTES);
  EXPECT_TRUE(temp.starts_with("." + cjk(77)));
  EXPECT_TRUE(temp.ends_with(".4194304-4294967295.tmp"));
}

TEST(PrivateDirs, EveryMissingParentIsMadePrivate) {
  test::TempDir dir;
  ASSERT_FALSE(create_private_dirs(dir / "a" / "b" / "c"));
  // The parents are checked as well as the last folder, since a parent left open would expose the
  // names below it.
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
  EXPECT_FALSE(create_private_dirs(dir / "a" / "b" / "c"));  // there already
  test::write_file(dir / "plain", "x");
  // A plain file where a parent should be is an error, not something to replace.
  EXPECT_TRUE(create_private_dirs(dir / "plain" / "sub"));
}

}  // namespace
}  // namespace kw::file_io
