// Message parts: the cache's names and files, downloads, fetching, the eviction and the parts view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_core/rpc.hpp"
#include "reading_fixture.hpp"

namespace kw::reading {
namespace {

namespace fs = std::filesystem;
namespace fake = test::fake;
using nlohmann::json;

// 64 bits wide, so that sizes built from it are computed as file sizes and not as int.
constexpr std::int64_t MIB = 1 << 20;
constexpr std::int64_t DAY_MS = 86'400'000;

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat yields mode 0 and the caller's comparison fails as well.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions, so a folder can be compared with
  // plain 0700.
  return st.st_mode & 0777;
}

// A sparse file of `bytes` bytes: its size counts, its blocks cost nothing.
void sparse_file(const fs::path& path, std::int64_t bytes) {
  // open creates the file but not the folders above it.
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  // Growing an empty file this way leaves a hole that reads as zeros, which is why tests can
  // afford files of 1 or 2 GiB.
  ASSERT_EQ(::ftruncate(fd, bytes), 0);
  ::close(fd);
}

TEST(PartCachePath, PrefixAndSafeName) {
  const fs::path dir = "/data";
  // The file name is the first eight characters of the part id, a hyphen and the cleaned name.
  // "part-invoice" gives "part-inv"; in the name "(", ")", "/" and ":" each become "_", while the
  // letter "ä" stays.
  EXPECT_EQ(part_cache_path(dir, "acc", "msg", "part-invoice", "a(b)/c:\xc3\xa4.pdf"),
            fs::path("/data/parts/acc/msg/part-inv-a_b__c_\xc3\xa4.pdf"));
  // An id shorter than eight characters is used whole.
  EXPECT_EQ(part_cache_path(dir, "acc", "msg", "p1", "x.bin"), fs::path("/data/parts/acc/msg/p1-x.bin"));
  // The prefix is eight characters but 15 bytes: seven two-byte "ä" and one "_" for the slash, so
  // an id cannot add a folder either. The name ".." may stay as it is, since with the prefix
  // before it the result is an ordinary file name.
  EXPECT_EQ(
      part_cache_path(dir, "acc", "msg", "\xc3\xa4/\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4z", ".."),
      fs::path("/data/parts/acc/msg/\xc3\xa4_\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4-.."))
      << "8 characters, not bytes";
  // Letters, digits and other number characters, spaces, dots, hyphens and underscores stay. Any
  // other character here becomes one "_", so the four-byte emoji gives one, while two bytes that
  // are not valid UTF-8 give two. The explicit length 9 keeps the NUL and the "e" after it in the
  // string.
  const std::pair<std::string, std::string> names[] = {
      {"Report 2025_v1.final-x.pdf", "Report 2025_v1.final-x.pdf"},
      {"\xd9\xa3\xe2\x85\xa0\xc2\xbd\xe6\x97\xa5", "\xd9\xa3\xe2\x85\xa0\xc2\xbd\xe6\x97\xa5"},  // Nd, Nl, No, a letter
      {std::string("a\tb\nc\\d\0e", 9), "a_b_c_d_e"},
      {"\xff\xfe.txt", "__.txt"},
      {"emoji\xf0\x9f\x98\x80", "emoji_"},
      {"", ""},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(safe_part_name(in), out) << in;
}

// "日" is three bytes and a letter: it survives the safe name, and a cut must fall between bytes.
std::string cjk(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "\xe6\x97\xa5";
  return out;
}

// A file name may have 255 bytes. The prefix "part-cjk-" takes 9, which leaves 246; ".pdf" takes 4
// of them, which leaves 242. That holds 242 "x", or 80 characters of three bytes (240), as a
// character is never split. A name without a usable extension has all 246 bytes for its text.
TEST(PartCachePath, ALongNameIsCutToTheSystemsLimitKeepingItsExtension) {
  const fs::path dir = "/data";
  const struct {
    std::string filename;
    std::string file;
  } cases[] = {
      {cjk(82) + ".pdf", "part-cjk-" + cjk(80) + ".pdf"},  // 250 bytes + 9 of prefix: 2 characters go
      {std::string(4096, 'x') + ".pdf", "part-cjk-" + std::string(242, 'x') + ".pdf"},
      {std::string("\xe6\x97") + std::string(300, 'y'), "part-cjk-__" + std::string(244, 'y')},  // cut short
      {"../../" + cjk(90), "part-cjk-.._.._" + cjk(80)},
  };
  for (const auto& c : cases) {
    const fs::path path = part_cache_path(dir, "acc", "msg", "part-cjk-1", c.filename);
    EXPECT_EQ(path.parent_path(), fs::path("/data/parts/acc/msg"));
    EXPECT_EQ(path.filename().string(), c.file);
    EXPECT_LE(path.filename().string().size(), 255u);
  }
}

// A stored and opened message with two listed parts, plus one that the service can deliver but the
// message's detail does not list. Tests tell a cache hit from a download by the number of part
// requests.
class PartsTest : public ReadingTest {
 public:
  void SetUp() override {
    ReadingTest::SetUp();
    json detail = fixture("pdf_link_check");
    // This name needs cleaning, so the stored name and the name of the cached file differ.
    detail["attachments"][1]["filename"] = "a(b)/c:\xc3\xa4.pdf";
    put(detail, "mb1", {{"part-invoice", "%PDF-invoice"}, {"part-terms", "%PDF-terms"}});
    // Added on the fake's side only after the detail is set, so opening the message stores no row
    // for this part.
    mail_->update("mb1", "msg-pdf-links", [](test::FakeMessage& m) {
      m.attachments.push_back({.id = "unlisted-part", .filename = "", .content_type = "text/plain", .content = "u"});
    });
    ASSERT_TRUE(open_message(engine(), "msg-pdf-links", false));  // stores the parts rows
    // Opening the message made requests of its own; part_requests() counts from here.
    fake_.clear_log();
  }
  fs::path dir() { return engine().data_dir() / "parts" / "mb1" / "msg-pdf-links"; }
  std::size_t part_requests() { return requests("/parts/").size(); }
};

TEST_F(PartsTest, ADownloadWritesAPrivateFileAndRecordsIt) {
  auto path = rpc::call(engine(), "download", {{"messageId", "msg-pdf-links"}, {"partId", "part-terms"}});
  ASSERT_TRUE(path) << path.error().message;
  // "part-terms" is cut to its first eight characters, "part-ter", and the name is the cleaned
  // form of the one set in SetUp.
  const fs::path file = dir() / "part-ter-a_b__c_\xc3\xa4.pdf";
  EXPECT_EQ(*path, json(file.string()));
  EXPECT_EQ(test::read_file(file), "%PDF-terms");
  EXPECT_EQ(mode_of(file), 0600u);
  // Walks up from the message's folder through the account's folder to "parts" and stops before
  // the data directory, so each folder the cache makes is checked.
  for (fs::path p = file.parent_path(); p != engine().data_dir(); p = p.parent_path())
    EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(text("SELECT cached_path FROM parts WHERE part_id = 'part-terms'"), file.string());
  EXPECT_EQ(integer("SELECT last_used FROM parts WHERE part_id = 'part-terms'"), clock_.wall_ms());
  // 1022 is the size from the message's detail; the file itself has 10 bytes. A download must not
  // overwrite what the detail said.
  EXPECT_EQ(text("SELECT content_type || ' ' || size_bytes FROM parts WHERE part_id = 'part-terms'"),
            "application/pdf 1022")
      << "a listed part keeps its row";
  EXPECT_EQ(part_requests(), 1u);
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no temporary file left";
  }

  // Again: the file is reused, nothing fetched, last_used stamped.
  clock_.advance(5000);
  auto again = download(engine(), "msg-pdf-links", "part-terms");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, file.string());
  EXPECT_EQ(part_requests(), 1u);
  // Reuse must move last_used forward, because the eviction walks the most recently used files
  // first.
  EXPECT_EQ(integer("SELECT last_used FROM parts WHERE part_id = 'part-terms'"), clock_.wall_ms());

