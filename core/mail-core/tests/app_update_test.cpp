/*
 * Tests how an app update is looked up in the feed, offered, downloaded, verified and cleaned up,
 * with a fake TLS service in place of the real one. The fixture points the engine's feed address
 * and trust store at that fake before a test makes its first call. Tests then arrange a feed and,
 * where needed, a package, and go through rpc as a page would. They judge the answer or error, the
 * files left in the updates folder, the requests counted by the fake and the log lines.
 */
#include "app_update/app_update.hpp"

#include <sys/stat.h>

#include <array>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app_update/app_update_internal.hpp"
#include "captured_log.hpp"
#include "engine_fixture.hpp"
#include "fake_service.hpp"
#include "fake_tls.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/rpc.hpp"
#include "test_support.hpp"

namespace kw::app_update {
namespace {

namespace fake = test::fake;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Has typographic apostrophes, since the message is compared character by character.
constexpr std::string_view MISMATCH =
    "The download didn\u2019t match Kestrelwing\u2019s checksum, so it was deleted. Nothing was installed.";

// Works out the checksum with OpenSSL directly, so the feeds of the tests carry a value that does
// not come from the code under test. Only the bytes actually written by the digest are turned into
// hex.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return rt::hex(std::span<const std::uint8_t>(digest.data(), length));
}

// Permission bits only, without the file type. A path that cannot be read gives 0, which fails a
// comparison with 0600 or 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// 1000 bytes, matching the size that android() announces by default. Changing one without the
// other would turn good downloads into mismatches.
const std::string PACKAGE(1000, 'p');

// The fake serves the feeds under /m and the packages under /pkg, over TLS with a test CA the
// fixture engine trusts.
class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    State& s = state(fx_.engine());
    s.mobile_base = fake_.url("/m");
    s.trust_store = ca_.ca_file();
  }

  Engine& engine() { return fx_.engine(); }
  fs::path folder() const { return fx_.data_dir() / "updates"; }

  // A release that is valid unless a test changes one part of it. Without a checksum argument it
  // carries the right one for PACKAGE, and an empty size leaves the key out of the feed.
  Json android(std::string version = "2.0.0", std::uint64_t build = 42, std::optional<std::string> sha = std::nullopt,
               std::optional<std::uint64_t> size = 1000) {
    Json r = {{"version", std::move(version)},
              {"build", build},
              {"url", fake_.url("/pkg/app.apk")},
              {"sha256", sha.value_or(sha256_hex(PACKAGE))}};
    if (size) r["size"] = *size;
    return r;
  }
  void feed(const Json& body, std::string_view channel = "stable") {
    fake_.on("GET", "/m/" + std::string(channel) + "/latest.json", fake::json(body));
  }
  void package(std::string bytes = PACKAGE) {
    fake_.on("GET", "/pkg/app.apk", fake::status(200, std::move(bytes), "application/octet-stream"));
  }
  // The arguments as a page's payload arrives: parsed from text (positive numbers unsigned).
  Result<Json> call(std::string_view method, const Json& args) {
    return rpc::call(engine(), method, Json::parse(args.dump()));
  }
  // Tells a file that was reused from one that was fetched again, which the returned path alone
  // cannot show.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == "/pkg/app.apk";
    return n;
  }

  // The order of these members matters. The fake is built from the certificate authority, and on
  // destruction the engine goes first, while the service it talks to still exists.
  test::TestCa ca_;
  test::FakeService fake_{ca_};
  test::EngineFixture fx_;
};

