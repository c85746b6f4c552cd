// The Pollenroom launcher without a window: the search for Node.js with fake login shells and
// fake "node" files, and launches of the fake tool on the real Node.js with the view recorded.
// The process clock is a manual one; a pacer moves it on whenever someone waits on it.
#include "launch/pollenroom.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kw_base/time.hpp"
#include "test_support.hpp"

namespace {

using kw::Json;
using namespace kw::shell::pollenroom;
namespace fs = std::filesystem;

// Limit in milliseconds that the tests pass to wait_idle. Its result is checked each time, so a
// launch that does not settle within it fails the test.
constexpr std::int64_t REAL_LIMIT_MS = 60'000;

// Moves the manual clock on by `step` whenever a thread sleeps on it, while running.
class Pacer {
 public:
  // Building a pacer starts no thread; time stands still until run(). The clock is held by
  // reference and has to outlive the pacer.
  Pacer(kw::time::ManualClock& clock, std::int64_t step) : clock_(clock), step_(step) {}
  ~Pacer() { pause(); }
  void run() {
    // A second run() is a no-op, so launch() and TearDown can both call it without knowing whether
    // the pacer is on. After pause() the thread is no longer joinable, and run() starts a new one.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Time moves only while somebody sleeps on the clock, so work between waits costs no
        // manual time. With a step of 50, a wait of 4000 ms takes 80 rounds of this loop.
        if (clock_.sleepers() > 0) clock_.advance(step_);
        // A real pause, not one on the manual clock: it gives a woken thread a chance to run
        // before the next step and keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Joins as well as asking for the stop, so no step can follow once this has returned.
  void pause() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  kw::time::ManualClock& clock_;
  std::int64_t step_;
  std::jthread thread_;
};

// A view that records what the launcher asks of it.
struct Recorder {
  // Guards the fields below against callbacks from the launcher's threads. The tests read created,
  // navigated and closed without it, but only after wait_idle has returned.
  std::mutex mu;
  std::vector<Json> statuses;
  std::vector<std::string> created, navigated;
  int closed = 0;
  bool exists = false;
  // Filled in by Launcher::room() after Pollenroom::create returns, because the create callback
  // needs the launcher that it is itself handed to.
  std::shared_ptr<Pollenroom> room;