  // The file gone: fetched and written again.
  fs::remove(file);
  ASSERT_TRUE(download(engine(), "msg-pdf-links", "part-terms"));
  EXPECT_EQ(part_requests(), 2u);
  EXPECT_EQ(test::read_file(file), "%PDF-terms");

  // The part view says it is cached.
  auto parts = message_parts_view(engine(), "msg-pdf-links", nullptr, true);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].id, "part-invoice") << "\"I\" sorts before \"a\"";
  EXPECT_FALSE((*parts)[0].cached);
  EXPECT_TRUE((*parts)[1].cached);
}

TEST_F(PartsTest, ADownloadNeverReturnsAFileItsOwnEvictionDeleted) {
  // A file walked before the new one (used later, by a clock set back since) fills the cache: the
  // new file is the one that passes the limit, and stays all the same.
  const fs::path huge = engine().data_dir() / "parts" / "mb1" / "msg-pdf-links" / "huge";
  // The huge file brings the sum to the limit less 5 bytes, and the new file's 10 bytes then bring
  // it to 5 over. Without its exemption the file just written would be deleted and the returned
  // path would lead nowhere.
  sparse_file(huge, static_cast<std::int64_t>(PART_CACHE_LIMIT_BYTES) - 5);  // the new file has 10 bytes
  // A last_used one day ahead puts this file before the new one in the walk.
  run(
      fmt::format("INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes, cached_path, "
                  "last_used) VALUES ('msg-pdf-links', 'huge', 'huge', 'x', 0, '{}', {})",
                  huge.string(), clock_.wall_ms() + DAY_MS));
  auto path = download(engine(), "msg-pdf-links", "part-terms");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_EQ(text("SELECT cached_path FROM parts WHERE part_id = 'part-terms'"), *path);
  EXPECT_TRUE(fs::exists(huge)) << "walked first, within the limit";
}

