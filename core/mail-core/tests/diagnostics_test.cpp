#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"

extern char** environ;

namespace kw::diagnostics {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// ---------------------------------------------------------------------------------------------
// Start-up. Each test runs in a child process: start works once per process.

TEST(DiagnosticsStart, OnceWithTheFirstVersionAndPrivateFolders) {
  EXPECT_EQ(app_version(), "0.1.0");
  test::TempDir dir;
  EXPECT_TRUE(test::run_in_child([&] {
    ::unsetenv("KW_LOG");
    const auto data = dir / "new" / "data";
    EXPECT_FALSE(start(data, "1.4.2"));
    EXPECT_FALSE(start(data, ""));
    EXPECT_EQ(app_version(), "1.4.2");
    const auto log = test::read_file(data / "logs" / "mail.log");
    const auto started = lines_with(log, "diagnostics started");
    ASSERT_EQ(started.size(), 1u) << log;
    EXPECT_THAT(started[0], MatchesRegex(R"([-0-9]{10}T[:0-9]{8}\.[0-9]{3}Z INFO  mail_core::diagnostics: )"
                                         R"(diagnostics started app=1\.4\.2 engine=0\.1\.0 os=linux arch=x86_64)"));
    for (const auto& folder : {dir / "new", data, data / "logs"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(data / "logs" / "diagnostics.salt"), 0600u);
    EXPECT_EQ(mode_of(data / "logs" / "mail.log"), 0600u);
  }));
  EXPECT_TRUE(test::run_in_child([&] {
    ::unsetenv("KW_LOG");
    EXPECT_FALSE(start(dir / "second", ""));
    EXPECT_FALSE(start(dir / "second", "2.0.0"));
    EXPECT_EQ(app_version(), "2.0.0");
    EXPECT_THAT(test::read_file(dir / "second" / "logs" / "mail.log"), HasSubstr("started app=0.1.0 engine"));
  }));
}

// The shell starts diagnostics on its main thread while the engine may be opening (and starting
// them too) elsewhere: however many start at once, one start sets up the logs.
TEST(DiagnosticsStart, ConcurrentStartsSetUpOnce) {
  test::TempDir dir;
  EXPECT_TRUE(test::run_in_child([&] {
    ::unsetenv("KW_LOG");
    constexpr int THREADS = 8;
    std::latch go(THREADS);
    std::vector<std::error_code> results(THREADS);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          results[i] = start(dir / "data", "");
        });
      }
    }
    for (const auto& ec : results) EXPECT_FALSE(ec) << ec.message();
    const auto log = test::read_file(dir / "data" / "logs" / "mail.log");
    EXPECT_EQ(lines_with(log, "diagnostics started").size(), 1u) << log;
  }));
}

TEST(DiagnosticsStart, LevelFromTheEnvironmentAndAnEarlierSubscriberStays) {
  test::TempDir dir;
  EXPECT_TRUE(test::run_in_child([&] {
    ::setenv("KW_LOG", "warn", 1);
    EXPECT_FALSE(start(dir / "warn", ""));
    KW_WARN("mail_core::test", "a warning");
    const auto log = test::read_file(dir / "warn" / "logs" / "mail.log");
    EXPECT_THAT(log, Not(HasSubstr("diagnostics started")));
    EXPECT_THAT(log, HasSubstr("a warning"));
  }));
  EXPECT_TRUE(test::run_in_child([&] {
    ::unsetenv("KW_LOG");
    test::CapturedLog earlier;
    EXPECT_FALSE(start(dir / "kept", ""));
    EXPECT_TRUE(earlier.contains("diagnostics started"));
    EXPECT_EQ(test::read_file(dir / "kept" / "logs" / "mail.log"), "");
  }));
}

TEST(DiagnosticsStart, AFailedStartDoesNothingAndALaterOneWorks) {
  test::TempDir dir;
  test::write_file(dir / "blocker", "x");
  EXPECT_TRUE(test::run_in_child([&] {
    EXPECT_TRUE(start(dir / "blocker", "1.0.0"));
    EXPECT_EQ(log::default_subscriber(), nullptr);
    EXPECT_EQ(app_version(), "1.0.0");  // the version is stored all the same
    EXPECT_FALSE(start(dir / "good", ""));
    EXPECT_NE(log::default_subscriber(), nullptr);
  }));
}