  // The callbacks capture this recorder by plain pointer, so it must stay in place for as long as
  // the launcher may call them. TearDown stops the launcher and waits for it before the recorder
  // goes.
  ViewHost host() {
    ViewHost h;
    h.exists = [this] {
      std::lock_guard lock(mu);
      return exists;
    };
    // Plays the part of a view that loads at once: it records the link, counts as existing from
    // then on and reports "open".
    h.create = [this](const std::string& link) {
      {
        std::lock_guard lock(mu);
        created.push_back(link);
        exists = true;
      }
      // Called after the lock is released. A status change comes back through emit, which takes
      // the same mutex, and std::mutex is not recursive: holding it here would deadlock if emit
      // ran on this thread.
      room->set_status(PollenroomStatus::open());
    };
    // Sets no status, unlike create, so navigating an existing view adds nothing to statuses by
    // itself.
    h.navigate = [this](const std::string& link) {
      std::lock_guard lock(mu);
      navigated.push_back(link);
    };
    h.close = [this] {
      std::lock_guard lock(mu);
      ++closed;
      exists = false;
    };
    // Parsed so that tests compare values and not text; the exact text, with its key order, is
    // checked separately through status_text. Text that is not JSON would throw here.
    h.emit = [this](const std::string& text) {
      std::lock_guard lock(mu);
      statuses.push_back(Json::parse(text));
    };
    return h;
  }
  // Returns a copy made under the lock, so a test can poll it while a launch is still adding
  // statuses.
  std::vector<Json> seen() {
    std::lock_guard lock(mu);
    return statuses;
  }
};

// The status object with nothing but its state, as expected for "starting" and "open"; errors are
// spelled out in the tests since they carry more keys.
Json state(const char* s) { return Json{{"state", s}}; }

void write_script(const fs::path& path, const std::string& body) {
  kw::test::write_file(path, "#!/bin/sh\n" + body);
  // Replaces the file's mode with 0700; without the execute bit the script could not be run as a
  // shell or as "node".
  fs::permissions(path, fs::perms::owner_all);
}

// Gives each test its own manual clock, home folder and launch environment. A test edits env_,
// then calls launch() or room(), and compares what the recorder saw. The member order matters:
// clock_ comes first and so is destroyed last, after the pacer and the scoped clock that refer to
// it. Tests of the search alone never call room(), and then no launcher exists.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KW_FAKE_AGENTS");
    env_.shell = (home_ / "no-such-shell").string();  // the probe is skipped
    env_.path = "/usr/bin:/bin";
    env_.home = home_.path().string();
    env_.agents_script = KW_FAKE_AGENTS_JS;
  }
  void TearDown() override {
    if (recorder_.room) {
      // The pacer has to run before the stop: stopping may wait on the manual clock, and nothing
      // else would move it. Some tests get here with the pacer never started.
      pacer_.run();
      recorder_.room->stop();
      EXPECT_TRUE(recorder_.room->wait_idle(REAL_LIMIT_MS));
    }
    ::unsetenv("KW_FAKE_AGENTS");
  }
  // Made on first use. The environment is handed over as a function that copies env_ when called,
  // so a test can change env_ up to the moment the launcher asks for it.
  Pollenroom& room() {
    if (!recorder_.room) {
      recorder_.room = Pollenroom::create(recorder_.host(), [this] { return env_; });
    }
    return *recorder_.room;
  }
  // One launch to its end with the tool's switches.
  std::vector<Json> launch(const std::string& switches) {
    ::setenv("KW_FAKE_AGENTS", switches.c_str(), 1);
    pacer_.run();
    room().start();
    EXPECT_TRUE(room().wait_idle(REAL_LIMIT_MS)) << switches;
    // Statuses pile up over launches in one test, since nothing here clears them; a test that
    // launches repeatedly must clear them itself or expect the earlier ones too.
    return recorder_.seen();
  }

  kw::time::ManualClock clock_;
  kw::time::ScopedClock scoped_{clock_};
  // Starts idle. Tests that need a launch held at a wait leave it off until they are ready to let
  // time pass.
  Pacer pacer_{clock_, 50};
  kw::test::TempDir home_;
  LaunchEnv env_;
  Recorder recorder_;
};

// ---- finding Node.js

TEST_F(Launcher, TheSearchListInItsOrder) {
  const std::string home = home_.path().string();
  // The fixed folders, in the order they are expected after those from the login shell and PATH.
  const std::vector<std::string> tail = {home + "/.local/bin",
                                         home + "/.volta/bin",
                                         home + "/.bun/bin",
                                         home + "/.npm-global/bin",
                                         home + "/.claude/local",
                                         "/opt/homebrew/bin",
                                         "/usr/local/bin",
                                         "/usr/bin",
                                         "/bin"};
  // The head, then the fixed folders it does not hold already.
  auto with = [&](std::vector<std::string> head) {
    // Adds only what the head lacks. For the "greeting" case the head /from/shell, /usr/bin, /p1
    // gains eight of the nine folders, and /usr/bin is not repeated at the end.
    for (const auto& folder : tail)
      if (std::find(head.begin(), head.end(), folder) == head.end()) head.push_back(folder);
    return head;
  };
  pacer_.run();
  const fs::path shell = home_ / "shell";
  struct Case {
    const char* name;
    std::optional<std::string> shell_body;  // none: SHELL unset
    std::string path;
    std::vector<std::string> expected;
  };
  // The expected head is the shell's folders followed by those of PATH. In the "not UTF-8" case
  // printf turns \377 into the byte 0xFF, which UTF-8 never contains, and the shell's whole answer
  // is dropped, not just the one folder.
  const std::vector<Case> cases = {
      // No SHELL: /bin/zsh is tried, which this machine lacks; only the probe is skipped.
      {"no shell", std::nullopt, "/p1:/p2", with({"/p1", "/p2"})},
      // Only the text between the first two marks counts.
      {"greeting",
       "echo 'Welcome back'\nprintf '__KWPATH__/from/shell:/usr/bin__KWPATH__ then __KWPATH__/not/this__KWPATH__'\n",
       "/p1", with({"/from/shell", "/usr/bin", "/p1"})},
      {"one mark only", "printf '__KWPATH__/from/shell'\n", "/p1", with({"/p1"})},
      {"not UTF-8", "printf '__KWPATH__/from/\\377__KWPATH__'\n", "/p1", with({"/p1"})},
      {"a failing shell still counts", "printf '__KWPATH__/from/shell__KWPATH__'\nexit 3\n", "", with({"/from/shell"})},
      // Repeats and empty pieces are dropped; /usr/bin keeps its first place.
      {"repeats", std::nullopt, "/usr/bin::/usr/bin:/p1:/bin", with({"/usr/bin", "/p1", "/bin"})},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the shell and path of one case do not carry over to the next.
    LaunchEnv env = env_;
    env.path = c.path;
    if (c.shell_body) {
      write_script(shell, *c.shell_body);
      env.shell = shell.string();
    } else {
      env.shell.reset();
    }
    if (std::string(c.name) == "no shell" && fs::exists("/bin/zsh")) continue;
    EXPECT_EQ(search_list(env), c.expected) << c.name;
  }
}