TEST_F(PartsTest, APartNoDetailListsGetsABinNameAndAPlainRow) {
  auto path = download(engine(), "msg-pdf-links", "unlisted-part");
  ASSERT_TRUE(path) << path.error().message;
  // With no row to give a name, the name is the part id with ".bin", behind the usual prefix of
  // eight characters, here "unlisted".
  EXPECT_EQ(fs::path(*path), dir() / "unlisted-unlisted-part.bin");
  // The row gets the general type and size 0, although the service calls the part text/plain and
  // sends one byte.
  EXPECT_EQ(text("SELECT filename || '|' || content_type || '|' || size_bytes FROM parts "
                 "WHERE part_id = 'unlisted-part'"),
            "unlisted-part.bin|application/octet-stream|0");
}

TEST_F(PartsTest, DownloadRefusals) {
  auto missing = download(engine(), "not-stored", "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "This message is no longer on this device.");

  // A message id that would name another folder writes nothing and asks for nothing.
  for (const char* id : {"..", "."}) {
    put(test::FakeMessage{
        .id = id, .from = "x@y.example", .attachments = {{.id = "p1", .filename = "f.txt", .content = "f"}}});
    auto refused = download(engine(), id, "p1");
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().code, "file") << id;
  }
  EXPECT_EQ(part_requests(), 0u);
  EXPECT_FALSE(fs::exists(engine().data_dir() / "parts"));

  // A part the service does not have: its error, nothing written.
  auto gone = download(engine(), "msg-pdf-links", "no-such-part");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
  // A failed download must not leave a row behind for a part that does not exist.
  EXPECT_EQ(integer("SELECT count(*) FROM parts WHERE part_id = 'no-such-part'"), 0);
}