TEST(DiagnosticsStart, SaltFile) {
  test::TempDir dir;
  const auto salt_file = dir / "a" / "logs" / "diagnostics.salt";
  test::write_file(salt_file, "000102030405060708090A0B0C0D0E0F\n");
  EXPECT_TRUE(test::run_in_child([&] {
    EXPECT_FALSE(start(dir / "a", ""));
    // The salt of bytes 0 to 15 (see the redaction tests).
    EXPECT_EQ(redact::pseudonym(RedactionKind::Subject, "Quarterly numbers"), "<subject#e6e45c>");
    EXPECT_EQ(test::read_file(salt_file), "000102030405060708090A0B0C0D0E0F\n");
  }));
  const auto short_file = dir / "b" / "logs" / "diagnostics.salt";
  test::write_file(short_file, "000102030405060708090a0b0c0d0e");
  std::string first;
  EXPECT_TRUE(test::run_in_child([&] {
    EXPECT_FALSE(start(dir / "b", ""));
    EXPECT_NE(redact::pseudonym(RedactionKind::Subject, "Quarterly numbers"), "<subject#e6e45c>");
  }));
  first = test::read_file(short_file);
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_TRUE(test::run_in_child([&] {  // the next run reads the same salt back
    EXPECT_FALSE(start(dir / "b", ""));
    EXPECT_EQ(test::read_file(short_file), first);
  }));
}

// ---------------------------------------------------------------------------------------------
// Crash records.

CrashRecord sample_record() {
  CrashRecord r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.kind = "ui";
  r.source = "javascript";
  r.at = 1772355845123;
  r.app_version = "1.4.2";
  r.engine_version = "0.1.0";
  r.os = "linux";
  r.arch = "x86_64";
  r.thread = "main";
  r.message = "quote \" slash \\ tab\t nl\n ctl\x01 \u00e9";
  r.location = "src/x.cpp:1:2";
  r.backtrace = "   0: f\n      at a.cpp:3\n";
  r.consent = true;
  return r;
}

TEST(CrashRecords, JsonForm) {
  CrashRecord r = sample_record();
  EXPECT_EQ(r.serialize(),
            "{\n"
            "  \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"kind\": \"ui\",\n"
            "  \"source\": \"javascript\",\n"
            "  \"at\": 1772355845123,\n"
            "  \"appVersion\": \"1.4.2\",\n"
            "  \"engineVersion\": \"0.1.0\",\n"
            "  \"os\": \"linux\",\n"
            "  \"arch\": \"x86_64\",\n"
            "  \"thread\": \"main\",\n"
            "  \"message\": \"quote \\\" slash \\\\ tab\\t nl\\n ctl\\u0001 \u00e9\",\n"
            "  \"location\": \"src/x.cpp:1:2\",\n"
            "  \"backtrace\": \"   0: f\\n      at a.cpp:3\\n\",\n"
            "  \"consent\": true,\n"
            "  \"sent\": false\n"
            "}");
  const auto back = CrashRecord::deserialize(r.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serialize(), r.serialize());

  r.source.reset();
  r.thread.reset();
  r.location.reset();
  r.message = "bad \xff byte";
  const std::string text = r.serialize();
  EXPECT_THAT(text, Not(HasSubstr("source")));
  EXPECT_THAT(text, Not(HasSubstr("null")));
  EXPECT_THAT(text, HasSubstr("\"bad \uFFFD byte\""));
  const auto again = CrashRecord::deserialize(text);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->source || again->thread || again->location);

  for (const char* broken : {"", "[]", "{\"id\": \"x\"}", R"({"id":"x","kind":"ui","at":1.5})"}) {
    EXPECT_FALSE(CrashRecord::deserialize(broken)) << broken;
  }
}