TEST_F(Launcher, ALoginShellOverFourSecondsIsKilledAndTheSearchGoesOn) {
  const fs::path shell = home_ / "slow-shell", pid_file = home_ / "shell.pid";
  // The pid is written before the sleep so that the test can look for the process later. The mark
  // for /late comes only after the sleep, and a shell killed in time never prints it.
  write_script(shell, "echo $$ > " + pid_file.string() + "\nsleep 60\nprintf '__KWPATH__/late__KWPATH__'\n");
  LaunchEnv env = env_;
  env.shell = shell.string();
  env.path = "/p1";
  pacer_.run();
  // Measured on the manual clock, which the pacer moves in steps of 50 ms; the real time spent is
  // much shorter. Only a lower bound is checked, as the steps may run past the limit.
  const std::int64_t before = clock_.mono_ms();
  const auto list = search_list(env);
  EXPECT_GE(clock_.mono_ms() - before, 4000);
  ASSERT_FALSE(list.empty());
  // With nothing from the shell, the first entry of PATH leads the list.
  EXPECT_EQ(list.front(), "/p1");
  EXPECT_EQ(std::find(list.begin(), list.end(), "/late"), list.end());
  // The shell is gone, not left running.
  const pid_t pid = std::stoi(kw::test::read_file(pid_file));
  // Signal 0 only asks whether the pid exists. A zombie would still answer, so this also demands
  // that the killed shell was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(Launcher, TheNewestVersionManagerFolder) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> newest;
  };
  // Versions compare piece by piece as numbers, so v20 beats v9 although "9" sorts after "2" as
  // text. When one version is the start of the other, the longer wins in either order. In "v+22.1"
  // the plus is accepted, and 22.1 beats 22.0.9 at the second piece, 1 against 0.
  const std::vector<Case> cases = {
      {{"v18.19.0", "v20.11.1", "v9.0.0"}, "v20.11.1"},
      {{"v20", "v20.0.1"}, "v20.0.1"},
      {{"v20.0.1", "v20"}, "v20.0.1"},
      {{"vv21.x.0", "v21.0"}, "vv21.x.0"},  // both read as 21.0: the first stays
      {{"v+22.1", "v22.0.9"}, "v+22.1"},
      {{"v99999999999999999999.0", "v1"}, "v1"},  // a piece beyond 64 bits is dropped
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(newest_version(c.names), c.newest) << Json(c.names).dump();

  for (const char* name : {"v18.19.0", "v20.11.1", "v9.0.0"})
    fs::create_directories(home_ / ".nvm/versions/node" / name);
  LaunchEnv env = env_;
  env.path = "";
  const auto list = search_list(env);
  const std::string chosen = home_.path().string() + "/.nvm/versions/node/v20.11.1/bin";
  EXPECT_NE(std::find(list.begin(), list.end(), chosen), list.end());
  // Of the three installed versions only the newest adds a folder; the older two must not turn up
  // further down the list.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const std::string& f) { return f.find(".nvm") != f.npos; }), 1);
}