// A part's answer is bounded by the larger of its stored size and the account's file limit (with
// the margin): an endless body ends every part request at the bound with the client's
// answer-too-large error, the download leaving no file, no temporary file and no cached path;
// within the bound a large part streams to its file.
TEST_F(PartsTest, APartBodyPastItsBoundIsDroppedAndLeavesNothing) {
  const std::string chunk(64 << 10, 'x');
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::repeated(chunk, 1 << 12, false));  // 256 MiB
  // The stored size of 1022 bytes is far below the file limit, so the limit wins: 7 MiB, an eighth
  // of it and 1 MiB more make 8.875 MiB, or 9306112 bytes.
  const std::uint64_t limit = part_answer_limit(engine(), 1022).value();
  EXPECT_EQ(limit, static_cast<std::uint64_t>(7 * MIB + 7 * MIB / 8 + MIB)) << "the default 7 MiB file limit decides";
  const std::string too_large = api::ServiceError::answer_too_large(limit).message;

  auto fetched = fetch_part(engine(), "mb1", "msg-pdf-links", "part-terms");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "unexpected_response");
  EXPECT_EQ(fetched.error().message, too_large);
  // Tested apart from fetch_part because this path writes to disk as the body arrives, so it has
  // something to clean up when the bound is passed.
  auto downloaded = download(engine(), "msg-pdf-links", "part-terms");
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().code, "unexpected_response");
  EXPECT_EQ(downloaded.error().message, too_large);
  EXPECT_TRUE(!fs::exists(dir()) || fs::is_empty(dir())) << "nothing half-written";
  EXPECT_EQ(text("SELECT cached_path FROM parts WHERE part_id = 'part-terms'"), "<null>");
  // Two requests stopped at about 8.9 MiB each make some 18 MiB. The 64 MiB leave room for data
  // already on its way and are still far below one whole body of 256 MiB.
  EXPECT_LT(fake_.repeated_bytes(), std::uint64_t{64} << 20) << "the body was not read on to its end";

  // A part whose stored size is larger than the file limit gets its own size as the bound.
  run(fmt::format("UPDATE parts SET size_bytes = {} WHERE part_id = 'part-terms'", 20 * MIB));
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::repeated(chunk, 20 * 16, false));  // 20 MiB
  auto large = download(engine(), "msg-pdf-links", "part-terms");
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_EQ(fs::file_size(*large), static_cast<std::uintmax_t>(20 * MIB));
  // And a larger file limit lets a larger part through.
  run("INSERT INTO settings (key, value) VALUES ('attachment_limits', "
      "'{\"maxBytes\":31457280,\"maxMessageBytes\":31457280,\"maxCount\":20}')");
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::repeated(chunk, 30 * 16, false));  // 30 MiB
  auto unlisted = fetch_part(engine(), "mb1", "msg-pdf-links", "unlisted-part");
  ASSERT_TRUE(unlisted) << unlisted.error().message;
  EXPECT_EQ(unlisted->bytes.size(), static_cast<std::size_t>(30 * MIB));
}

TEST_F(PartsTest, AnyNameASenderGivesIsCachedInsideTheMessagesFolderAndServedAgain) {
  const std::string names[] = {
      cjk(82) + ".pdf",                   // 250 bytes: too long with the prefix and the temporary name
      std::string(4092, 'L') + ".pdf",    // 4 KiB
      std::string("nul\0/../x.pdf", 13),  // NUL, "/" and ".."
      "..",
      "....",
      "/etc/passwd",
  };
  test::FakeMessage message{.id = "msg-names", .from = "x@y.example"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // The ids "name-0" to "name-5" are shorter than eight characters and go whole into the file
    // name, so two parts cannot share a file even if their cleaned names were the same.
    message.attachments.push_back({.id = fmt::format("name-{}", i),
                                   .filename = names[i],
                                   .content_type = "application/pdf",
                                   .content = fmt::format("%PDF-{}", i)});
  }
  put(std::move(message));
  ASSERT_TRUE(open_message(engine(), "msg-names", false));
  fake_.clear_log();
  const fs::path folder = engine().data_dir() / "parts" / "mb1" / "msg-names";

  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string part = fmt::format("name-{}", i);
    auto path = rpc::call(engine(), "download", {{"messageId", "msg-names"}, {"partId", part}});
    ASSERT_TRUE(path) << i << ": " << path.error().message;
    const fs::path file = path->get<std::string>();
    // The parent must be exactly this folder: a "/" or ".." that survived the cleaning would show
    // up here.
    EXPECT_EQ(file.parent_path(), folder) << i;
    EXPECT_LE(file.filename().string().size(), 255u) << i;
    EXPECT_TRUE(file.filename().string().starts_with(fmt::format("name-{}-", i))) << file;
    EXPECT_EQ(test::read_file(file), fmt::format("%PDF-{}", i));
    EXPECT_EQ(text(fmt::format("SELECT filename FROM parts WHERE part_id = '{}'", part)), names[i])
        << "the name the user sees stays whole";
    // Only the first two names are long enough to be cut, and the cut must leave their extension
    // in place.
    if (i < 2) {
      EXPECT_TRUE(file.string().ends_with(".pdf")) << file;
    }
  }
  EXPECT_EQ(part_requests(), std::size(names));

  // Served from the cache the second time: no request.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto again = download(engine(), "msg-names", fmt::format("name-{}", i));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(test::read_file(*again), fmt::format("%PDF-{}", i));
  }
  EXPECT_EQ(part_requests(), std::size(names));
  // Counts the folder's entries, so a leftover temporary file or a second copy from the repeated
  // downloads would make the number too large.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), std::ssize(names))
      << "one file per part, nothing else in the folder";
}

