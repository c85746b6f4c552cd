/*
 * Runs the updater against a fake TLS service that serves a manifest and a package, signed for
 * real with the minisign tool, so minisign must be on PATH. Each state change reaches the fixture
 * as an event, and the tests compare the sequence of events with the one they expect. A test first
 * arranges what the service answers, then runs a check, then reads events, logged requests and
 * standard error. Install tests pass a recording seam so that nothing is restarted, and manual
 * clocks stand in for hours of waiting.
 */
#include "updates/updates.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "fake_tls.hpp"
#include "kw_base/base64.hpp"
#include "kw_base/time.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kw::updates {
namespace {

namespace fake = test::fake;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view NO_SIGNED_VERSION =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// Runs a program found on PATH with its output discarded; its exit status.
int run_tool(const std::vector<std::string>& argv) {
  // The pointers lead into the strings of `argv`, which therefore must stay alive and unchanged
  // until the spawn. The spawn call wants non-const pointers and a null at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno. No child was made here, so
  // there is nothing to wait for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal also gives -1, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The permission bits alone, without the file type. A path that cannot be read gives 0, which
// cannot pass for an expected mode such as 0755.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A password-less minisign key pair made with the real tool.
struct SigningKey {
  // Lies in the temporary folder of `Keys`, so it is usable only as long as that object lives.
  fs::path secret;
  std::string pubkey_b64;  // as the configuration holds it
};

// Holds two key pairs: the fixture configures the public half of `release`, and `other` makes
// signatures that are well formed but come from the wrong key. Members are initialised in
// declaration order and `make` uses `dir_`, so the folder must stay declared before the keys.
class Keys {
 public:
  Keys() : release(make("release")), other(make("other")) {}

 private:
  test::TempDir dir_;  // first: the keys below are made in it
  // Numbers the signed files, package-1, package-2 and so on, so that no signature is written over
  // an earlier one.
  int n_ = 0;

 public:
  SigningKey release;
  SigningKey other;

  // base64 of the signature file's text for `bytes` with `trusted_comment`.
  std::string sign(const SigningKey& key, std::string_view bytes, const std::string& trusted_comment) {
    const fs::path file = dir_ / ("package-" + std::to_string(++n_));
    test::write_file(file, std::string(bytes));
    const fs::path sig = file.string() + ".minisig";
    // `-t` sets the trusted comment, which minisign covers with a signature of its own. That is
    // what lets a version written there be relied on as much as the package bytes.
    EXPECT_EQ(run_tool({"minisign", "-S", "-s", key.secret.string(), "-m", file.string(), "-x", sig.string(), "-t",
                        trusted_comment}),
              0);
    return base64::encode(test::read_file(sig));
  }

 private:
  SigningKey make(const std::string& name) {
    const fs::path pub = dir_ / (name + ".pub");
    const fs::path sec = dir_ / (name + ".key");
    // `-W` makes a key without a password; otherwise minisign would stop and ask for one, here and
    // at every signing.
    EXPECT_EQ(run_tool({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}), 0);
    return {sec, base64::encode(test::read_file(pub))};
  }
};

// Generated on first use and then shared by all tests, since each pair costs a run of the tool.
// The object is never destroyed, so references to its keys hold until the process ends.
Keys& keys() {
  static Keys* k = new Keys();
  return *k;
}

// A short form of one event for the tables: the state's name, then its telling field.
std::string summary(const OJson& status) {
  const OJson& s = status["state"];
  const std::string name = s["state"];
  if (name == "downloading") {
    const auto received = s["received"].get<std::uint64_t>();
    // Whole steps only, because chunk sizes vary from run to run: with a step of 512 KiB,
    // 1,100,000 received bytes become "2x512K". Zero is kept apart, as it marks the start of a
    // download.
    return received == 0 ? "downloading 0" : "downloading " + std::to_string(received / PROGRESS_STEP) + "x512K";
  }
  if (name == "ready" || name == "refused") return name + " " + s["version"].get<std::string>();
  if (name == "failed") return "failed: " + s["message"].get<std::string>();
  return name;
}

class UpdatesTest : public ::testing::Test {
 protected:
  // The old file and its mode are the baseline for the install tests: a failed install must leave
  // the text, a successful one must replace the text and keep 0755.
  void SetUp() override { test::write_file(appimage(), "old version"), fs::permissions(appimage(), fs::perms(0755)); }

  fs::path appimage() const { return dir_ / "apps" / "Kestrelwing-Mail.AppImage"; }

  // An updater that believes it is version 0.1.30, so offers above that are new and the rest are
  // not. Its callback holds `this`, so the updater must be gone before the fixture is.
  std::unique_ptr<Updates> make(shell::InstallInfo install = {"appimage", shell::UpdateMode::InApp},
                                std::string pubkey = keys().release.pubkey_b64) {
    UpdaterConfig c;
    c.current_version = "0.1.30";
    c.downloads_base = fake_.url("/dl");
    c.pubkey = std::move(pubkey);
    // The fake service's certificate comes from the test's own authority, so the updater has to be
    // told to accept that one.
    c.trust_store = ca_.ca_file();
    c.arch = "x86_64";
    c.data_dir = dir_ / "data";
    c.executable = "/usr/bin/kestrelwing-mail";
    c.appimage = appimage();
    c.arguments = {"--hidden", "mailto:ann@example.com"};
    return std::make_unique<Updates>(std::move(install), std::move(c),
                                     [this](std::string_view name, const OJson& payload) {
                                       // Runs on whichever thread does the check, which in some
                                       // tests is not the test's own thread; hence the lock.
                                       std::lock_guard lock(mu_);
                                       EXPECT_EQ(name, "update-state");
                                       events_.push_back(payload);
                                     });
  }

  // Returns a copy made under the lock, so a test can walk through it while another thread is
  // still adding events.
  std::vector<OJson> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(summary(e));
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // The stable manifest offers `version` for every kind, signed over `package` with `comment`.
  void offer(const std::string& version, const std::string& package, std::optional<std::string> comment = {},
             const SigningKey* key = nullptr, std::optional<std::string> served = {}) {
    // Without a comment of its own, offering 0.2.0 signs "timestamp:1700000000", a tab and
    // "version:0.2.0". The signature covers `package` even when `served` sends other bytes, which
    // is how a damaged download is staged.
    const std::string sig =
        keys().sign(key ? *key : keys().release, package, comment.value_or("timestamp:1700000000\tversion:" + version));
    OJson platforms = OJson::object();
    // All three kinds share one address and one signature, so a single offer suits whatever
    // install kind the updater was made with.
    for (const char* kind : {"appimage", "deb", "rpm"}) {
      platforms[std::string("linux-x86_64-") + kind] = {{"url", fake_.url("/pkg/" + version)}, {"signature", sig}};
    }
    // Tests call this again, or set the same path themselves, to change the answer between checks;
    // they count on the latest answer being the one served.
    fake_.on("GET", "/dl/stable/latest.json",
             fake::status(
                 200, OJson{{"version", version}, {"notes", "Notes of " + version}, {"platforms", platforms}}.dump(),
                 "application/json"));
    fake_.on("GET", "/pkg/" + version, fake::status(200, served.value_or(package), "application/octet-stream"));
  }
  std::size_t requests_for(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == path;
    return n;
  }
  // Checks the stable channel on the calling thread and returns the state it ended in, so events
  // can be read right afterwards.
  UpdateState check(Updates& u) { return check_and_download(u, feed_url(u, false)); }

  test::TempDir dir_;
  test::TestCa ca_;
  // Takes `ca_` when constructed, so it has to stay declared after it.
  test::FakeService fake_{ca_};
  // Guards `events_`.
  std::mutex mu_;
  std::vector<OJson> events_;
};

TEST(UpdatesPure, StatesAreWrittenInTheirKeyOrder) {
  const std::vector<std::pair<UpdateState, std::string>> cases = {
      {Idle{}, R"({"state":"idle"})"},
      {Checking{}, R"({"state":"checking"})"},
      {UpToDate{1700000000123}, R"({"state":"upToDate","checkedAt":1700000000123})"},
      {Downloading{"0.2.0", 524288, 1572864},
       R"({"state":"downloading","version":"0.2.0","received":524288,"total":1572864})"},
      {Downloading{"0.2.0", 0, std::nullopt}, R"({"state":"downloading","version":"0.2.0","received":0,"total":null})"},
      {Ready{"0.2.0", std::nullopt}, R"({"state":"ready","version":"0.2.0","notes":null})"},
      {Refused{"0.2.0"}, R"({"state":"refused","version":"0.2.0"})"},
      {Failed{"no"}, R"({"state":"failed","message":"no"})"},
  };
  // Comparing the dumped text, not parsed values, makes key order count. It also shows that a
  // missing `total` or `notes` is written as null and not left out.
  for (const auto& [state, text] : cases) EXPECT_EQ(state_json(state).dump(), text);
}

TEST(UpdatesPure, ChannelAndVersionRules) {
  using Settings = Result<std::map<std::string, std::string>>;
  // Only the exact lower-case "beta" selects the beta channel. Another spelling, a missing setting
  // and settings that cannot be read all fall back to stable.
  EXPECT_TRUE(beta_channel_selected(Settings(std::map<std::string, std::string>{{"update_channel", "beta"}})));
  EXPECT_FALSE(beta_channel_selected(Settings(std::map<std::string, std::string>{{"update_channel", "Beta"}})));
  EXPECT_FALSE(beta_channel_selected(Settings(std::map<std::string, std::string>{{"update_channel", "stable"}})));
  EXPECT_FALSE(beta_channel_selected(Settings(std::map<std::string, std::string>{})));
  EXPECT_FALSE(beta_channel_selected(Settings(std::unexpected(ApiError::storage("gone")))));

  // The third field is the sign of the first version against the second, and nullopt means that
  // one of them is malformed. Numbers compare as numbers, so 0.1.4 is below 0.1.30 and beta.2
  // below beta.11, where comparing text would say the opposite.
  const std::vector<std::tuple<std::string, std::string, std::optional<int>>> versions = {
      {"0.1.30", "0.1.30", 0},
      {"0.1.31", "0.1.30", 1},
      {"0.1.4", "0.1.30", -1},
      {"1.0.0-beta.2", "1.0.0", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-alpha", "1.0.0-1", 1},
      {"1.0.0+build.7", "1.0.0", 0},
      {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
      {"1.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
      {"v1.0.0", "1.0.0", std::nullopt},
  };
  for (const auto& [a, b, order] : versions) EXPECT_EQ(compare_versions(a, b), order) << a << " vs " << b;
}

TEST(UpdatesPure, TheDeployedConfigurationIsTheBuildsOwn) {
  shell::InstallFacts facts;
  facts.executable = "/opt/kw/kestrelwing-mail";
  facts.appimage = "/home/ann/Apps/Kestrelwing.AppImage";
  const UpdaterConfig c = deployed_config("0.1.30", "/data", facts, {"--hidden"});
  EXPECT_EQ(c.downloads_base, "https://downloads.kestrelwing.com/downloads/mail");
  EXPECT_EQ(c.pubkey, "");  // a development build: every offered update is refused
  EXPECT_TRUE(c.trust_store.empty());
  EXPECT_EQ(c.appimage, fs::path("/home/ann/Apps/Kestrelwing.AppImage"));
  EXPECT_EQ(platform_key(c.arch, "deb"), "linux-x86_64-deb");
  // A null event callback will do here, because the test only asks for addresses and the status
  // and never starts a check.
  Updates u({"appimage", shell::UpdateMode::InApp}, c, nullptr);
  EXPECT_EQ(feed_url(u, false), "https://downloads.kestrelwing.com/downloads/mail/stable/latest.json");
  EXPECT_EQ(feed_url(u, true), "https://downloads.kestrelwing.com/downloads/mail/beta/latest.json");
  EXPECT_EQ(status(u).dump(),
            R"({"support":{"mode":"inApp","install":"appimage"},"currentVersion":"0.1.30","state":{"state":"idle"}})");
}

// The checks' edge cases as the events each emits.
TEST_F(UpdatesTest, ChecksEmitTheseEventSequences) {
  // Less than one 512 KiB step, so a download of it reports its start and no further progress.
  const std::string small(100'000, 's');
  {
    SCOPED_TRACE("package manager and off: nothing runs");
    for (auto mode : {shell::UpdateMode::PackageManager, shell::UpdateMode::Off}) {
      auto u = make({"system", mode});
      // A newer version is on offer, so staying idle can only come from the update mode. The log
      // is cleared next, so the count of 0 shows that not even the manifest was fetched.
      offer("0.2.0", small);
      fake_.clear_log();
      EXPECT_EQ(state_json(check(*u)).dump(), R"({"state":"idle"})");
      EXPECT_TRUE(events().empty());
      EXPECT_EQ(fake_.request_count(), 0u);
    }
  }
  {
    SCOPED_TRACE("a lower and the same version are up to date");
    // Stops time at a known value, so `checkedAt` can be compared exactly.
    time::ManualClock clock(1'800'000'000'000);
    time::ScopedClock scoped(clock);
    auto u = make();
    for (const char* version : {"0.1.29", "0.1.30"}) {
      offer(version, small);
      clear_events();
      check(*u);
      EXPECT_THAT(summaries(), ElementsAre("checking", "upToDate"));
      EXPECT_EQ(events().back()["state"]["checkedAt"], 1'800'000'000'000);
    }
  }
  {
    SCOPED_TRACE("under 512 KiB, then the same version again");
    auto u = make();
    offer("0.2.0", small);
    clear_events();
    fake_.clear_log();
    check(*u);
    EXPECT_THAT(summaries(), ElementsAre("checking", "downloading 0", "ready 0.2.0"));
    // The first download event has a null `total`; the later ones carry the package's length, as
    // the 1.5 MiB case below shows.
    EXPECT_EQ(events()[1].dump(), R"({"support":{"mode":"inApp","install":"appimage"},"currentVersion":"0.1.30",)"
                                  R"("state":{"state":"downloading","version":"0.2.0","received":0,"total":null}})");
    EXPECT_EQ(events()[2]["state"].dump(), R"({"state":"ready","version":"0.2.0","notes":"Notes of 0.2.0"})");
    clear_events();
    check(*u);
    EXPECT_THAT(summaries(), ElementsAre("ready 0.2.0"));
    // The log was cleared before the first check, so one request over two checks means the stored
    // package was reused.
    EXPECT_EQ(requests_for("/pkg/0.2.0"), 1u);

    SCOPED_TRACE("a network failure while ready keeps it");
    // With an update already stored, a failed check is only logged. The state goes back to ready
    // instead of failed, so the user can still install.
    fake_.on("GET", "/dl/stable/latest.json", fake::status(503));
    clear_events();
    testing::internal::CaptureStderr();
    check(*u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[updates] check failed: The update manifest answered 503.\n");
    EXPECT_THAT(summaries(), ElementsAre("ready 0.2.0"));
    EXPECT_TRUE(u->has_stored());

    SCOPED_TRACE("a lower version drops the stored update");
    offer("0.1.0", small);
    clear_events();
    check(*u);
    EXPECT_THAT(summaries(), ElementsAre("upToDate"));  // from "ready": no "checking"
    EXPECT_FALSE(u->has_stored());
  }
  {
    SCOPED_TRACE("1.5 MiB reports about every 512 KiB");
    auto u = make();
    // Exactly 3 x 524,288 bytes. The certain events are checking, the start, steps 1 and 2, and
    // ready, which makes five; a report for step 3 may add a sixth.
    offer("0.3.0", std::string(1'572'864, 'b'));
    clear_events();
    check(*u);
    const auto seen = summaries();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[0], "checking");
    EXPECT_EQ(seen[1], "downloading 0");
    EXPECT_EQ(seen[2], "downloading 1x512K");
    EXPECT_EQ(seen[3], "downloading 2x512K");
    EXPECT_EQ(seen.back(), "ready 0.3.0");
    EXPECT_LE(seen.size(), 6u);  // a last report may land exactly at 3 x 512 KiB
    EXPECT_EQ(events()[2]["state"]["total"], 1'572'864);
  }
}

TEST_F(UpdatesTest, ACheckDuringACheckReturnsTheStateAndEmitsNothing) {
  auto u = make();
  // The manifest's answer is held open through this stream, which keeps the first check unfinished
  // for as long as the test needs.
  auto stream = std::make_shared<test::FakeStream>();
  test::FakeAnswer held = fake::chunked({}, "application/json");
  held.stream = stream;
  fake_.on("GET", "/dl/stable/latest.json", held);
  std::jthread first([&] { check(*u); });
  // Once the request has arrived, the first check is surely under way. Without this wait the
  // second check could run first and become the real one.
  ASSERT_TRUE(fake_.wait_for_requests(1));
  EXPECT_EQ(state_json(check(*u)).dump(), R"({"state":"checking"})");
  EXPECT_EQ(fake_.request_count(), 1u);
  // 0.1.0 is older than the running version, so the check ends as up to date and the empty
  // `platforms` does not matter.
  stream->write(R"({"version":"0.1.0","platforms":{}})");
  stream->close();
  first.join();
  EXPECT_THAT(summaries(), ElementsAre("checking", "upToDate"));
  EXPECT_FALSE(u->busy());
}

TEST_F(UpdatesTest, SignatureFailuresAreRefused) {
  const std::string package = "the new AppImage";
  std::string changed = package;
  // Flips the lowest bit of the fourth byte, turning the space after "the" into "!". The length
  // stays the same, so only the signature can tell the difference.
  changed[3] ^= 1;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string pubkey;
    std::string message;  // empty: any
  };
  // Each row breaks one thing and leaves the rest valid. Signed version 1.2.30 begins with the
  // offered 1.2.3, so it would slip through if the field were matched by prefix.
  const std::vector<Case> cases = {
      {"another key", [&] { offer("1.2.3", package, std::nullopt, &keys().other); }, keys().release.pubkey_b64,
       "The update was signed with another key."},
      {"a changed byte", [&] { offer("1.2.3", package, std::nullopt, nullptr, changed); }, keys().release.pubkey_b64,
       "The update signature does not match the package."},
      {"no version field", [&] { offer("1.2.3", package, "timestamp:1700000000\tfile:Kestrelwing.AppImage"); },
       keys().release.pubkey_b64, std::string(NO_SIGNED_VERSION)},
      {"another version", [&] { offer("1.2.3", package, "timestamp:1\tversion:1.2.4"); }, keys().release.pubkey_b64,
       "The update signature was made for version 1.2.4, not 1.2.3."},
      {"a longer version", [&] { offer("1.2.3", package, "version:1.2.30"); }, keys().release.pubkey_b64,
       "The update signature was made for version 1.2.30, not 1.2.3."},
      {"the development build's empty key", [&] { offer("1.2.3", package); }, "", "The update key could not be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = make({"appimage", shell::UpdateMode::InApp}, c.pubkey);
    c.arrange();
    clear_events();
    testing::internal::CaptureStderr();
    check(*u);
    // The reason goes to standard error only; the event just names the refused version.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[updates] refused 1.2.3: the signature did not verify (" + c.message + ")\n");
    EXPECT_THAT(summaries(), ElementsAre("checking", "downloading 0", "refused 1.2.3"));
    EXPECT_FALSE(u->has_stored());
  }
}

TEST_F(UpdatesTest, CheckAndDownloadFailuresAreFailed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;  // on standard error
  };
  const std::vector<Case> cases = {
      {"manifest 404", [&] { fake_.on("GET", "/dl/stable/latest.json", fake::status(404)); },
       "[updates] check failed: The update manifest answered 404.\n"},
      {"a redirect to http",
       [&] {
         // The redirect must not be followed: the check reports the 302 itself as the failure.
         fake_.on("GET", "/dl/stable/latest.json",
                  fake::status(302).header("Location", "http://127.0.0.1:9/dl/stable/latest.json"));
       },
       "[updates] check failed: The update manifest answered 302.\n"},
      {"a malformed manifest",
       [&] { fake_.on("GET", "/dl/stable/latest.json", fake::status(200, R"({"version":"1.2.3","platforms":[]})")); },
       "[updates] check failed: The update manifest could not be read: invalid type: found a sequence, expected a "
       "map\n"},
      {"no package for this install",
       [&] {
         fake_.on("GET", "/dl/stable/latest.json",
                  fake::status(200, R"({"version":"1.2.3","platforms":{"linux-aarch64-appimage":{}}})"));
       },
       "[updates] check failed: The update manifest has no package for linux-x86_64-appimage.\n"},
      {"the package 404",
       [&] {
         // A full offer first, then only the package's answer is replaced. The manifest stays
         // valid, so the failure falls in the download and gets the other wording.
         offer("1.2.3", "bytes");
         fake_.on("GET", "/pkg/1.2.3", fake::status(404));
       },
       "[updates] download of 1.2.3 failed: The update package answered 404.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = make();
    c.arrange();
    clear_events();
    testing::internal::CaptureStderr();
    const UpdateState end = check(*u);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, c.line);
    ASSERT_TRUE(std::holds_alternative<Failed>(end));
    const std::string message = std::get<Failed>(end).message;
    // The log line is a prefix followed by the same message that the state and the last event
    // carry.
    EXPECT_THAT(line, HasSubstr(message + "\n"));
    EXPECT_EQ(summaries().back(), "failed: " + message);
  }
}

// ---- The restart

struct SeamCall {
  fs::path program;
  std::vector<std::string> arguments;
};

// Notes what would have been started and reports success, so the test process carries on. The seam
// keeps a reference to `calls`, which has to outlive it.
RestartSeam recording(std::vector<SeamCall>& calls) {
  return {
      [&calls](const fs::path& program, const std::vector<std::string>& arguments) -> std::expected<void, std::string> {
        calls.push_back({program, arguments});
        return {};
      }};
}

TEST_F(UpdatesTest, AnAppImageIsReplacedAndStartedAgain) {
  auto u = make();
  std::vector<SeamCall> calls;
  // With nothing stored the install stops before the seam; the single recorded call checked
  // further down confirms it.
  EXPECT_EQ(install_and_restart(*u, recording(calls)), std::unexpected(std::string(NOTHING_READY)));

  offer("0.2.0", "new AppImage bytes");
  check(*u);
  ASSERT_TRUE(u->has_stored());
  auto restarted = install_and_restart(*u, recording(calls));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(*restarted, appimage());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, appimage());
  EXPECT_THAT(calls[0].arguments, ElementsAre("--hidden", "mailto:ann@example.com"));
  EXPECT_EQ(test::read_file(appimage()), "new AppImage bytes");
  EXPECT_EQ(mode_of(appimage()), 0755u);
  std::vector<std::string> left;
  // The folder must hold the AppImage alone, with no half-written or backup file left beside it.
  for (const auto& e : fs::directory_iterator(appimage().parent_path())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("Kestrelwing-Mail.AppImage"));
  EXPECT_FALSE(u->has_stored());
}

TEST_F(UpdatesTest, AFailedInstallKeepsTheUpdateAndBadBytesAreRefused) {
  auto u = make();
  offer("0.2.0", "new AppImage bytes");
  check(*u);
  std::vector<SeamCall> calls;

  // The AppImage's folder is gone: the install fails, the update stays ready for another try.
  fs::rename(appimage().parent_path(), dir_ / "moved");
  auto failed = install_and_restart(*u, recording(calls));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("The update could not be written: "));
  EXPECT_TRUE(u->has_stored());
  EXPECT_EQ(summary(status(*u)), "ready 0.2.0");
  EXPECT_TRUE(calls.empty());

  fs::rename(dir_ / "moved", appimage().parent_path());
  // Damages the stored copy after its download was already verified. The refusal that follows
  // shows that the signature is checked again just before installing.
  u->with_stored_for_test([](StoredUpdate* stored) {
    ASSERT_NE(stored, nullptr);
    stored->bytes[0] ^= 1;
  });
  clear_events();
  auto refused = install_and_restart(*u, recording(calls));
  EXPECT_EQ(refused, std::unexpected(std::string("The update signature does not match the package.")));
  EXPECT_THAT(summaries(), ElementsAre("refused 0.2.0"));
  EXPECT_FALSE(u->has_stored());
  EXPECT_EQ(test::read_file(appimage()), "old version");
  EXPECT_TRUE(calls.empty());
}

// deb and rpm packages go through pkexec: a fake one on PATH records what it was asked.
TEST_F(UpdatesTest, DebAndRpmGoThroughPkexec) {
  const fs::path bin = dir_ / "bin";
  const fs::path log = dir_ / "pkexec.log";
  fs::create_directories(bin);
  // The script logs the command and its flag, the modes of the package file and of its folder, and
  // then the package's contents. Its first write truncates the log, so only the latest run is
  // seen.
  auto fake_pkexec = [&](int status) {
    test::write_file(bin / "pkexec",
                     "#!/bin/sh\n"
                     "echo \"$1 $2\" > '" +
                         log.string() +
                         "'\n"
                         "stat -c '%a' \"$3\" >> '" +
                         log.string() +
                         "'\n"
                         "stat -c '%a' \"$(dirname \"$3\")\" >> '" +
                         log.string() +
                         "'\n"
                         "cat \"$3\" >> '" +
                         log.string() +
                         "'\n"
                         "exit " +
                         std::to_string(status) + "\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
  };
  // Copied into a string because setenv may invalidate what getenv returned. The fake's folder
  // goes in front to win over a real pkexec, and the old path stays behind it for minisign, stat
  // and cat.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // A destructor puts PATH back even when a failed ASSERT returns early; otherwise later tests
  // would find the fake pkexec.
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{path};

  for (const auto& [kind, command] : {std::pair{"deb", "dpkg -i"}, std::pair{"rpm", "rpm -U"}}) {
    SCOPED_TRACE(kind);
    auto u = make({kind, shell::UpdateMode::InApp});
    offer("0.2.0", std::string("package ") + kind);
    check(*u);
    std::vector<SeamCall> calls;

    fake_pkexec(1);
    auto failed = install_and_restart(*u, recording(calls));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(std::string("The update could not be installed: pkexec ") + command + " "));
    EXPECT_THAT(failed.error(), HasSubstr("exited with status 1."));
    EXPECT_TRUE(u->has_stored());

    // The same updater succeeds on the second try without a new check, because the failed install
    // kept its package.
    fake_pkexec(0);
    auto done = install_and_restart(*u, recording(calls));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, fs::path("/usr/bin/kestrelwing-mail"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, fs::path("/usr/bin/kestrelwing-mail"));
    // For deb the log reads "dpkg -i", 600, 700 and "package deb": the file and its folder are
    // open to their owner alone while the package waits to be installed.
    EXPECT_EQ(test::read_file(log), std::string(command) + "\n600\n700\npackage " + kind);
    EXPECT_TRUE(fs::is_empty(dir_ / "data" / "update-install"));  // the package file is removed
  }
}

// The real seam's last step: the program replaces the process, with the arguments after it.
TEST(UpdatesExec, TheProgramReplacesTheProcessWithTheArguments) {
  // A successful exec does not return, so it has to happen in a child process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The shell takes the word after the script as `$0`, so "exit $0" ends with 7 only if the
  // arguments arrive whole and in order. Status 99 would mean the exec returned, and `_exit` keeps
  // the child from running the test program's exit handlers.
  if (child == 0) {
    (void)exec_program("/bin/sh", {"-c", "exit $0", "7"});
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(exec_program("/nonexistent/kestrelwing-mail", {}),
            std::unexpected(std::string("The new version could not be started: No such file or directory")));
}

// The periodic checker: 5 s after start, then 6 hours after the end of each check, with the
// channel read again each time.
TEST_F(UpdatesTest, TheCheckerRunsAtFiveSecondsThenEverySixHours) {
  time::ManualClock clock;
  time::ScopedClock scoped(clock);
  auto u = make();
  offer("0.1.0", "x");
  // The checker's thread reads `channel` while the test changes it.
  std::mutex settings_mu;
  std::string channel = "Beta";
  SettingsReader settings = [&]() -> Result<std::map<std::string, std::string>> {
    std::lock_guard lock(settings_mu);
    return std::map<std::string, std::string>{{"update_channel", channel}};
  };
  fake_.on("GET", "/dl/beta/latest.json", fake::status(200, R"({"version":"0.1.0","platforms":{}})"));
  fake_.clear_log();

  std::jthread checker([&](std::stop_token stop) { run_checker(*u, settings, stop); });
  // Time may move only once the checker is waiting. If the clock advanced earlier, the checker
  // would count its 5 seconds from the later time and the steps of 4,999 and 1 ms would miss the
  // deadline.
  ASSERT_TRUE(clock.wait_for_waits(1));
  clock.advance(4'999);
  EXPECT_FALSE(fake_.wait_for_requests(1, 50));
  clock.advance(1);
  ASSERT_TRUE(fake_.wait_for_requests(1));
  EXPECT_EQ(fake_.last().path, "/dl/stable/latest.json");  // "Beta" is not the beta channel

  // The second wait starts after the check has ended, so both events are in by now and the 6 hours
  // count from this point.
  ASSERT_TRUE(clock.wait_for_waits(2));
  EXPECT_THAT(summaries(), ElementsAre("checking", "upToDate"));
  {
    std::lock_guard lock(settings_mu);
    channel = "beta";
  }
  // One millisecond short of 6 hours, which is 21,600,000 ms; the next advance completes it.
  clock.advance(21'599'999);
  EXPECT_FALSE(fake_.wait_for_requests(2, 50));
  clock.advance(1);
  ASSERT_TRUE(fake_.wait_for_requests(2));
  EXPECT_EQ(fake_.last().path, "/dl/beta/latest.json");
  // Stopping while the checker waits shows that a stop request ends the wait by itself: the clock
  // does not move again, yet the join returns and no third request is made.
  ASSERT_TRUE(clock.wait_for_waits(3));
  checker.request_stop();
  checker.join();
  EXPECT_EQ(fake_.request_count(), 2u);
}

}  // namespace
}  // namespace kw::updates
