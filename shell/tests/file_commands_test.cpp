// The file commands' rules without a display: the kinds that open, the proposed save name, the
// writer that leaves nothing half-written, `save_bytes`, and the one-time tokens of raw bytes.
#include "window/file_commands.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kw_base/time.hpp"
#include "mail_core/grants.hpp"
#include "test_support.hpp"
#include "window/raw_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using kw::Json;
using namespace kw::shell;

// Every error the commands make: kind Refused, no fields, detail and retryAfterMs null.
void expect_refusal(const kw::ApiError& error, const std::string& code, const std::string& message = {}) {
  // The checks read the JSON envelope rather than the C++ error, so they hold what a reader of
  // that JSON would see.
  const Json envelope = kw::error::envelope(error);
  EXPECT_EQ(envelope["code"], code);
  EXPECT_EQ(envelope["kind"], "Refused");
  EXPECT_EQ(envelope["fields"], Json::array());
  EXPECT_TRUE(envelope["detail"].is_null());
  EXPECT_TRUE(envelope["retryAfterMs"].is_null());
  // An empty message means the caller checks only the code and leaves the wording open, as the
  // write tests do for "file".
  if (!message.empty()) {
    EXPECT_EQ(envelope["message"], message);
  }
}

// Lists one level, folders and dot files included, so a leftover temporary file shows up. The
// iterator promises no order, hence the sort before comparing with literal lists.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits. If stat failed,
  // the zeroed struct makes this 0.
  return st.st_mode & 07777;
}

TEST(OpenableKinds, TheListAndTheRefusals) {
  EXPECT_TRUE(check_openable_kind("/cache/a1b2c3d4-Report.PDF"));
  for (std::string_view ext : OPENABLE_EXTENSIONS) {
    std::string upper(ext);
    // The lambda takes unsigned char because std::toupper is undefined for negative char values.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_TRUE(check_openable_kind("/cache/x." + upper)) << upper;
    EXPECT_TRUE(check_openable_kind("/cache/x." + std::string(ext))) << ext;
  }
  // Only the last extension counts, so report.pdf.exe is refused. A leading dot (.bashrc), a bare
  // "pdf" and a trailing dot give no usable extension.
  for (const char* refused : {"/cache/setup.exe", "/cache/archive.tar.gz", "/cache/README", "/cache/.bashrc",
                              "/cache/pdf", "/cache/report.pdf.exe", "/cache/report."}) {
    auto kind = check_openable_kind(refused);
    ASSERT_FALSE(kind) << refused;
    expect_refusal(kind.error(), "file_open_refused",
                   "This kind of file isn't opened from Kestrelwing Mail. Save it, or show it in its folder.");
  }
}