TEST_F(PartsTest, FetchingServesTheCachedFileOrTheService) {
  auto first = fetch_part(engine(), "mb1", "msg-pdf-links", "part-invoice");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "%PDF-invoice");
  // The service's type is passed on unchanged, with its capitals and its name parameter.
  EXPECT_EQ(first->content_type, "Application/PDF; name=\"Invoice-2025-031.PDF\"");
  EXPECT_EQ(text("SELECT cached_path FROM parts WHERE part_id = 'part-invoice'"), "<null>") << "writes nothing";

  ASSERT_TRUE(download(engine(), "msg-pdf-links", "part-invoice"));
  // Gives the row a type that differs from the service's, so the type of the next answer shows
  // which of the two was used.
  run("UPDATE parts SET content_type = 'application/pdf' WHERE part_id = 'part-invoice'");
  const std::size_t before = part_requests();
  auto cached = fetch_part(engine(), "mb1", "msg-pdf-links", "part-invoice");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->bytes, "%PDF-invoice");
  EXPECT_EQ(cached->content_type, "application/pdf") << "the row's type";
  EXPECT_EQ(part_requests(), before);

  // The row keeps its path to the deleted file; the fetch must then fall back to the service
  // instead of failing.
  fs::remove(text("SELECT cached_path FROM parts WHERE part_id = 'part-invoice'"));
  auto refetched = fetch_part(engine(), "mb1", "msg-pdf-links", "part-invoice");
  ASSERT_TRUE(refetched);
  EXPECT_EQ(refetched->content_type, "Application/PDF; name=\"Invoice-2025-031.PDF\"") << "the service's type";
  EXPECT_EQ(part_requests(), before + 1);
}

// ---- Eviction

class EvictionTest : public ReadingTest {
 public:
  // A cached part of `bytes` bytes, last used `age` ms ago (its message "msg-ev").
  fs::path cached(const std::string& part, std::int64_t bytes, std::int64_t age) {
    const fs::path path = engine().data_dir() / "parts" / "mb1" / "msg-ev" / part;
    sparse_file(path, bytes);
    auto db = engine().db();
    // size_bytes is 0 while the file has its full size, so these tests pass only if the eviction
    // measures the files and does not trust the rows.
    EXPECT_TRUE(
        db.run("INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes, cached_path, "
               "last_used) VALUES ('msg-ev', ?1, ?1, 'x', 0, ?2, ?3)",
               part, path.string(), clock_.wall_ms() - age));
    return path;
  }
  std::string cached_path(const std::string& part) {
    return text(fmt::format("SELECT cached_path FROM parts WHERE part_id = '{}'", part));
  }
};

TEST_F(EvictionTest, TheNewestFilesUpToOneGibibyteStay) {
  // Walked from the newest: 600 MiB, then 900 MiB, both within 1024 MiB. The third file would make
  // 1100 MiB and goes, and so does what is older.
  const auto a = cached("a600", 600 * MIB, 1);
  const auto b = cached("b300", 300 * MIB, 2);
  const auto c = cached("c200", 200 * MIB, 3);
  const auto gone = cached("d-gone", 0, 4);
  fs::remove(gone);
  ASSERT_TRUE(evict_part_cache(engine()));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(cached_path("a600"), a.string());
  EXPECT_EQ(cached_path("c200"), "<null>");
  EXPECT_EQ(cached_path("d-gone"), "<null>") << "past the limit: cleared though already gone";
}