TEST(CrashRecords, BuildScrubsCutsAndNotesConsent) {
  // In a child: the address placeholder draws the process-wide salt.
  EXPECT_TRUE(test::run_in_child([] {
    const std::string long_message(70000, 'm');
    const CrashRecord ascii =
        build_crash_record("ui", "dart", long_message + " ann@example.com", std::string(70000, 'b'));
    EXPECT_EQ(ascii.backtrace.size(), 65536u);
    EXPECT_EQ(ascii.message.size(), 70000u + 1 + std::string_view("<address#000000>").size());
    EXPECT_THAT(ascii.message, MatchesRegex(".*m <address#[0-9a-f]{6}>"));
    EXPECT_THAT(ascii.id, MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    EXPECT_EQ(ascii.kind, "ui");
    EXPECT_EQ(ascii.source, "dart");
    EXPECT_EQ(ascii.thread, "main");
    EXPECT_FALSE(ascii.location);
    EXPECT_FALSE(ascii.sent);
    EXPECT_EQ(ascii.engine_version, "0.1.0");

    // Byte 65536 inside a two-byte character: the cut goes before it.
    const CrashRecord wide = build_crash_record("ui", std::nullopt, "m", std::string(65535, 'b') + "\u00e9tail");
    EXPECT_EQ(wide.backtrace, std::string(65535, 'b'));

    time::ManualClock clock(1772355845123);
    time::ScopedClock scoped(clock);
    const bool before = swap_sharing(true);
    const CrashRecord shared = build_crash_record("panic", std::nullopt, "m", "");
    swap_sharing(false);
    EXPECT_TRUE(shared.consent);
    EXPECT_EQ(shared.at, 1772355845123);
    EXPECT_FALSE(build_crash_record("panic", std::nullopt, "m", "").consent);
    swap_sharing(before);

    std::optional<std::string> named, unnamed;
    rt::start_thread("sync-loop", [&](std::stop_token) {
      named = build_crash_record("ui", {}, "m", "").thread;
    }).join();
    std::thread([&] { unnamed = build_crash_record("ui", {}, "m", "").thread; }).join();
    EXPECT_EQ(named, "sync-loop");
    EXPECT_EQ(unnamed, std::nullopt);
  }));
}

TEST(CrashRecords, WrittenThroughATemporaryName) {
  test::TempDir dir;
  const auto logs = dir / "data" / "logs";
  CrashRecord r = sample_record();
  const auto path = write_crash_record(logs, r);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "crash-01234567-1772355845123.json");
  EXPECT_EQ(crash_file_name(r), "crash-01234567-1772355845123.json");
  EXPECT_EQ(test::read_file(*path), r.serialize());
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(logs), 0700u);

  // With the final name taken by a folder the rename fails: the folder stays, and no temporary
  // file is left behind.
  r.at += 1;
  std::filesystem::create_directories(logs / crash_file_name(r) / "inside");
  const auto failed = write_crash_record(logs, r);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::exists(logs / crash_file_name(r) / "inside"));
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(CrashRecords, ListNewestFirstSkippingDamagedAndPruneToTwenty) {
  test::TempDir dir;
  const auto logs = dir.path();
  CrashRecord r = sample_record();
  for (int i = 0; i < 25; ++i) {
    r.id = fmt::format("{:08x}", i) + std::string(24, '0');
    r.at = 1000 + i * (i == 24 ? 0 : 1);  // the last has the same `at` as the first
    ASSERT_TRUE(write_crash_record(logs, r));
  }
  test::write_file(logs / "crash-damaged-1.json", "{ not json");
  test::write_file(logs / "crash-foreign-2.json", R"({"id": "x"})");
  test::write_file(logs / ".crash-aaaaaaaa-5000.json.tmp", sample_record().serialize());
  test::write_file(logs / "crash-bbbbbbbb-5000.txt", sample_record().serialize());

  auto list = list_crash_records(logs);
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(list.front().second.at, 1023);
  EXPECT_EQ(list.back().second.at, 1000);
  EXPECT_EQ(list[list.size() - 2].second.at, 1000);  // both records of the same moment are listed

  prune_crash_files(logs);
  list = list_crash_records(logs);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back().second.at, 1004);
  EXPECT_TRUE(std::filesystem::exists(logs / "crash-damaged-1.json"));  // never pruned
  EXPECT_TRUE(std::filesystem::exists(logs / "crash-foreign-2.json"));
  EXPECT_TRUE(list_crash_records(dir / "missing").empty());
}

// ---------------------------------------------------------------------------------------------
// Crashes of a child process.

struct ChildResult {
  int status = 0;
  std::string stderr_text;
  std::filesystem::path logs;
};

