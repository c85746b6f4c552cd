/*
 * Checks the attachment cache behind filesOpen, the filesList listing, the table preview of a
 * cached file, the sweep that trims the cache, and the clean-up when the engine opens. The engine
 * tests run against a fake mail service: a test delivers a message or scripts an answer, makes the
 * call, then compares the result with the fake's request log and the files on disk. A cache entry
 * is the folder files-cache/account/part id, holding meta.json and one file under payload;
 * unfinished downloads belong in files-cache/.tmp. The sweep tests need no engine and build such
 * entries by hand. Ages are measured on the fixture's clock, so tests move that clock or write
 * times relative to it instead of waiting.
 */
#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "draft_service_fixture.hpp"
#include "files_table/files_table.hpp"
#include "kw_base/file_io.hpp"
#include "mail_core/rpc.hpp"
#include "safety/safety.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeAttachment;
namespace fake = test::fake;

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The stream closes on return, so the new size is on disk before the
// caller's next step looks at it.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets a path's modification time (its own, a link not followed) to a Unix millisecond time.
void set_mtime(const fs::path& path, std::int64_t ms) {
  // Splits the time into whole seconds and nanoseconds: 1700000000123 gives 1700000000 s and
  // 123000000 ns. The time must not be before 1970, or the nanoseconds could come out negative,
  // which the system call refuses.
  const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  const timespec times[2] = {t, t};
  // A failed ASSERT here leaves this helper and marks the test as failed, but the calling test
  // goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Counts direct children. A folder that is missing or can't be read counts as 0, so a zero says
// that nothing was left behind, not that the folder exists.
std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

mode_t mode_of(const fs::path& path) {
  // lstat looks at the path itself and doesn't follow a link. The mask drops the file type bits,
  // so the result compares directly with values such as 0600.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Adds attachments and cache paths for the account mb1 to the service fixture. Tests call
// files_open directly and find the result on disk through entry().
class FilesOpenTest : public test::DraftServiceFixture {
 protected:
  // A received message carrying `file`; gives the file's part id.
  std::string give(FakeAttachment file) {
    // An unset id gets the next number in twelve digits, so the first is
    // 0f0f0f0f-0000-4000-8000-000000000001. It consists of hex digits and dashes, which the part
    // id check accepts, and two calls in one test don't share an entry.
    if (file.id.empty()) file.id = "0f0f0f0f-0000-4000-8000-" + fmt::format("{:012}", ++made_);
    // Copied first, because the attachment is moved into the message on the next line.
    const std::string id = file.id;
    mail_->deliver("mb1", {.from = "bo@y.test", .subject = "Files", .attachments = {std::move(file)}});
    return id;
  }
  // Every download of the fake answers `answer`.
  void answer_downloads(FakeAnswer answer) { fake_.on("GET", "/v1/mailbox/files/:id/content", std::move(answer)); }
  Result<files::OpenedFile> open(std::string_view part, std::optional<std::string> filename = std::nullopt) {
    return files::files_open(engine(), "mb1", part, filename);
  }
  fs::path root() const { return fx_->data_dir() / "files-cache"; }
  fs::path entry(std::string_view part) const { return root() / "mb1" / std::string(part); }
  // Counts content requests in the fake's log since the test began, so tests with several steps
  // compare against an earlier count or a running total.
  std::size_t downloads() { return requests("/content").size(); }

  int made_ = 0;
};

TEST_F(FilesOpenTest, PartIdsAreCheckedBeforeTheAccount) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // An id is hex digits and dashes in either letter case, at most 64 characters after trimming: 64
  // pass and 65 don't. Trimming covers Unicode spaces such as U+3000, and an id that is blank
  // after it is refused. Slashes and dots are refused as well, which matters because the id
  // becomes a folder name.
  const Case cases[] = {
      {" \tAB-12-cd\u3000", true},
      {std::string(64, 'f'), true},
      {"", false},
      {"   ", false},
      {std::string(65, 'a'), false},
      {"abcg", false},
      {"ab\xC3\xA9", false},
      {"ab/cd", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An account that is not on the device tells an id that passed from one that did not.
    auto opened = files::files_open(engine(), "nobody", c.id, std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.accepted ? "account_not_found" : "bad_argument");
    if (!c.accepted) {
      EXPECT_EQ(opened.error().message, "partId: not a file id");
    }
  }
  // Neither kind of refusal reaches the service: the account is looked up before a download
  // starts.
  EXPECT_EQ(downloads(), 0u);
}

// One spelling must serve for both the request and the folder; otherwise the same file opened as
// AB12-CD and ab12-cd would be downloaded and stored twice.
TEST_F(FilesOpenTest, AcceptedIdIsTrimmedAndLowerCasedForTheRequestAndTheEntry) {
  give({.id = "ab12-cd", .filename = "a.txt", .content_type = "text/plain", .content = "hi"});
  auto opened = open("  AB12-CD\t");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(fs::path(opened->path), entry("ab12-cd") / "payload" / "a.txt");
  EXPECT_EQ(requests("/content").at(0).path, "/v1/mailbox/files/ab12-cd/content");
}

TEST_F(FilesOpenTest, FreshEntryIsServedWithoutARequestForADay) {
  const auto id = give({.filename = "notes.txt", .content_type = "text/plain", .content = "twelve bytes"});
  const std::int64_t first = clock_.wall_ms();
  auto opened = open(id);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(read_file(opened->path), "twelve bytes");
  EXPECT_EQ(*opened,
            (files::OpenedFile{(entry(id) / "payload" / "notes.txt").string(), "text/plain", "notes.txt", 12}));

  // One hour later the entry is well within its day, so the second open must be answered from
  // disk.
  clock_.advance(3'600'000);
  auto again = open(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, opened->path);
  EXPECT_EQ(downloads(), 1u);
  // Gives a pair: the path of the payload file and the record read from meta.json.
  auto meta = files::CacheMeta::deserialize(entry(id));
  ASSERT_TRUE(meta);
  // Use moves lastUsedMs but leaves fetchedMs alone. Freshness counts from the download, so
  // opening a file often doesn't keep an old copy alive.
  EXPECT_EQ(meta->second.last_used_ms, first + 3'600'000);
  EXPECT_EQ(meta->second.fetched_ms, first);
  // Compares the exact text, which pins the key names, their order and the lack of spaces in the
  // stored form.
  EXPECT_EQ(read_file(entry(id) / "meta.json"),
            fmt::format(R"({{"filename":"notes.txt","contentType":"text/plain","sizeBytes":12,"lastUsedMs":{},)"
                        R"("fetchedMs":{}}})",
                        first + 3'600'000, first));

  clock_.advance(files::FRESH_MS - 3'600'000);  // a day after the download
  ASSERT_TRUE(open(id));
  // The age is now exactly FRESH_MS, and that already counts as stale, although the entry was used
  // in between.
  EXPECT_EQ(downloads(), 2u);
}

// An entry that fails validation is treated as if it weren't there: the open succeeds with a new
// download and reports no error to the caller.
TEST_F(FilesOpenTest, AnEntryThatDoesNotReadIsDownloadedAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& entry)> spoil;
  };
  // A repeated key is refused even when both values agree. The size case leaves the record at 3
  // bytes and puts 4 on disk, so the entry is refused because the two disagree.
  const Case cases[] = {
      {"meta.json without fetchedMs",
       [](const fs::path& e) {
         write_file(e / "meta.json",
                    R"({"filename":"f.txt","contentType":"text/plain","sizeBytes":3,"lastUsedMs":1700000000000})");
       }},
      {"a key given twice",
       [](const fs::path& e) {
         write_file(e / "meta.json", R"({"filename":"f.txt","filename":"f.txt","contentType":"text/plain",)"
                                     R"("sizeBytes":3,"lastUsedMs":1,"fetchedMs":1700000000000})");
       }},
      {"a payload of another size", [](const fs::path& e) { write_file(e / "payload" / "f.txt", "abcd"); }},
      {"no payload", [](const fs::path& e) { fs::remove(e / "payload" / "f.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new part for each case, so damage done in one case can't affect the next.
    const auto id = give({.filename = "f.txt", .content_type = "text/plain", .content = "abc"});
    ASSERT_TRUE(open(id));
    c.spoil(entry(id));
    // The count runs over the whole loop, so the case is judged by its increase: one more request
    // means that the damaged entry was not served.
    const auto before = downloads();
    auto opened = open(id);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(downloads(), before + 1);
    EXPECT_EQ(read_file(opened->path), "abc");
  }
}

TEST_F(FilesOpenTest, TheSizeLimitHoldsForStatedAndStreamedLengths) {
  const auto id = give({.filename = "big.bin"});
  const std::string mib(1 << 20, 'x');

  // 64 pieces of 1 MiB make 67108864 bytes, exactly MAX_FILE_BYTES, so the limit itself is still
  // allowed.
  answer_downloads(fake::repeated(mib, 64, true, "application/octet-stream"));
  auto exact = open(id);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size_bytes, files::MAX_FILE_BYTES);

  struct Case {
    const char* what;
    FakeAnswer answer;
  };
  // The first answer states a length of one byte too many, so it can be refused on that figure.
  // The second states no length and sends 65 MiB, so the limit has to be applied to the bytes as
  // they arrive.
  const Case cases[] = {
      {"stated one byte over", fake::repeated(std::string(1, 'x'), files::MAX_FILE_BYTES + 1, true)},
      {"streamed past the limit", fake::repeated(mib, 65, false, "application/octet-stream")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.advance(files::FRESH_MS);  // the cached copy is stale
    answer_downloads(c.answer);
    auto opened = open(id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "file_too_large");
    EXPECT_EQ(opened.error().message, "This file is larger than 64 MB, too large to open here.");
    // The earlier copy, valid until it went stale, is gone after the failed download, and no part
    // file is left. A later open can't fall back on old content.
    EXPECT_FALSE(fs::exists(entry(id) / "meta.json"));
    EXPECT_EQ(entries_in(root() / ".tmp"), 0u);
  }
}

TEST_F(FilesOpenTest, NameAndContentTypeChoices) {
  struct Case {
    std::optional<std::string> disposition;
    std::optional<std::string> asked;
    std::string content_type;
    std::string name;
    std::string type;
  };
  // The name in Content-Disposition wins over the one asked for, and "file" stands in when both
  // are missing or blank. The content type loses its parameters and outer spaces and is
  // lower-cased. The reported name is kept as served, even " spaced .txt" or "../../etc/passwd";
  // just the name on disk is changed.
  const Case cases[] = {
      {"attachment; filename=\"served.pdf\"", "asked.pdf", "application/pdf", "served.pdf", "application/pdf"},
      {std::nullopt, "asked.pdf", "Application/PDF; charset=binary", "asked.pdf", "application/pdf"},
      {std::nullopt, std::nullopt, "text/plain", "file", "text/plain"},
      {std::nullopt, "   ", "text/plain", "file", "text/plain"},
      {"attachment; filename*=UTF-8''%20spaced%20.txt", std::nullopt, " TEXT/Plain ", " spaced .txt", "text/plain"},
      {"attachment; filename=\"../../etc/passwd\"", std::nullopt, "", "../../etc/passwd", ""},
  };
  const auto id = give({.filename = "ignored"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same part serves all the cases, so the copy from the case before must be stale, or the
    // new headers would not be requested.
    clock_.advance(files::FRESH_MS);
    FakeAnswer answer = fake::status(200, "body", c.content_type);
    if (c.content_type.empty()) answer.header("Content-Type", "");
    if (c.disposition) answer.header("Content-Disposition", *c.disposition);
    answer_downloads(answer);
    auto opened = open(id, c.asked);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->filename, c.name);
    EXPECT_EQ(opened->content_type, c.type);
    // The file must lie directly in payload whatever the served name holds: "../../etc/passwd" is
    // stored as "passwd".
    EXPECT_EQ(fs::path(opened->path).parent_path(), entry(id) / "payload");
    EXPECT_EQ(fs::path(opened->path).filename(), files::safe_file_name(c.name));
  }
}

TEST_F(FilesOpenTest, NotFoundAnswersAndOtherFailures) {
  struct Case {
    FakeAnswer answer;
    std::string code;
  };
  // A 404 has two meanings, told apart by its message. "Cannot GET" with a capital C is the answer
  // for an unknown route and becomes files_unavailable; other wording, even "cannot GET", means
  // the file is missing. Other failures keep the service's own code.
  const Case cases[] = {
      {fake::error(404, "not_found", "Cannot GET /mailbox/files/x/content"), "files_unavailable"},
      {fake::error(404, "not_found", "That file was not found."), "file_not_found"},
      {fake::error(404, "not_found", "cannot GET /x"), "file_not_found"},
      {fake::error(403, "forbidden", "No."), "forbidden"},
      {fake::error(503, "unavailable", "Later."), "unavailable"},
  };
  const auto id = give({.filename = "f.txt", .content = "x"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    answer_downloads(c.answer);
    auto opened = open(id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_FALSE(fs::exists(entry(id) / "meta.json"));
  }
  mail_->set_files_available(false);
  // The message repeats the requested path without its "/v1", which is what substr(3) cuts off, so
  // the rule is also tried on a path for a real part id.
  fake_.on("GET", "/v1/mailbox/files/:id/content",
           [&](const test::FakeRequest& r) { return fake::error(404, "not_found", "Cannot GET " + r.path.substr(3)); });
  auto opened = open(id);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Files isn't available on this server yet.");
  EXPECT_EQ(opened.error().kind, ErrorKind::Refused);
}

// The first open is held inside the service while the second starts. The test doesn't wait for the
// second to join in: if it comes late it finds the fresh entry, so one download is right in either
// order.
TEST_F(FilesOpenTest, SimultaneousOpensOfOneFileMakeOneRequest) {
  const auto id = give({.filename = "shared.txt", .content = "together"});
  auto hold = mail_->hold(test::FakeMailRoute::FileContent);
  // Declared before the threads and read after both joins, so each result has one writer and no
  // reader at the same time.
  Result<files::OpenedFile> first, second;
  std::thread a([&] { first = open(id); });
  ASSERT_TRUE(hold->wait_held());
  std::thread b([&] { second = open(id); });
  hold->release();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->path, second->path);
  EXPECT_EQ(mail_->file_downloads(), 1u);
}

// The account exists when the download starts and is gone when the bytes arrive. The open must
// notice this at the end too, or the file would be stored for an account that has signed out.
TEST_F(FilesOpenTest, AnAccountSignedOutDuringTheDownloadLeavesNoEntry) {
  const auto id = give({.filename = "late.txt", .content = "too late"});
  auto hold = mail_->hold(test::FakeMailRoute::FileContent);
  Result<files::OpenedFile> opened;
  std::thread t([&] { opened = open(id); });
  ASSERT_TRUE(hold->wait_held());
  // Has to fall between wait_held and release, so that the removal happens while the request is in
  // progress.
  ASSERT_TRUE(auth::remove_account(engine(), "mb1"));
  hold->release();
  t.join();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "account_not_found");
  EXPECT_FALSE(fs::exists(root() / "mb1"));
  EXPECT_EQ(entries_in(root() / ".tmp"), 0u);
}

TEST_F(FilesOpenTest, FoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  const auto id = give({.filename = "private.txt", .content = "mine"});
  // With a umask of 0 nothing is masked out, so the modes found are those the code asked for. The
  // umask belongs to the whole process and is put back before the first ASSERT, which could end
  // the test early.
  const mode_t old = ::umask(0);
  auto opened = open(id);
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().message;
  for (const auto& dir : {root(), root() / ".tmp", root() / "mb1", entry(id), entry(id) / "payload"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // The contents get 0600 as well as the folders 0700, so they stay private even if a folder's
  // mode is later relaxed.
  EXPECT_EQ(mode_of(entry(id) / "meta.json"), 0600u);
  EXPECT_EQ(mode_of(opened->path), 0600u);
}

TEST_F(FilesOpenTest, AVeryLongNameStillOpens) {
  std::string name;
  // The name comes to 100 * 3 + 4 = 304 bytes, more than the 255 that common file systems allow
  // for one name. The caller still gets the full name; the one on disk is shortened.
  for (int i = 0; i < 100; ++i) name += "\xE6\xBC\xA2";  // a three-byte character
  name += ".pdf";
  const auto id = give({.filename = name, .content_type = "application/pdf", .content = "%PDF"});
  auto opened = open(id);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->filename, name);
  EXPECT_LE(fs::path(opened->path).filename().string().size(), 255u);
  EXPECT_EQ(read_file(opened->path), "%PDF");
}

TEST_F(FilesOpenTest, TheMethodAnswersTheOpenedFile) {
  const auto id = give({.filename = "m.txt", .content_type = "text/plain", .content = "method"});
  // A null filename counts as not given, so the name comes from the service. In the call further
  // down partId is absent, which is refused as bad_argument.
  auto answer = rpc::call(engine(), "filesOpen", Json{{"accountId", "mb1"}, {"partId", id}, {"filename", nullptr}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (Json{{"contentType", "text/plain"},
                           {"filename", "m.txt"},
                           {"path", (entry(id) / "payload" / "m.txt").string()},
                           {"sizeBytes", 6}}));
  auto refused = rpc::call(engine(), "filesOpen", Json{{"accountId", "mb1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_argument");
}

TEST(SafeFileName, Cases) {
  // With ".pdf" this makes 200 characters. The limit is 120, and the extension is kept, which
  // leaves 120 - 4 = 116 for the stem.
  const std::string long_stem(196, 'a');
  // 104 characters are within the limit of 120, but 304 bytes are over 255. 83 whole characters
  // and ".pdf" take 249 + 4 = 253 bytes; one more would make 256. The cut falls between
  // characters, so the result stays valid UTF-8.
  const std::string three_byte_name = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE6\xBC\xA2";
    return s + ".pdf";
  }();
  struct Case {
    std::string name;
    std::string safe;
  };
  // What follows the last slash or backslash is the name, and "file" replaces an empty result.
  // Device names are matched on the part before the first dot in any letter case, so "aux.tar.gz"
  // gets an underscore while "COM10" and "console" don't. Reserved and control characters become
  // underscores, but invisible ones such as U+202E or a soft hyphen are removed. Outer dots and
  // spaces are trimmed. An overlong extension isn't kept: the name is simply cut at 120.
  const Case cases[] = {
      {"dir/sub/report.pdf", "report.pdf"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"folder/", "file"},
      {"", "file"},
      {"...", "file"},
      {"con", "_con"},
      {"Prn.txt", "_Prn.txt"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"NUL", "_NUL"},
      {"com0.log", "_com0.log"},
      {"LPT9", "_LPT9"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"..hidden.txt..  ", "hidden.txt"},
      {"  spaced  ", "spaced"},
      {"a<b>c:d|e?f*g\"h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"tab\there\x7F.txt", "tab_here_.txt"},
      {"evil\xE2\x80\xAEtxt.exe", "eviltxt.exe"},
      {"soft\xC2\xADhy\xEF\xBB\xBFphen", "softhyphen"},
      {long_stem + ".pdf", std::string(116, 'a') + ".pdf"},
      {std::string(180, 'b') + ".extension-too-long", std::string(120, 'b')},
      {std::string(31, 'c'), std::string(31, 'c')},
      {three_byte_name, three_byte_name.substr(0, 83 * 3) + ".pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::safe_file_name(c.name), c.safe) << c.name;
  }
}

// ---- The files list

class FilesListTest : public test::DraftServiceFixture {
 protected:
  // Goes through the method call, so argument reading is covered too. The account is filled in
  // here, and cases give just the other arguments.
  Result<Json> list(Json args) {
    args["accountId"] = "mb1";
    return rpc::call(engine(), "filesList", std::move(args));
  }
  // Reads the table directly, to see what was stored and not what the page reports.
  std::string attachable_setting() { return text("SELECT value FROM settings WHERE key = 'files_attachable:mb1'"); }
};

TEST_F(FilesListTest, ArgumentsAreCheckedThenSentInOrder) {
  const std::string kinds = "kind: one of all, image, pdf, document, spreadsheet, video, audio, text, other";
  std::string two_byte_cursor;
  // 101 characters but 202 bytes: the cursor limit of 200 counts bytes, so this one is too long.
  for (int i = 0; i < 101; ++i) two_byte_cursor += "\xC3\xA9";
  struct Case {
    Json args;
    std::string query;  // what is sent, or the refusal's message
    bool refused = false;
  };
  // Defaults are left out of the query: kind "all", nulls, a blank q, an empty cursor. A cursor is
  // passed on unchanged, so three spaces go out as "+++". q is trimmed, cut to 200 and trimmed
  // again: 199 letters and " tail" are cut after the space, which then goes. A limit is moved into
  // 1 to 200, but 4294967296 doesn't fit 32 bits and is refused.
  const Case cases[] = {
      {Json::object(), ""},
      {{{"kind", "all"}, {"q", nullptr}, {"cursor", nullptr}, {"limit", nullptr}}, ""},
      {{{"kind", "image"}, {"q", " report "}, {"cursor", "abc"}, {"limit", 50u}},
       "kind=image&q=report&cursor=abc&limit=50"},
      {{{"cursor", "   "}}, "cursor=+++"},
      {{{"q", " \t "}, {"cursor", ""}}, ""},
      {{{"q", std::string(250, 'q')}}, "q=" + std::string(200, 'q')},
      {{{"q", std::string(199, 'q') + " tail"}}, "q=" + std::string(199, 'q')},
      {{{"limit", 0u}}, "limit=1"},
      {{{"limit", 200u}}, "limit=200"},
      {{{"limit", 5000u}}, "limit=200"},
      {{{"cursor", std::string(200, 'c')}}, "cursor=" + std::string(200, 'c')},
      {{{"kind", "Image"}}, kinds, true},
      {{{"kind", ""}}, kinds, true},
      {{{"cursor", std::string(201, 'c')}}, "cursor: too long", true},
      {{{"cursor", two_byte_cursor}}, "cursor: too long", true},
      {{{"limit", 4294967296u}}, "", true},
      {{{"kind", 3}}, "", true},
  };
  // Any cursor is taken: only what is sent matters here.
  fake_.on("GET", "/v1/mailbox/files", fake::json({{"data", Json::array()}, {"page", {{"hasMore", false}}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Emptied for each case, so the requests counted below belong to this one.
    fake_.clear_log();
    auto page = list(c.args);
    if (c.refused) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().code, "bad_argument");
      // An empty text marks a refusal whose wording isn't pinned; its code still is.
      if (!c.query.empty()) {
        EXPECT_EQ(page.error().message, c.query);
      }
      EXPECT_TRUE(requests("/mailbox/files").empty());
      continue;
    }
    ASSERT_TRUE(page) << page.error().message;
    const auto sent = requests("/mailbox/files");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, c.query);
  }
}

TEST_F(FilesListTest, TheAttachableFlagIsStoredBeforeThePageIsShown) {
  // Off first and then on, so the second page has to overwrite a stored value and not just create
  // one.
  for (const bool on : {false, true}) {
    mail_->set_files_attachable(on);
    auto page = list(Json::object());
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ((*page)["attachable"], on);
    EXPECT_EQ(attachable_setting(), on ? "1" : "0");
  }
  // With nowhere to store the flag the whole call fails, although the service answered. A page is
  // not shown with a flag that the device didn't record.
  run("DROP TABLE settings");
  auto page = list(Json::object());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, "storage");
}

TEST_F(FilesListTest, RowsPassThroughWithTheNotesOfReceivedFiles) {
  const Json flagged = {{"kind", "file"},
                        {"examined", true},
                        {"detected", "exe"},
                        {"extension", "exe"},
                        {"runnable", "windows_program"},
                        {"doubleExtension", true},
                        {"nameTrick", true},
                        {"typeMismatch", true}};
  // Rows differ in id, direction and safety data alone, so differences in the result come from
  // these. Passing {} gives an empty optional, which leaves fileSafety out of the row.
  auto row = [&](std::string id, std::string direction, std::optional<Json> safety) {
    Json r = {{"id", id},
              {"filename", "invoice.pdf.exe"},
              {"contentType", "application/octet-stream"},
              {"sizeBytes", 10},
              {"kind", "other"},
              {"direction", direction},
              {"counterpart", {{"address", "bo@y.test"}}},
              {"occurredAt", "2025-03-01T12:00:00.120+02:00"},
              {"message", {{"id", "m1"}}},
              {"extra", "dropped"}};
    if (safety) r["fileSafety"] = *safety;
    return r;
  };
  fake_.on("GET", "/v1/mailbox/files",
           fake::json({{"data",
                        {row("in", "received", flagged), row("out", "sent", flagged), row("plain", "received", {}),
                         row("odd", "received", Json{{"kind", 5}})}},
                       {"page", {{"hasMore", false}}}}));
  auto page = list(Json::object());
  ASSERT_TRUE(page) << page.error().message;
  const Json& data = (*page)["data"];
  ASSERT_EQ(data.size(), 4u);
  // The expected note comes from the same function, so this checks that it is attached, not how it
  // is worded.
  const auto note = safety::file_findings(api::FileSafety::deserialize_lenient(flagged), true);
  ASSERT_TRUE(note);
  EXPECT_EQ(data[0]["file"], Json(*note));
  EXPECT_EQ(data[0]["fileSafety"]["runnable"], "windows_program");
  // The service sent no "archive"; the field comes back as null, so readers find the key either
  // way.
  EXPECT_EQ(data[0]["fileSafety"]["archive"], nullptr);
  // A sent file keeps its safety data but gets no note, since notes are for received files.
  EXPECT_TRUE(data[1].contains("fileSafety"));
  EXPECT_FALSE(data[1].contains("file"));
  // Safety data of the wrong type, here a number as kind, is treated like none at all. It doesn't
  // fail the row, unlike a bad required field.
  for (const auto& r : {data[2], data[3]}) {
    EXPECT_FALSE(r.contains("fileSafety"));
    EXPECT_FALSE(r.contains("file"));
  }
  // Times are converted to UTC with the milliseconds kept: 12:00 at +02:00 becomes 10:00Z. Below,
  // missing optional fields are filled with null or an empty string, and unknown keys are dropped.
  EXPECT_EQ(data[0]["occurredAt"], "2025-03-01T10:00:00.120Z");
  EXPECT_EQ(data[0]["counterpart"], (Json{{"address", "bo@y.test"}, {"name", nullptr}}));
  EXPECT_EQ(data[0]["message"], (Json{{"folder", ""}, {"id", "m1"}, {"mailboxId", nullptr}, {"subject", ""}}));
  EXPECT_FALSE(data[0].contains("extra"));
  EXPECT_EQ((*page)["page"], (Json{{"cursor", nullptr}, {"hasMore", false}}));
  // The answer had no attachable flag, which counts as false and is stored like that.
  EXPECT_EQ((*page)["attachable"], false);
  EXPECT_EQ(attachable_setting(), "0");
}

TEST_F(FilesListTest, ARowThatDoesNotReadFailsThePage) {
  const Json good = {{"id", "f1"},
                     {"filename", "a"},
                     {"contentType", "x/y"},
                     {"sizeBytes", 1},
                     {"kind", "other"},
                     {"direction", "sent"},
                     {"counterpart", {{"address", "a@b.test"}}},
                     {"occurredAt", "2025-03-01T12:00:00Z"},
                     {"message", {{"id", "m"}}}};
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  };
  // Each case breaks one field of a row that otherwise has what is required. The error covers the
  // page as a whole, so a bad row isn't silently left out of the list.
  const Case cases[] = {
      {"no id", [](Json& r) { r.erase("id"); }},
      {"a negative size", [](Json& r) { r["sizeBytes"] = -1; }},
      {"a time that is no date-time", [](Json& r) { r["occurredAt"] = "yesterday"; }},
      {"a null filename", [](Json& r) { r["filename"] = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json bad = good;
    c.spoil(bad);
    fake_.on("GET", "/v1/mailbox/files", fake::json({{"data", {good, bad}}, {"page", {{"hasMore", false}}}}));
    auto page = list(Json::object());
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code, "unexpected_response");
  }
}

TEST_F(FilesListTest, PagesOfTheFakeAndAServiceWithoutFiles) {
  // Messages are one second apart with photo-0 the newest, so the numbers rise as the list goes
  // back in time. Five images at two a page take three pages: 2, 2 and 1.
  for (int i = 0; i < 5; ++i) {
    mail_->deliver("mb1",
                   {.from = "bo@y.test",
                    .subject = "s",
                    .received_at = clock_.wall_ms() - i * 1000,
                    .attachments = {{.filename = fmt::format("photo-{}.png", i), .content_type = "image/png"},
                                    {.filename = fmt::format("notes-{}.txt", i), .content_type = "text/plain"}}});
  }
  std::vector<std::string> names;
  Json cursor = nullptr;
  do {
    auto page = list({{"kind", "image"}, {"limit", 2u}, {"cursor", cursor}});
    ASSERT_TRUE(page) << page.error().message;
    for (const auto& r : (*page)["data"]) names.push_back(r["filename"]);
    cursor = (*page)["page"]["cursor"];
    // hasMore and the cursor must agree on each page, as the loop ends on a null cursor alone.
    EXPECT_EQ((*page)["page"]["hasMore"], !cursor.is_null());
  } while (!cursor.is_null());
  EXPECT_EQ(names,
            (std::vector<std::string>{"photo-0.png", "photo-1.png", "photo-2.png", "photo-3.png", "photo-4.png"}));
  // The search ignores letter case and finds one of the ten files.
  auto found = list({{"q", "NOTES-3"}});
  ASSERT_TRUE(found);
  ASSERT_EQ((*found)["data"].size(), 1u);
  EXPECT_EQ((*found)["data"][0]["kind"], "text");

  mail_->set_files_available(false);
  auto page = list(Json::object());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, "files_unavailable");
  EXPECT_EQ(page.error().message, "Files isn't available on this server yet.");
}

// ---- A cached file as a table

class FilesTableTest : public FilesOpenTest {
 protected:
  Result<Json> table(const std::string& part, Json filename = nullptr) {
    return rpc::call(engine(), "filesTable", Json{{"accountId", "mb1"}, {"partId", part}, {"filename", filename}});
  }
};

TEST_F(FilesTableTest, ACsvOfTheCacheAsATable) {
  // The separator is recognised as a semicolon, so "2,50" stays in one cell. Cells are passed on
  // as text, and a CSV has a single sheet with an empty name.
  const auto id = give({.filename = "takings.csv", .content_type = "text/csv", .content = "week;sum\n1;2,50\n"});
  auto preview = table(id);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(*preview, (Json{{"moreSheets", false},
                            {"sheets",
                             {{{"name", ""},
                               {"rows", Json::array({Json::array({"week", "sum"}), Json::array({"1", "2,50"})})},
                               {"truncated", false}}}}}));
  // Nothing opened the file beforehand: the table call itself downloads it into the same cache
  // that filesOpen uses.
  EXPECT_TRUE(fs::exists(entry(id) / "payload" / "takings.csv"));
}

TEST_F(FilesTableTest, RefusalsBeforeAndAfterTheRead) {
  const auto text = give({.filename = "notes.txt", .content_type = "text/plain", .content = "a,b"});
  auto refused = table(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "file_no_table");
  EXPECT_EQ(refused.error().message, "This file can't be shown as a table here. Save it to open it.");

  auto bad = table("not-hex");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_argument");

  // A cached copy recorded above the limit is refused on its record.
  const auto big = give({.filename = "big.csv", .content_type = "text/csv"});
  // 1024 lines of 4 bytes make a 4096-byte piece, and 8 MiB / 4096 = 2048 pieces fill the limit
  // exactly. That is over two million lines, so the rows are cut at MAX_ROWS.
  std::string lines;
  for (int i = 0; i < 1024; ++i) lines += "a,b\n";
  answer_downloads(fake::repeated(lines, files_table::MAX_FILE_BYTES / lines.size(), true, "text/csv"));
  auto exact = table(big);  // exactly 8 MiB is read
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ((*exact)["sheets"][0]["rows"].size(), files_table::MAX_ROWS);
  const auto big_entry = entry(big);
  auto meta = files::CacheMeta::deserialize(big_entry);
  ASSERT_TRUE(meta);
  // Record and payload grow together by one byte. If they disagreed, the entry would count as
  // unreadable and be downloaded again, and the size refusal would not be reached.
  meta->second.size_bytes = files_table::MAX_FILE_BYTES + 1;
  fs::resize_file(meta->first, meta->second.size_bytes);
  ASSERT_TRUE(files::CacheMeta::write(big_entry, meta->second));
  auto too_large = table(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, "file_too_large");
  EXPECT_EQ(too_large.error().message, "This spreadsheet is too large to show here. Save it to open it.");
  // One download for notes.txt and one for big.csv: the refused id made none, and the last refusal
  // came from the cached copy.
  EXPECT_EQ(downloads(), 2u);
}

TEST(ReadTable, AFileGoneFromTheCacheOrGrownOnDisk) {
  test::TempDir dir;
  auto gone = files_table::read_table((dir.path() / "gone.csv").string(), "text/csv", "gone.csv");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "file");
  // The system's own reason is part of the message, so a file that vanished can be told from other
  // failures.
  EXPECT_NE(gone.error().message.find("No such file"), std::string::npos) << gone.error().message;

  const fs::path grown = dir.path() / "grown.csv";
  write_file(grown, "");
  // There is no cache record here, so the limit has to be applied to the size on disk when the
  // file is read.
  fs::resize_file(grown, files_table::MAX_FILE_BYTES + 4096);
  auto large = files_table::read_table(grown.string(), "text/csv", "grown.csv");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, "file_too_large");
}

// ---- The sweep

class SweepTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "files-cache"; }
  // A valid entry of `size` bytes (a sparse payload).
  fs::path entry(const std::string& name, std::uint64_t size, std::int64_t last_used, std::int64_t fetched) {
    const fs::path e = root() / "acct" / name;
    // The call returns an error value, so false means that the folders were made.
    EXPECT_FALSE(file_io::create_private_dirs(e / "payload"));
    write_file(e / "payload" / "data.bin", "");
    // Set to size without writing data, so entries of 200 MiB take next to no disk space where
    // sparse files are supported. The record below must state the same size to be valid.
    fs::resize_file(e / "payload" / "data.bin", size);
    EXPECT_TRUE(files::CacheMeta::write(e, {"data.bin", "application/octet-stream", size, last_used, fetched}));
    return e;
  }
  std::int64_t now() const { return clock_.wall_ms(); }

  time::ManualClock clock_;
  // Built from clock_, so it has to be declared after it: members are built in this order and
  // destroyed in reverse.
  time::ScopedClock scoped_{clock_};
  test::TempDir dir_;
};

constexpr std::uint64_t MIB = 1 << 20;

TEST_F(SweepTest, InUseKeptAndStaleEntriesAndTheBudget) {
  // Used 299 seconds ago, which is still within the in-use time after a download, so it stays
  // although it is by far the largest.
  const auto in_use = entry("in-use", 200 * MIB, now() - 299'000, now());
  // Removing it frees a single byte, so the budget still needs another entry to go.
  const auto stale = entry("stale", 1, now() - files::FRESH_MS, now() - files::FRESH_MS);
  // Used longest ago among the fresh entries; it survives because its path is passed as the one to
  // keep.
  const auto keep = entry("keep", 40 * MIB, now() - 9'000'000, now());
  const auto future = entry("future", 10 * MIB, now() + 60'000, now());
  const auto older = entry("older", 10 * MIB, now() - 600'000, now());
  files::evict_cache(root(), keep, files::IN_USE_AFTER_DOWNLOAD_S);
  EXPECT_TRUE(fs::exists(in_use));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(fs::exists(stale));
  // 260 MiB: the least recently used candidate goes, which is enough.
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(future));

  // A lastUsedMs in the future is no use: that entry is the one candidate once more is in use.
  const auto more = entry("more", 10 * MIB, now(), now());
  files::evict_cache(root(), keep, files::IN_USE_AFTER_DOWNLOAD_S);
  EXPECT_FALSE(fs::exists(future));
  EXPECT_TRUE(fs::exists(more));
  EXPECT_TRUE(fs::exists(in_use));
  EXPECT_TRUE(fs::exists(keep));
}

TEST_F(SweepTest, ExactlyTheBudgetRemovesNothing) {
  // Twice 128 MiB is exactly the budget, which is still allowed. The single byte of the third
  // entry goes over it, and the one used longest ago, two seconds back, is removed. The shorter
  // in-use time at open doesn't protect it.
  const auto a = entry("a", 128 * MIB, now() - 2'000, now());
  const auto b = entry("b", 128 * MIB, now() - 1'000, now());
  files::evict_cache(root(), std::nullopt, files::IN_USE_AT_OPEN_S);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  const auto c = entry("c", 1, now(), now());
  files::evict_cache(root(), std::nullopt, files::IN_USE_AT_OPEN_S);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
}

// An entry without meta.json may be one that is still being written, and a part file may be a
// running download, so age decides whether they are leftovers.
TEST_F(SweepTest, UnreadableEntriesAndPartFilesGoOnlyAfterAnHour) {
  const fs::path young = root() / "acct" / "young";
  const fs::path old = root() / "acct" / "old";
  const fs::path part_young = root() / ".tmp" / "a.part";
  const fs::path part_old = root() / ".tmp" / "b.part";
  for (const auto& d : {young, old, root() / ".tmp"}) ASSERT_FALSE(file_io::create_private_dirs(d));
  write_file(part_young, "x");
  write_file(part_old, "y");
  // Times are set after the writes, which would otherwise stamp them with the system's time and
  // not the fixture's clock.
  set_mtime(young, now() - 3'600'000);  // exactly an hour is not more than an hour
  set_mtime(old, now() - 3'601'000);
  set_mtime(part_young, now() - 60'000);
  set_mtime(part_old, now() - 3'601'000);
  files::evict_cache(root(), std::nullopt, 0);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(part_young));
  EXPECT_FALSE(fs::exists(part_old));
}

TEST_F(SweepTest, OlderThanAnHour) {
  const fs::path file = dir_.path() / "f";
  write_file(file, "");
  struct Case {
    std::int64_t modified_ago_ms;
    bool older;
  };
  // The limit is strict: exactly 3600000 ms is not older. A time in the future isn't either, and
  // neither is a path that doesn't exist, as checked at the end.
  const Case cases[] = {{3'601'000, true}, {3'600'000, false}, {0, false}, {-60'000, false}};
  for (const auto& c : cases) {
    set_mtime(file, now() - c.modified_ago_ms);
    EXPECT_EQ(files::older_than_an_hour(file), c.older) << c.modified_ago_ms;
  }
  EXPECT_FALSE(files::older_than_an_hour(dir_.path() / "missing"));
}

// ---- The clean-up at engine open

class CacheAtOpenTest : public test::DraftServiceFixture {};

TEST_F(CacheAtOpenTest, FoldersOfAccountsThatAreGoneOrLockedGoAndTheSweepRuns) {
  boxes_.add({.id = "mb2", .address = "bo@x.test", .password = "pw", .display_name = "Bo", .color = ""});
  ASSERT_TRUE(auth::sign_in(engine(), "bo@x.test", "pw", false));
  // A locked account's cached files must go as well, though the account was signed in just before.
  auth::set_account_state(engine(), "mb2", auth::TargetState::Locked);

  const fs::path root = fx_->data_dir() / "files-cache";
  const fs::path outside = fx_->data_dir() / "outside";
  for (const auto& d : {root / ".tmp", root / "mb1", root / "mb2", root / "unknown" / "deep", outside}) {
    ASSERT_FALSE(file_io::create_private_dirs(d));
  }
  write_file(root / "plain-file", "stays");
  write_file(outside / "kept", "kept");
  // A link to a folder outside the cache: the clean-up must remove the link itself and not walk
  // through it and delete what it points to.
  fs::create_directory_symlink(outside, root / "link");
  const std::int64_t now = clock_.wall_ms();
  const fs::path fresh = root / "mb1" / "fresh";
  const fs::path stale = root / "mb1" / "stale";
  // The two entries differ in their download time alone, so the sweep's choice between them rests
  // on freshness.
  for (const auto& [e, fetched] : {std::pair{fresh, now}, std::pair{stale, now - files::FRESH_MS}}) {
    ASSERT_FALSE(file_io::create_private_dirs(e / "payload"));
    write_file(e / "payload" / "x", "x");
    ASSERT_TRUE(files::CacheMeta::write(e, {"x", "text/plain", 1, now, fetched}));
  }

  // The clean-up runs as part of opening the engine, so everything on disk has to be in place
  // before this.
  ASSERT_TRUE(fx_->reopen());
  // .tmp is no account's folder, yet it must not be taken for that of an unknown one.
  EXPECT_TRUE(fs::exists(root / ".tmp"));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(root / "mb2"));
  EXPECT_FALSE(fs::exists(root / "unknown"));
  EXPECT_TRUE(fs::exists(root / "plain-file"));
  // is_symlink looks at the link itself; exists would follow it to the outside folder.
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_file(outside / "kept"), "kept");
}

}  // namespace
}  // namespace kw