// Within the limit the eviction leaves a row alone even if its file is missing. That does no harm,
// since download and fetch_part check for the file and get it again.
TEST_F(EvictionTest, AGoneFileWithinTheLimitKeepsItsPath) {
  const auto gone = cached("gone", 0, 1);
  fs::remove(gone);
  cached("small", MIB, 2);
  ASSERT_TRUE(evict_part_cache(engine()));
  EXPECT_EQ(cached_path("gone"), gone.string());
}

TEST_F(EvictionTest, TheFileJustDownloadedStaysWhateverItsSize) {
  const auto big = cached("big", std::int64_t{2} << 30, 0);
  const auto older = cached("older", MIB, 10);
  const PartKey keep{"msg-ev", "big"};
  // The 2 GiB file is spared but still counts, so it uses up the whole limit and the older file of
  // 1 MiB goes.
  ASSERT_TRUE(evict_part_cache(engine(), &keep));
  EXPECT_TRUE(fs::exists(big));
  EXPECT_EQ(cached_path("big"), big.string());
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(cached_path("older"), "<null>");

  // Without the exemption the walk deletes the file that passes the limit itself.
  ASSERT_TRUE(evict_part_cache(engine()));
  EXPECT_FALSE(fs::exists(big));
}

TEST_F(EvictionTest, AFileThatCannotBeDeletedKeepsItsPath) {
  // 1100 MiB pass the limit at once, so this file goes and the walk wants to delete the next one
  // too.
  cached("a", 1100 * MIB, 1);
  // A folder that is not empty cannot be removed as a file.
  const fs::path stuck = engine().data_dir() / "parts" / "mb1" / "msg-ev" / "stuck";
  cached("stuck", 0, 2);
  fs::remove(stuck);
  fs::create_directories(stuck / "inside");
  // One file that cannot be deleted must not make the eviction fail. Its path stays in the row, as
  // clearing it would lose track of what is still on disk.
  ASSERT_TRUE(evict_part_cache(engine()));
  EXPECT_EQ(cached_path("a"), "<null>");
  EXPECT_EQ(cached_path("stuck"), stuck.string()) << "kept, tried again next time";
}

TEST_F(EvictionTest, OldBodiesGoUnlessStarredOrMarkedStale) {
  // 91 and 89 days lie on either side of the age limit for bodies. An age of -1 stands for
  // fetched_at 0, the mark for a stale body, which must not be taken for a very old one.
  struct Case {
    const char* id;
    std::int64_t age_days;
    bool starred;
    bool stays;
  } cases[] = {
      {"old", 91, false, false}, {"recent", 89, false, true}, {"starred", 91, true, true}, {"stale", -1, false, true}};
  for (const auto& c : cases) {
    put(test::FakeMessage{.id = c.id, .from = "x@y.example", .starred = c.starred});
    const std::int64_t fetched = c.age_days < 0 ? 0 : clock_.wall_ms() - c.age_days * DAY_MS;
    // fmt turns the doubled braces into a plain "{}", an empty JSON object.
    run(fmt::format("INSERT INTO bodies (message_id, detail_json, fetched_at) VALUES ('{}', '{{}}', {})", c.id,
                    fetched));
  }
  // The same call that trims the cached files also removes old bodies.
  ASSERT_TRUE(evict_part_cache(engine()));
  for (const auto& c : cases) {
    EXPECT_EQ(integer(fmt::format("SELECT count(*) FROM bodies WHERE message_id = '{}'", c.id)), c.stays ? 1 : 0)
        << c.id;
  }
}

// An id with no parts rows gives an empty list and no error, unlike download, which answers
// not_found for a message that is not stored.
TEST_F(ReadingTest, APartsViewOfAMessageWithoutPartsIsEmpty) {
  auto parts = message_parts_view(engine(), "nothing", nullptr, true);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
}

}  // namespace
}  // namespace kw::reading