ChildResult run_crash_child(const test::TempDir& dir, const std::string& mode, const std::string& home) {
  const auto data = dir / mode;
  const auto err = dir / (mode + ".stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_texts = {"HOME=" + home};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("HOME=") && !entry.starts_with("KW_LOG=")) env_texts.emplace_back(entry);
  }
  std::vector<char*> env;
  for (auto& t : env_texts) env.push_back(t.data());
  env.push_back(nullptr);
  std::string program = KW_CRASH_CHILD;
  std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(data.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ChildResult result;
  // A child that deadlocks instead of crashing is killed after a while and fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid, &result.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &result.status, 0);
      ADD_FAILURE() << mode << ": the child hung";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.stderr_text = test::read_file(err);
  result.logs = data / "logs";
  return result;
}

TEST(CrashChildren, EachCrashLeavesOneRecordOneLineAndOneStderrLine) {
  test::TempDir dir;
  // The home folder is the one holding the child program, so its path shows up in the frames.
  const std::string home = std::filesystem::path(KW_CRASH_CHILD).parent_path().parent_path().string();
  struct Case {
    std::string mode;
    int signal;
    std::string message;  // as recorded and shown on standard error
    std::string thread = "main";
  };
  const std::vector<Case> cases = {
      {"throw", SIGABRT, "index 7 out of range for <address#"},
      {"throw-other", SIGABRT, "panic"},
      {"throw-holding-log-lock", SIGABRT, "thrown while writing a line for <address#"},
      {"segv", SIGSEGV, "fatal signal SIGSEGV"},
      {"overflow", SIGSEGV, "fatal signal SIGSEGV"},
      // A stack that runs out on any thread the engine starts leaves its record too.
      {"overflow-task", SIGSEGV, "fatal signal SIGSEGV", "sync-loop"},
      {"overflow-worker", SIGSEGV, "fatal signal SIGSEGV", "worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const ChildResult child = run_crash_child(dir, c.mode, home);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), c.signal);

    const auto stopped = lines_with(child.stderr_text, "Kestrelwing Mail stopped: ");
    ASSERT_EQ(stopped.size(), 1u) << child.stderr_text;
    EXPECT_THAT(stopped[0], testing::StartsWith("Kestrelwing Mail stopped: " + c.message));
    EXPECT_THAT(child.stderr_text, Not(HasSubstr("ann@example.com")));
    EXPECT_THAT(child.stderr_text, Not(HasSubstr("terminate called")));  // the default report is gone

    const auto records = list_crash_records(child.logs);
    ASSERT_EQ(records.size(), 1u);
    const CrashRecord& r = records[0].second;
    EXPECT_EQ(r.kind, "panic");
    EXPECT_THAT(r.message, testing::StartsWith(c.message));
    EXPECT_EQ(r.app_version, "1.4.2");
    EXPECT_EQ(r.thread, c.thread);
    EXPECT_FALSE(r.location || r.source);
    EXPECT_EQ(records[0].first.filename(), crash_file_name(r));
    EXPECT_TRUE(files_starting(child.logs, ".crash-").empty());
    EXPECT_THAT(r.backtrace, MatchesRegex("(( {0,3}[0-9]+: [^\n]+|      at [^\n]+:[0-9]+)\n)+"));
    EXPECT_THAT(r.backtrace, Not(HasSubstr(home + "/")));

    const auto log = test::read_file(child.logs / "mail.log");
    const auto recorded = lines_with(log, "panic recorded");
    ASSERT_EQ(recorded.size(), 1u) << log;
    EXPECT_THAT(recorded[0], MatchesRegex("[-0-9]{10}T[:0-9]{8}\\.[0-9]{3}Z ERROR mail_core::diagnostics: "
                                          "panic recorded crash=" +
                                          r.id.substr(0, 8) + " at="));
    EXPECT_THAT(log, HasSubstr("about to crash mode=" + c.mode));
  }
}

TEST(CrashChildren, BacktracesNameTheFrames) {
  test::TempDir dir;
  const std::string home = std::filesystem::path(KW_CRASH_CHILD).parent_path().parent_path().string();
  const auto thrown = list_crash_records(run_crash_child(dir, "throw", home).logs);
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_THAT(thrown[0].second.backtrace, MatchesRegex("   0: [^\n]+\n(.|\n)*"));
  EXPECT_THAT(thrown[0].second.backtrace, MatchesRegex("(.|\n)*: main\n +at [^\n]*crash_child\\.cpp:[0-9]+\n(.|\n)*"));

  const auto faulted = list_crash_records(run_crash_child(dir, "segv", home).logs);
  ASSERT_EQ(faulted.size(), 1u);
  EXPECT_THAT(faulted[0].second.backtrace, HasSubstr("~/mail-core/kw_crash_child("));
}

}  // namespace
}  // namespace kw::diagnostics