// The page keeps its own copy of the list for its buttons; the two must not drift apart.
TEST(OpenableKinds, ThePageHasTheSameList) {
  const std::string source = kw::test::read_file(KW_OPENABLE_TS);
  const auto start = source.find("new Set([");
  const auto end = source.find("]);", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> page;
  const std::string body = source.substr(start, end - start);
  // Each turn starts at an opening quote and resumes after the closing one, or that would be taken
  // for the next opening. In "pdf","png" the first pair is at 0 and 4, so the search goes on from
  // 5 and finds 6.
  for (std::size_t at = body.find('"'); at != std::string::npos; at = body.find('"', at)) {
    const auto close = body.find('"', at + 1);
    page.push_back(body.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  const std::vector<std::string> shell(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end());
  // Compares vectors, so a different order fails as well as a missing entry.
  EXPECT_EQ(page, shell);
  EXPECT_EQ(std::set<std::string>(shell.begin(), shell.end()).size(), shell.size()) << "no extension twice";
}

// The bytes are U+FFFD in UTF-8, three for each replaced byte.
std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\xef\xbf\xbd";
  return out;
}

TEST(PlainFileName, TheLastComponentOrFile) {
  // In the last case 250 bad bytes would grow to 750. With ".csv", 83 replacements make 249 + 4 =
  // 253 bytes, while 84 would make 256, past the 255-byte limit on a name.
  const std::pair<fs::path, std::string> cases[] = {
      {"/data/parts/mb1/m1/a1b2c3d4-Report.pdf", "a1b2c3d4-Report.pdf"},
      {"/data/files/r\xff\xfe.csv", "r\xef\xbf\xbd\xef\xbf\xbd.csv"},
      {"/data/files/", "file"},
      {"", "file"},
      {"/data/.", "file"},
      {"/data/..", "file"},
      {"..", "file"},
      {"/", "file"},
      // Each invalid byte becomes three: the proposal is fitted again, keeping the extension.
      {"/data/files/" + std::string(250, '\xff') + ".csv", replacements(83) + ".csv"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(plain_file_name(path), name) << path;
}

class Writing : public ::testing::Test {
 protected:
  // Must stay first: members are initialised in declaration order and both paths are built from
  // it.
  kw::test::TempDir dir_;
  fs::path source_ = dir_ / "cached.bin";
  fs::path dest_ = dir_ / "chosen.bin";
  // 200,003 bytes, far above the 4096-byte limit used below, with a distinct tail that a lost last
  // block would miss.
  std::string content_ = std::string(200'000, 'x') + "end";
};

TEST_F(Writing, ADestinationOfTheLongestNameTheSystemTakesIsWritten) {
  std::string name;
  // Three bytes each, 85 times. A temporary name made by lengthening this one would not fit.
  for (int i = 0; i < 85; ++i) name += "\xe6\x97\xa5";  // 255 bytes
  const fs::path dest = dir_ / name;
  kw::test::write_file(source_, content_);
  ASSERT_TRUE(copy_replacing(source_, dest));
  EXPECT_EQ(kw::test::read_file(dest), content_);
  ASSERT_TRUE(write_bytes_replacing(dest, "again"));
  EXPECT_EQ(kw::test::read_file(dest), "again");
}

TEST_F(Writing, ACopyIsByteForByteAndKeepsAReplacedFilesMode) {
  kw::test::write_file(source_, content_);
  // The umask belongs to the whole process, so it is fixed here to make 0666 become 0644 and put
  // back afterwards.
  const mode_t umask_was = ::umask(022);
  ASSERT_TRUE(copy_replacing(source_, dest_));
  EXPECT_EQ(kw::test::read_file(dest_), content_);
  EXPECT_EQ(mode_of(dest_), 0644u) << "a new file: 0666 less the umask";
  ASSERT_EQ(::chmod(dest_.c_str(), 0640), 0);
  // Shorter than what it replaces, so any of the old content left behind would show.
  kw::test::write_file(source_, "short");
  ASSERT_TRUE(copy_replacing(source_, dest_));
  EXPECT_EQ(kw::test::read_file(dest_), "short");
  EXPECT_EQ(mode_of(dest_), 0640u) << "a replaced file keeps its bits";
  ::umask(umask_was);
  EXPECT_EQ(files_in(dir_.path()), (std::vector<std::string>{"cached.bin", "chosen.bin"}));

  // In turn: no source, no destination folder, and a folder as the source. The listing after them
  // proves that none left anything behind.
  expect_refusal(copy_replacing(dir_ / "gone.bin", dir_ / "x").error(), "file");
  expect_refusal(copy_replacing(source_, dir_ / "missing" / "x").error(), "file");
  expect_refusal(copy_replacing(dir_.path(), dir_ / "from-a-folder").error(), "file");
  EXPECT_EQ(files_in(dir_.path()), (std::vector<std::string>{"cached.bin", "chosen.bin"}));
}

// A write that the system cuts off part-way (here a file-size limit, in a child process so the
// limit stays there) fails with "file", leaves no temporary file and the destination as it was.
TEST_F(Writing, AWriteCutOffPartWayLeavesTheDestinationAsItWas) {
  kw::test::write_file(source_, content_);
  const std::pair<const char*, std::function<kw::Result<void>()>> writes[] = {
      {"copy", [&] { return copy_replacing(source_, dest_); }},
      {"bytes", [&] { return write_bytes_replacing(dest_, content_); }},
  };
  for (const auto& [what, write] : writes) {
    kw::test::write_file(dest_, "what was there");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit status, since a test failure recorded there would
    // not reach the parent. Ignoring SIGXFSZ turns the limit into a failed write instead of a
    // killed process.
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto written = write();
      ::_exit(!written && written.error().code == "file" && written.error().kind == kw::ErrorKind::Refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because a child ended by a signal has no exit status to read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
    EXPECT_EQ(kw::test::read_file(dest_), "what was there") << what;
    EXPECT_EQ(files_in(dir_.path()), (std::vector<std::string>{"cached.bin", "chosen.bin"})) << what;
  }
}

TEST_F(Writing, SaveBytesWritesOnlyStandardBase64ToAPickedPath) {
  // Grants outlive a single test, so this one starts and ends with none.
  kw::grants::clear();
  kw::grants::allow_write(dest_);
  ASSERT_TRUE(save_bytes(dest_, "AQID"));
  EXPECT_EQ(kw::test::read_file(dest_), std::string("\x01\x02\x03"));
  fs::remove(dest_);

  // In turn: missing padding, a line break, the URL-safe alphabet, a trailing space, data after
  // padding, and non-zero spare bits (R is 010001, but one byte uses only its top two bits).
  for (const char* data : {"AQI", "AQ\nID", "-_-_", "+/+/ ", "AQ==AQID", "AR=="}) {
    auto saved = save_bytes(dest_, data);
    ASSERT_FALSE(saved) << data;
    expect_refusal(saved.error(), "bad_argument", "data: not base64");
  }
  // Still allowed: neither the first save nor the refusals used up the grant.
  EXPECT_TRUE(save_bytes(dest_, "+/+/"));
  EXPECT_EQ(kw::test::read_file(dest_), std::string("\xfb\xff\xbf"));
  fs::remove(dest_);

  // Only where the user picked in the save dialog, and only into a folder that is there.
  const fs::path in_missing = dir_ / "missing" / "x.bin";
  // Granted so that only the absent folder can cause its refusal; the other path has a folder but
  // no grant.
  kw::grants::allow_write(in_missing);
  for (const fs::path& where : {in_missing, dir_ / "not-picked.bin"}) {
    auto saved = save_bytes(where, "AQID");
    ASSERT_FALSE(saved) << where;
    expect_refusal(saved.error(), "file");
  }
  // Also shows that the "missing" folder was not created.
  EXPECT_TRUE(files_in(dir_.path()).empty());
  kw::grants::clear();
}

TEST(RawBytes, ATokenAnswersOnceAndNotAfterItsTime) {
  kw::time::ManualClock clock;
  kw::time::ScopedClock scoped(clock);
  auto first = raw_bytes::keep("one");
  auto second = raw_bytes::keep(std::string());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(raw_bytes::take(*first), "one");
  // The first take used the token up.
  EXPECT_EQ(raw_bytes::take(*first), std::nullopt);
  EXPECT_EQ(raw_bytes::take(*second), "") << "an empty answer is an answer";
  EXPECT_EQ(raw_bytes::take(""), std::nullopt);

  auto late = raw_bytes::keep("late");
  // Exactly the lifetime, so the token is already gone at that moment, not just after it.
  clock.advance(raw_bytes::LIFETIME_MS);
  EXPECT_EQ(raw_bytes::take(*late), std::nullopt);

  auto dropped = raw_bytes::keep("dropped");
  raw_bytes::drop_all();
  EXPECT_EQ(raw_bytes::take(*dropped), std::nullopt);
}

}  // namespace