TEST_F(Launcher, TheFirstNodeFoundIsUsedWhateverItsVersion) {
  const fs::path old_bin = home_ / "old/bin", new_bin = home_ / "new/bin", link_bin = home_ / "link/bin";
  // A node 18 in an earlier folder wins: nothing asks for its version.
  write_script(old_bin / "node", "echo v18.0.0\n");
  write_script(new_bin / "node", "echo v22.0.0\n");
  fs::create_directories(home_ / "dir/bin/node");  // a folder named node is no node
  fs::create_directories(link_bin);
  fs::create_symlink(new_bin / "node", link_bin / "node");
  // The folder dir/bin is passed over because its "node" is a directory, and old/bin then wins by
  // coming before new/bin.
  EXPECT_EQ(find_node({(home_ / "dir/bin").string(), old_bin.string(), new_bin.string()}), old_bin / "node");
  // A symbolic link to a file counts, and the result is the link's own path, not its target in
  // new/bin.
  EXPECT_EQ(find_node({(home_ / "dir/bin").string(), link_bin.string()}), link_bin / "node");
  EXPECT_EQ(find_node({(home_ / "dir/bin").string(), (home_ / "none").string()}), std::nullopt);
}

TEST_F(Launcher, TheScriptPath) {
  // Starts from an empty environment and not from env_, whose agents_script is already set.
  LaunchEnv env;
  env.resource_dir = "/opt/kw/share/kestrelwing-mail";
  const fs::path resource = "/opt/kw/share/kestrelwing-mail/kestrelwing-agents.js";
  struct Case {
    std::optional<std::string> set;
    std::optional<fs::path> expected;
  };
  // An unset, empty or blank-only value falls back to the script in the resource folder. Any other
  // value is taken exactly as written: " /tmp/tool.js " keeps its spaces.
  for (const auto& c : std::vector<Case>{{std::nullopt, resource},
                                         {"", resource},
                                         {" \t\n", resource},
                                         {" /tmp/tool.js ", fs::path(" /tmp/tool.js ")},
                                         {"/tmp/tool.js", fs::path("/tmp/tool.js")}}) {
    env.agents_script = c.set;
    EXPECT_EQ(script_path(env), c.expected) << c.set.value_or("(unset)");
  }
  // With neither a script nor a resource folder there is no path at all;
  // script_missing(std::nullopt) is the message for that case.
  env.agents_script.reset();
  env.resource_dir.reset();
  EXPECT_EQ(script_path(env), std::nullopt);
}

TEST_F(Launcher, AMissingScriptOrNode) {
  env_.agents_script = (home_ / "gone/kestrelwing-agents.js").string();
  EXPECT_EQ(launch(""),
            (std::vector<Json>{state("starting"),
                               {{"state", "error"},
                                {"title", "Pollenroom is missing from this app"},
                                {"body", "Expected it at " + (home_ / "gone/kestrelwing-agents.js").string() +
                                             ". Reinstall Kestrelwing Mail."}}}));
  // Without a path the sentence stays as it is, with nothing between "at" and the full stop.
  EXPECT_EQ(status_text(script_missing(std::nullopt)),
            R"({"state":"error","title":"Pollenroom is missing from this app",)"
            R"("body":"Expected it at . Reinstall Kestrelwing Mail."})");
  EXPECT_EQ(status_text(node_missing()),
            R"({"state":"error","title":"Node.js was not found","body":"Pollenroom runs on Node.js 20 or newer on )"
            R"(this computer. Install it, then press Pollenroom again.","link":{"label":"Download Node.js",)"
            R"("url":"https://nodejs.org/en/download"}})");
  // A launch that fails before the tool starts must not leave a view behind.
  EXPECT_EQ(recorder_.created.size(), 0u);
}