// The feed's edge cases, each as the call that shows it and the answer it gets.
TEST_F(AppUpdateTest, FeedCasesAsTheyReachTheCaller) {
  // One row is one call. An empty code means that the call must succeed with the given result,
  // where null stands for no update; otherwise the code and the message must both match.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string method;
    Json args;
    Json result;       // when it succeeds
    std::string code;  // when it fails
    std::string message;
  };
  const std::string tls = fake_.url("");
  // `hops` https redirects in a row (each to the next), then the feed.
  auto redirects = [&](int hops, int status) {
    // With 5 hops, latest.json leads to hop1 and so on to hop5, which serves the feed after five
    // redirects. With 6, hop5 redirects once more. That redirect is not followed, so its 307
    // becomes the answer.
    for (int i = 0; i < hops; ++i) {
      const std::string from = i == 0 ? "/m/stable/latest.json" : "/m/hop" + std::to_string(i);
      fake_.on("GET", from, fake::status(status).header("Location", tls + "/m/hop" + std::to_string(i + 1)));
    }
    fake_.on("GET", "/m/hop" + std::to_string(hops), fake::json({{"android", android()}}));
  };
  // The answer for an Android release has a null url, because the package is installed through the
  // download call and not opened by the page.
  const Json offered = {{"build", 42},  {"how", "install"}, {"notes", nullptr},
                        {"size", 1000}, {"url", nullptr},   {"version", "2.0.0"}};
  // The cases run in order against one fake, and each sets the routes it needs. Build 41 is
  // offered the feed's 42, while a caller that already has 42 gets null.
  const std::vector<Case> cases = {
      {"404 is a feed without releases",
       [&] { fake_.on("GET", "/m/stable/latest.json", fake::status(404)); },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "",
       ""},
      {"404 leaves nothing to download",
       [&] { fake_.on("GET", "/m/stable/latest.json", fake::status(404)); },
       "downloadAppUpdate",
       {{"build", 1}},
       nullptr,
       "update_none",
       "There is no newer version to install."},
      {"another status",
       [&] { fake_.on("GET", "/m/stable/latest.json", fake::status(503)); },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "update_unreachable",
       "The update feed answered 503."},
      {"a redirect to http is the answer",
       [&] {
         // The message names 302, which shows that the redirect was taken as the final answer. An
         // attempt to follow it to plain http would have failed in another way.
         fake_.on("GET", "/m/stable/latest.json",
                  fake::status(302).header("Location", "http://127.0.0.1:9/m/stable/latest.json"));
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "update_unreachable",
       "The update feed answered 302."},
      {"a redirect to https is followed",
       [&] {
         fake_.on("GET", "/m/stable/latest.json", fake::status(302).header("Location", tls + "/m/moved.json"));
         fake_.on("GET", "/m/moved.json", fake::json({{"android", android()}}));
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 41}},
       offered,
       "",
       ""},
      {"a relative redirect is not followed",
       [&] { fake_.on("GET", "/m/stable/latest.json", fake::status(301).header("Location", "/m/moved.json")); },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "update_unreachable",
       "The update feed answered 301."},
      {"five redirects are followed",
       [&] { redirects(5, 302); },
       "appUpdate",
       {{"platform", "android"}, {"build", 41}},
       offered,
       "",
       ""},
      {"five addresses before a redirect: the sixth is not visited",
       [&] { redirects(6, 307); },
       "appUpdate",
       {{"platform", "android"}, {"build", 41}},
       nullptr,
       "update_unreachable",
       "The update feed answered 307."},
      {"the same build is not offered",
       [&] {
         feed({{"android", android("2.0.0", 42)}});
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 42}},
       nullptr,
       "",
       ""},
      {"platform names are exact",
       [&] {
         feed({{"android", android()}});
       },
       "appUpdate",
       {{"platform", "Android"}, {"build", 1}},
       nullptr,
       "",
       ""},
      {"63 digits of sha256",
       [&] {
         // A release with an unusable value is treated as no release, not as an error. This
         // differs from a release that lacks a required key, which makes the whole feed
         // unreadable.
         feed({{"android", android("2.0.0", 42, std::string(63, 'a'))}});
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "",
       ""},
      {"a sha256 digit that is not hexadecimal",
       [&] {
         // The right length this time, with a single wrong digit at the end, so the length check
         // alone would let it through.
         feed({{"android", android("2.0.0", 42, std::string(63, 'a') + "g")}});
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "",
       ""},
      {"an http package url",
       [&] {
         Json r = android();
         // The package address must be https as well, even when the feed itself arrived over TLS.
         r["url"] = "http://127.0.0.1:9/a.apk";
         feed({{"android", r}});
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "",
       ""},
      {"a blank version",
       [&] {
         feed({{"android", android(" \t ")}});
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 1}},
       nullptr,
       "",
       ""},
      {"ios without sha256, blank notes, no size",
       [&] {
         // An iOS release needs no checksum, since nothing is downloaded here: the answer says
         // "store" and passes the url on. Blank notes and a missing size both become null.
         feed({{"ios", {{"version", "2.1"}, {"build", 7}, {"url", "https://apps.example/kw"}, {"notes", "  "}}}});
       },
       "appUpdate",
       {{"platform", "ios"}, {"build", 6}},
       {{"build", 7},
        {"how", "store"},
        {"notes", nullptr},
        {"size", nullptr},
        {"url", "https://apps.example/kw"},
        {"version", "2.1"}},
       "",
       ""},
      {"android with notes, the beta channel",
       [&] {
         Json r = android("3.0.0-beta.1", 50);
         r["notes"] = "Faster sync";
         // Served under the beta path only. The unknown key beside the release is ignored.
         feed({{"android", r}, {"extra", 1}}, "beta");
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 42}, {"channel", "beta"}},
       {{"build", 50},
        {"how", "install"},
        {"notes", "Faster sync"},
        {"size", 1000},
        {"url", nullptr},
        {"version", "3.0.0-beta.1"}},
       "",
       ""},
      {"\"Beta\" reads the stable feed",
       [&] {
         // The channel name is matched exactly, so "Beta" falls back to stable. The beta feed of
         // the case before offers build 50, so reading it by mistake would show.
         feed({{"android", android()}}, "stable");
       },
       "appUpdate",
       {{"platform", "android"}, {"build", 41}, {"channel", "Beta"}},
       offered,
       "",
       ""},
      {"a key given twice",
       [&] {
         // Written as raw text, because a Json object cannot hold the same key twice. Such a feed
         // is refused whole instead of letting one of the two values win.
         fake_.on("GET", "/m/stable/latest.json",
                  fake::status(200, R"({"ios":{"version":"1","build":2,"url":"https://a.example/"},"ios":{}})",
                               "application/json"));
       },
       "appUpdate",
       {{"platform", "ios"}, {"build", 1}},
       nullptr,
       "update_feed",
       "The update feed could not be read."},
      {"a release key given twice",
       [&] {
         // The same rule one level down, inside a release, where the two builds would otherwise
         // leave it open which one counts.
         fake_.on("GET", "/m/stable/latest.json",
                  fake::status(200, R"({"ios":{"version":"1","build":2,"build":3,"url":"https://a.example/"}})",
                               "application/json"));
       },
       "appUpdate",
       {{"platform", "ios"}, {"build", 1}},
       nullptr,
       "update_feed",
       "The update feed could not be read."},
      {"not JSON",
       [&] { fake_.on("GET", "/m/stable/latest.json", fake::status(200, "<html>", "text/html")); },
       "appUpdate",
       {{"platform", "ios"}, {"build", 1}},
       nullptr,
       "update_feed",
       "The update feed could not be read."},
      {"a release without its url",
       [&] {
         // The key is missing altogether, so the feed counts as unreadable. Compare the http url
         // above, which is merely not offered.
         feed({{"ios", {{"version", "1"}, {"build", 2}}}});
       },
       "appUpdate",
       {{"platform", "ios"}, {"build", 1}},
       nullptr,
       "update_feed",
       "The update feed could not be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the call, since the feed is fetched during it.
    c.arrange();
    auto r = call(c.method, c.args);
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().code << ": " << r.error().message;
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(AppUpdateTest, AnHttpBaseIsRefusedBeforeAnyRequest) {
  // Uses the fake's own port, so that a request sent in spite of the scheme would at least reach a
  // listening service.
  state(engine()).mobile_base = "http://127.0.0.1:" + std::to_string(fake_.port()) + "/m";
  auto r = call("appUpdate", {{"platform", "android"}, {"build", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "update_feed");
  EXPECT_EQ(r.error().message, "The update feed must be https.");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AppUpdateTest, AnUntrustedCertificateIsUnreachable) {
  // A second authority that did not sign the fake's certificate. Trusting only this one makes the
  // TLS handshake fail before any feed is read.
  test::TestCa other;
  state(engine()).trust_store = other.ca_file();
  feed({{"android", android()}});
  auto r = call("appUpdate", {{"platform", "android"}, {"build", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "update_unreachable");
  EXPECT_EQ(r.error().kind, ErrorKind::Network);
}

TEST_F(AppUpdateTest, FeedBodiesAreReadUpTo65536Bytes) {
  const std::string base = R"({"ios":{"version":"1.0","build":2,"url":"https://a.example/"}})";
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    // Trailing spaces keep the JSON valid, so the two bodies differ in length alone: 65536 bytes
    // are still read, and one more is refused for its size.
    std::string body = base + std::string(size - base.size(), ' ');
    fake_.on("GET", "/m/stable/latest.json", fake::status(200, body, "application/json"));
    auto r = call("appUpdate", {{"platform", "ios"}, {"build", 1}});
    if (size == 65536) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ((*r)["version"], "1.0");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "update_feed");
      EXPECT_EQ(r.error().message, "The update feed is too large.");
    }
  }
}

// A missing platform or build, a negative or fractional build and a channel that is not text are
// each refused before anything is requested.
TEST_F(AppUpdateTest, ArmsRefuseBadArguments) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"appUpdate", {{"build", 1}}},
      {"appUpdate", {{"platform", "android"}, {"build", -1}}},
      {"appUpdate", {{"platform", "android"}, {"build", 1.5}}},
      {"appUpdate", {{"platform", "android"}}},
      {"downloadAppUpdate", {{"build", -3}}},
      {"downloadAppUpdate", {{"build", 2.5}}},
      {"downloadAppUpdate", {{"build", 1}, {"channel", 5}}},
  };
  for (const auto& [method, args] : cases) {
    SCOPED_TRACE(method + " " + args.dump());
    auto r = call(method, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_argument");
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AppUpdateTest, DownloadIsVerifiedPrivateAndReusedWithItsLogLines) {
  // Has to exist before the calls, as it holds the lines whose number is checked at the end.
  test::CapturedLog log;
  feed({{"android", android("1.2 beta/7", 42)}});
  package();
  auto first = call("downloadAppUpdate", {{"build", 41}});
  ASSERT_TRUE(first) << first.error().message;
  // The space and the slash of the version are dropped from the file name, and the build number
  // follows it: "1.2 beta/7" and 42 give "1.2beta7-42".
  const fs::path path = folder() / "Kestrelwing-Mail-1.2beta7-42.apk";
  EXPECT_EQ(*first, Json({{"path", path.string()}}));
  EXPECT_EQ(test::read_file(path), PACKAGE);
  // Folder and package are accessible to the owner alone, so other local users can neither read
  // nor replace the file between its check and its installation.
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(package_requests(), 1u);

  auto second = call("downloadAppUpdate", {{"build", 41}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(package_requests(), 1u);  // the verified file is returned as it is
  std::size_t lines = 0;
  for (const auto& line : log.lines()) {
    lines += line.find(
                 "INFO  mail_core::app_update: app update downloaded and verified version=\"1.2 beta/7\" "
                 "build=42") != std::string::npos;
  }
  // Two lines for one request: a file found again is checked again and logged in the same words as
  // a fresh download.
  EXPECT_EQ(lines, 2u) << ::testing::PrintToString(log.lines());
}

// Wrong size and wrong checksum are tested apart. In each case the call must fail and the folder
// must end up empty.
TEST_F(AppUpdateTest, DownloadsThatDoNotMatchLeaveNothing) {
  struct Case {
    std::string name;
    std::string delivered;
    std::optional<std::uint64_t> size;
    std::string sha;
    std::string code;
    std::string message;
    bool warn;
  };
  const std::string p999(999, 'p');
  // The 1001 bytes break off for size, with no checksum warning. The 999 bytes carry a checksum
  // that fits them, yet still fail because 1000 were announced. Without an announced size the
  // checksum decides alone.
  const std::vector<Case> cases = {
      {"1001 bytes of 1000 announced", std::string(1001, 'p'), 1000, sha256_hex(PACKAGE), "update_corrupt",
       "The download is larger than announced.", false},
      {"999 bytes that match the checksum", p999, 1000, sha256_hex(p999), "update_corrupt", std::string(MISMATCH),
       true},
      {"another checksum", PACKAGE, 1000, sha256_hex("other"), "update_corrupt", std::string(MISMATCH), true},
      {"no size, another checksum", PACKAGE, std::nullopt, sha256_hex("other"), "update_corrupt", std::string(MISMATCH),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case, so a warning from an earlier one cannot satisfy or spoil the check
    // below.
    test::CapturedLog log;
    feed({{"android", android("2.0.0", 42, c.sha, c.size)}});
    package(c.delivered);
    auto r = call("downloadAppUpdate", {{"build", 41}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(log.contains("WARN  mail_core::app_update: app update refused: the download did not match the feed's "
                           "checksum"),
              c.warn);
    EXPECT_TRUE(fs::is_empty(folder())) << c.name;  // no package, no ".part"
  }
  // A package that is not there is a failure to reach it, not a corrupt download, and it leaves no
  // file behind either.
  fake_.on("GET", "/pkg/app.apk", fake::status(404));
  feed({{"android", android()}});
  auto missing = call("downloadAppUpdate", {{"build", 41}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "update_unreachable");
  EXPECT_EQ(missing.error().message, "The download answered 404.");
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(AppUpdateTest, PruneKeepsOnlyHigherBuilds) {
  fs::create_directories(folder());
  // The caller has build 41, so the packages for 41 and 40 are of no more use and 42 stays.
  // Leftover ".part" files go whatever their name. "x-y" has no build number to compare, so it is
  // kept, as is a file of another kind.
  for (const char* name : {"Kestrelwing-Mail-2.0-41.apk", "Kestrelwing-Mail-2.1-42.apk", "Kestrelwing-Mail-x-y.apk",
                           "Kestrelwing-Mail-2.0-40.apk.part", "stray.part", "notes.txt"}) {
    test::write_file(folder() / name, "x");
  }
  // The feed has no release at all, which shows that the clean-up does not depend on finding an
  // update.
  fake_.on("GET", "/m/stable/latest.json", fake::status(404));
  auto r = call("appUpdate", {{"platform", "android"}, {"build", 41}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Kestrelwing-Mail-2.1-42.apk", "Kestrelwing-Mail-x-y.apk", "notes.txt"}));
}

// An `appUpdate` while a download streams spares its ".part"; the download then completes, and
// a second download of the same package, which waited for the first, finds it verified.
TEST_F(AppUpdateTest, APruneDuringADownloadSparesItsPart) {
  // Half of PACKAGE. The second half is sent later, so the download can be held open in the middle
  // for as long as the test needs.
  const std::string half(500, 'p');
  auto stream = std::make_shared<test::FakeStream>();
  test::FakeAnswer held = fake::chunked({half});
  held.stream = stream;
  fake_.on("GET", "/pkg/app.apk", held);
  feed({{"android", android()}});

  // Each is written by one thread and read only after that thread was joined, so no lock is
  // needed.
  Result<Json> downloaded, again;
  std::thread download([&] { downloaded = call("downloadAppUpdate", {{"build", 41}}); });
  const fs::path part = folder() / "Kestrelwing-Mail-2.0.0-42.apk.part";
  // Waits until the first half is on disk. Only then is it certain that the clean-up below meets
  // an unfinished download.
  EXPECT_TRUE(test::eventually([&] { return fs::exists(part) && fs::file_size(part) == half.size(); }));
  EXPECT_EQ(mode_of(part), 0600u);
  std::thread second([&] { again = call("downloadAppUpdate", {{"build", 41}}); });

  auto offer = call("appUpdate", {{"platform", "android"}, {"build", 41}});
  ASSERT_TRUE(offer);
  EXPECT_TRUE(fs::exists(part));

  // Brings the file to its 1000 bytes. Closing the stream ends the answer and lets the first
  // download verify it.
  stream->write(half);
  stream->close();
  download.join();
  second.join();
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(test::read_file((*downloaded)["path"].get<std::string>()), PACKAGE);
  EXPECT_FALSE(fs::exists(part));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *downloaded);
  // A single request served both calls: the second one waited and then took over the verified
  // file.
  EXPECT_EQ(package_requests(), 1u);
}

// Dots stay while slashes and spaces go, so "../../etc" becomes "....etc" and cannot lead out of
// the folder. The version part is cut at 32 characters: of 40 times "a" and a "b", 32 remain.
TEST(AppUpdateNames, FileNamesKeepSafeCharactersOnly) {
  EXPECT_EQ(apk_file_name("1.2 beta/7", 42), "Kestrelwing-Mail-1.2beta7-42.apk");
  EXPECT_EQ(apk_file_name("../../etc", 1), "Kestrelwing-Mail-....etc-1.apk");
  EXPECT_EQ(apk_file_name(std::string(40, 'a') + "b", 3), "Kestrelwing-Mail-" + std::string(32, 'a') + "-3.apk");
}

}  // namespace
}  // namespace kw::app_update