TEST_F(Launcher, ExitDescriptions) {
  // Raw wait statuses as waitpid gives them on Linux: the exit code sits in the second byte, so
  // code 3 is 768. The low seven bits hold the signal, and 0x80 marks a core dump.
  EXPECT_EQ(describe_exit(3 << 8), "exit status: 3");
  EXPECT_EQ(describe_exit(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

// ---- launches of the fake tool

TEST_F(Launcher, ALinkWithTrailingBlanksOpensTheView) {
  const auto seen = launch("trailing-blanks,exit=0");
  EXPECT_EQ(seen, (std::vector<Json>{state("starting"), state("open")}));
  ASSERT_EQ(recorder_.created.size(), 1u);
  EXPECT_TRUE(recorder_.created[0].starts_with("http://127.0.0.1:")) << recorder_.created[0];
  // The blanks after the link must be gone by the time it reaches the view, or this ending would
  // not match.
  EXPECT_TRUE(recorder_.created[0].ends_with("/#/")) << recorder_.created[0];
  // Exit 0 without a hand-over ends quietly: "open" stays, and a start while the view exists
  // only announces it again.
  EXPECT_TRUE(*room().status.lock() == PollenroomStatus::open());
  // The recorder's view still exists, since exit 0 closed nothing, so this start takes the short
  // way and launches no second tool.
  room().start();
  EXPECT_TRUE(room().wait_idle(REAL_LIMIT_MS));
  EXPECT_EQ(recorder_.seen(), (std::vector<Json>{state("starting"), state("open"), state("open")}));
  EXPECT_EQ(recorder_.created.size(), 1u);
}

TEST_F(Launcher, ALocalhostLinkNeverCounts) {
  const auto seen = launch("localhost,exit=0");
  ASSERT_EQ(seen.size(), 2u);
  // As the localhost link is passed over, the tool counts as having ended without a link. That
  // makes even exit status 0 an error, where the same exit after an accepted link is quiet.
  EXPECT_EQ(seen[1], Json({{"state", "error"},
                           {"title", "Pollenroom could not start"},
                           {"body", "The Pollenroom exited (exit status: 0). Press Pollenroom to start it again."}}));
  EXPECT_TRUE(recorder_.created.empty());
}

TEST_F(Launcher, FourHandOversInARow) {
  const auto seen = launch("handover");
  EXPECT_EQ(seen,
            (std::vector<Json>{state("starting"),
                               state("open"),
                               {{"state", "error"},
                                {"title", "Pollenroom could not be opened"},
                                {"body",
                                 "The Pollenroom kept handing over without a link to open. Press Pollenroom to try "
                                 "again."}}}));
  // The view made in attempt 1 is navigated in attempts 2 to 4, then closed for the error.
  EXPECT_EQ(recorder_.created.size(), 1u);
  // Four attempts in all: one creates the view and the other three find it there and navigate it.
  // "open" appears just once above because only create reports it.
  EXPECT_EQ(recorder_.navigated.size(), 3u);
  for (const auto& link : recorder_.navigated) EXPECT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
  EXPECT_EQ(recorder_.closed, 1);
}

TEST_F(Launcher, BadExitsAndTheirLogs) {
  std::string last_lines;
  for (int i = 61; i <= 100; ++i) last_lines += (i > 61 ? "\n" : "") + std::string("line ") + std::to_string(i);
  struct Case {
    const char* switches;
    Json error;
  };
  // The title depends on whether a link came first: "Pollenroom stopped" after one, "Pollenroom
  // could not start" without. A short output is kept whole, and the "already running" error
  // carries no log.
  const std::vector<Case> cases = {
      {"stderr=100,exit=1",
       {{"state", "error"},
        {"title", "Pollenroom stopped"},
        {"body", "The Pollenroom exited (exit status: 1). Press Pollenroom to start it again."},
        {"log", last_lines}}},
      {"no-link,stderr=2,exit=4",
       {{"state", "error"},
        {"title", "Pollenroom could not start"},
        {"body", "The Pollenroom exited (exit status: 4). Press Pollenroom to start it again."},
        {"log", "line 1\nline 2"}}},
      {"already-running",
       {{"state", "error"},
        {"title", "Pollenroom is already running"},
        {"body",
         "Another Pollenroom (in a terminal or the standalone Pollenroom app) holds this computer's agents. "
         "Stop it (Ctrl+C in its terminal, or quit that app), then press Pollenroom again."}}},
  };
  for (const auto& c : cases) {
    recorder_.statuses.clear();
    // All cases share one launcher. If the view were still marked as existing, the next start
    // would only announce "open" again and never run the tool with the new switches.
    recorder_.exists = false;
    const auto seen = launch(c.switches);
    ASSERT_FALSE(seen.empty()) << c.switches;
    // Only the last status is compared, because an "open" comes before the error in some cases and
    // not in others.
    EXPECT_EQ(seen.back(), c.error) << c.switches;
  }
  // The keys come in their written order.
  const auto text = status_text(error_status("t", "b", ErrorLink{"l", "u"}, "g"));
  EXPECT_EQ(text, R"({"state":"error","title":"t","body":"b","link":{"label":"l","url":"u"},"log":"g"})");
}

TEST_F(Launcher, AStartFailureIsReported) {
  // PATH leads the search list, so the broken "node" in this folder is found before a working one
  // in the system folders.
  env_.path = (home_ / "bin").string();
  env_.home.reset();
  // A "node" that cannot be executed: the first one found is used all the same.
  kw::test::write_file(home_ / "bin/node", "not a program");
  // Readable but without an execute bit, which makes the attempt to run it fail with "Permission
  // denied".
  fs::permissions(home_ / "bin/node", fs::perms::owner_read);
  const auto seen = launch("");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["title"], "Pollenroom could not start");
  EXPECT_EQ(seen[1]["body"], "The Pollenroom exited (could not start " + (home_ / "bin/node").string() +
                                 ": Permission denied). Press Pollenroom to start it again.");
  // No process ever ran, so there is no output to show and the key is left out instead of being
  // empty.
  EXPECT_FALSE(seen[1].contains("log"));
}

TEST_F(Launcher, ASecondStartWhileSearchingAndAStopWhileProbing) {
  // A login shell that hangs keeps the launch in its search.
  const fs::path shell = home_ / "slow-shell";
  write_script(shell, "sleep 60\n");
  env_.shell = shell.string();
  ::setenv("KW_FAKE_AGENTS_PIDFILE", (home_ / "tool.pid").c_str(), 1);
  // Started without the pacer: the clock stands still, so the probe cannot reach its time limit
  // and the launch stays in its search.
  room().start();
  // Once a thread sleeps on the clock the launch is known to be inside the probe, and the second
  // start and the stop are sure to arrive in the middle of it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  room().start();  // nothing happens
  EXPECT_EQ(recorder_.seen(), std::vector<Json>{state("starting")});
  // Quitting now: the child, once started, is killed at once and nothing is reported.
  room().stop();
  // Time may pass only after the stop; with the pacer on earlier, the search could end first and
  // the tool would open normally. The stop itself must therefore return without the clock moving.
  pacer_.run();
  ASSERT_TRUE(room().wait_idle(REAL_LIMIT_MS));
  ::unsetenv("KW_FAKE_AGENTS_PIDFILE");
  EXPECT_EQ(recorder_.seen(), std::vector<Json>{state("starting")});
  EXPECT_TRUE(recorder_.created.empty());
  EXPECT_EQ(*room().child.lock(), std::nullopt);
  // The flag has to be cleared even though the launch was cut short, or later starts would be
  // ignored.
  EXPECT_FALSE(*room().starting.lock());
}

TEST_F(Launcher, AChildThatIgnoresTermIsKilledFiveSecondsLater) {
  ::setenv("KW_FAKE_AGENTS", "ignore-term", 1);
  ::setenv("KW_FAKE_AGENTS_PIDFILE", (home_ / "tool.pid").c_str(), 1);
  pacer_.run();
  room().start();
  // Waits for "starting" and "open" by polling. launch() would not do here, as it waits for the
  // launch to end and this tool keeps running.
  ASSERT_TRUE(kw::test::eventually([&] { return recorder_.seen().size() == 2; }, std::chrono::seconds(60)));
  ::unsetenv("KW_FAKE_AGENTS_PIDFILE");
  const pid_t pid = std::stoi(kw::test::read_file(home_ / "tool.pid"));
  ASSERT_EQ(*room().child.lock(), pid);
  const std::int64_t before = clock_.mono_ms();
  room().stop();
  // stop() returns only when the child is gone, so the whole grace period shows on the manual
  // clock: 5000 ms, or 100 steps of the pacer.
  EXPECT_GE(clock_.mono_ms() - before, 5000);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  ASSERT_TRUE(room().wait_idle(REAL_LIMIT_MS));
  // A stop changes no status.
  EXPECT_EQ(recorder_.seen(), (std::vector<Json>{state("starting"), state("open")}));
}

// Whether a process has ended: gone, or a zombie that nobody reaps yet.
bool ended(pid_t pid) {
  // The line reads like "123 (node) S 1 ...", with the state two characters after the closing
  // bracket. The search runs from the back because the name itself may contain brackets. An empty
  // text, with no bracket to find, counts as ended.
  const std::string stat = kw::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

TEST_F(Launcher, AStopEndsWhatTheToolStarted) {
  ::setenv("KW_FAKE_AGENTS_CHILD_PIDFILE", (home_ / "child.pid").c_str(), 1);
  pacer_.run();
  room().start();
  ASSERT_TRUE(kw::test::eventually([&] { return recorder_.seen().size() == 2; }, std::chrono::seconds(60)));
  ::unsetenv("KW_FAKE_AGENTS_CHILD_PIDFILE");
  const pid_t started = std::stoi(kw::test::read_file(home_ / "child.pid"));
  // Checked before the stop, so that an end seen afterwards is the stop's doing and not a process
  // that had already gone.
  ASSERT_FALSE(ended(started));
  room().stop();
  // Polled in real time, since this process is the tool's child and not the launcher's: its end
  // may come slightly later than the return of stop().
  EXPECT_TRUE(kw::test::eventually([&] { return ended(started); }, std::chrono::seconds(30)));
  ::kill(started, SIGKILL);
}

// The application killed outright can stop nothing: the tool ends with it all the same. The
// holder program starts the tool as the application does and is killed; the tool, left
// without a parent, comes to this process, which waits for its end.
TEST(LauncherProcess, TheToolEndsWithAKilledApplication) {
  kw::test::TempDir home;
  const fs::path pidfile = home / "tool.pid";
  const std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH")),   "HOME=" + home.path().string(),
      "SHELL=" + (home / "no-such-shell").string(), std::string("KW_AGENTS_SCRIPT=") + KW_FAKE_AGENTS_JS,
      "KW_FAKE_AGENTS_PIDFILE=" + pidfile.string(),
  };
  // Makes this process the new parent of orphaned descendants. Without it the tool would pass to
  // another process and the waitpid below could never collect it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto holder = spawn(KW_POLLENROOM_HOLDER, {}, &env, std::nullopt, false, false);
  ASSERT_TRUE(holder);
  pid_t tool = 0;
  // A failed expectation here does not leave the test, so the holder is still killed and the
  // subreaper setting still undone when the tool never writes its pid.
  EXPECT_TRUE(kw::test::eventually(
      [&] {
        const std::string text = kw::test::read_file(pidfile);
        // The file can be missing or still empty at first; 0 stands for "not yet" and keeps the
        // polling going.
        tool = text.empty() ? 0 : std::stoi(text);
        return tool > 0;
      },
      std::chrono::seconds(60)));
  ::kill(holder->pid, SIGKILL);
  ::waitpid(holder->pid, nullptr, 0);
  // With 0 waitpid would mean any child of this process group and kill the whole group, so
  // everything below needs a real pid.
  if (tool > 0) {
    const bool gone =
        kw::test::eventually([&] { return ::waitpid(tool, nullptr, WNOHANG) == tool; }, std::chrono::seconds(30));
    EXPECT_TRUE(gone) << "the tool outlived the killed application";
    // Removes a tool that outlived the holder, so that a failed run leaves no process behind.
    if (!gone) {
      ::kill(tool, SIGKILL);
      ::waitpid(tool, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---- placement, routes, theme

TEST(PollenroomView, Routes) {
  // 2 + 198 = 200 bytes, the longest route accepted; the case with one more "a" is the first
  // length refused.
  const std::string long_route = "#/" + std::string(198, 'a');
  struct Case {
    std::string route;
    bool ok;
  };
  // A route starts with "#/" and goes on with a limited set of ASCII characters. "%20" passes as
  // plain text, while a real space, a second "#", an angle bracket or the two bytes of an accented
  // letter make the whole route invalid.
  for (const auto& c : std::vector<Case>{{"#/", true},
                                         {"#/approvals", true},
                                         {"#/new?x=1&y=%20.z_-", true},
                                         {long_route, true},
                                         {long_route + "a", false},  // 201 bytes
                                         {"#", false},
                                         {"", false},
                                         {"#/a b", false},
                                         {"#/caf\xc3\xa9", false},
                                         {"/#/new", false},
                                         {"#new", false},
                                         {"#/a#b", false},
                                         {"#/<script>", false}})
    EXPECT_EQ(valid_route(c.route), c.ok) << c.route;
  EXPECT_EQ(route_script("#/new"), R"(location.hash = "#/new")");
  EXPECT_EQ(theme_script(true),
            "(function(d){d.setAttribute('data-theme','dark');d.classList.toggle('dark',true);"
            "d.style.colorScheme='dark';})(document.documentElement)");
  // Light does more than skip the dark steps: it sets its own attribute and colour scheme and
  // takes the "dark" class off, so it also undoes an earlier dark theme.
  EXPECT_EQ(theme_script(false),
            "(function(d){d.setAttribute('data-theme','light');d.classList.toggle('dark',false);"
            "d.style.colorScheme='light';})(document.documentElement)");
}

TEST(PollenroomView, RectsAsObjectsOrArrays) {
  struct Case {
    Json value;
    std::optional<Rect> rect;
    std::string refusal;
  };
  // Unknown keys of an object are ignored, but an array must have exactly four numbers; too few
  // and too many give different messages. Fractions are kept as they are, so a height of 0.5 is
  // still 0.5 at this stage, and numbers written as strings are refused.
  const std::vector<Case> cases = {
      {{{"x", 10}, {"y", 20.5}, {"width", 300}, {"height", 0.5}, {"other", "kept out"}}, Rect{10, 20.5, 300, 0.5}, ""},
      {Json::array({10, 20.5, 300, 0.5}), Rect{10, 20.5, 300, 0.5}, ""},
      {{{"x", 1}, {"y", 2}, {"width", 3}}, std::nullopt, "missing field `height`"},
      {Json::array({1, 2, 3}), std::nullopt, "invalid length 3, expected struct Rect with 4 elements"},
      {Json::array({1, 2, 3, 4, 5}), std::nullopt, "invalid length 5, expected fewer elements in array"},
      {{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}, std::nullopt, "invalid type: found a string, expected f64"},
      {"10,20", std::nullopt, "invalid type: found a string, expected struct Rect"},
  };
  for (const auto& c : cases) {
    auto read = read_rect(c.value);
    if (c.rect) {
      // An assertion and not an expectation, because the next line reads the value, which is there
      // only on success.
      ASSERT_TRUE(read) << c.value << read.error();
      EXPECT_EQ(*read, *c.rect) << c.value;
    } else {
      ASSERT_FALSE(read) << c.value;
      EXPECT_EQ(read.error(), c.refusal) << c.value;
    }
  }
}

}  // namespace
