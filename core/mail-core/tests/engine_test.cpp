/*
 * Opens engines over temporary folders and checks what an open makes, recovers and refuses, then
 * what the running engine passes on to its modules. Opening goes from the key's form to the folder
 * to the store, and each failure comes back as a coded error. Tests that need a second opener or a
 * close on another thread run in a child process. The sharing switch of the diagnostics lives
 * outside any one engine, so tests that read it set it first.
 */
#include "mail_core/engine.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "auth/auth.hpp"
#include "captured_log.hpp"
#include "diagnostics/diagnostics_internal.hpp"
#include "engine_fixture.hpp"
#include "live/live.hpp"
#include "mail_core/rpc.hpp"
#include "mail_core/services.hpp"
#include "settings/settings.hpp"
#include "state/engine_internal.hpp"
#include "view/view.hpp"

namespace kw {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The two slashes at the end of the service address are there to be trimmed; the first test
// expects the base URL without them. The key is the shared test key, so engines opened on the same
// folder can read each other's store.
EngineOptions options_for(const std::filesystem::path& dir, bool background = false) {
  return EngineOptions{"http://127.0.0.1:9/v1//", dir, std::string(test::TEST_DB_KEY), background};
}

TEST(EngineOpen, EmptyFolderGivesAFreshStoreAndTheOpenedLine) {
  test::TempDir dir;
  test::CapturedLog log;
  // Neither folder level exists yet, so the open has to create both. The data folder itself must
  // be closed to group and others, which the mode 0700 below checks.
  const auto data = dir / "nested" / "data";
  auto engine = Engine::open(options_for(data));
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_TRUE(std::filesystem::exists(data / "mail.db"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("INFO  mail_core: engine opened accounts=0 background=false")));

  // The modules' initial state.
  EXPECT_EQ(auth::device(**engine).name, "Linux computer");
  EXPECT_EQ(auth::device(**engine).platform, "linux");
  EXPECT_EQ(view::current(**engine).folder, "inbox");
  EXPECT_TRUE(view::current(**engine).focused);
  EXPECT_EQ(live::base_delay_ms(**engine), 2000);
  EXPECT_EQ(live::mode(**engine), live::LiveMode::Focused);
  EXPECT_EQ((*engine)->state().rate_limit.wait_ms(), 0);
  EXPECT_EQ((*engine)->api().base_url(), "http://127.0.0.1:9/v1");
}

TEST(EngineOpen, ReopenRecoversSendsLoadsTokensAndFollowsTheSharingSetting) {
  test::TempDir dir;
  {
    // The block closes this engine before the folder is opened again, so what follows is read from
    // the disk and not from its memory.
    auto engine = Engine::open(options_for(dir.path()));
    ASSERT_TRUE(engine);
    auto db = (*engine)->db();
    ASSERT_TRUE(
        db.run("INSERT INTO accounts (id, address, added_at) VALUES ('a1', 'ann@example.test', 1), ('a2', "
               "'bo@example.test', 2)"));
    // One expiry is a number and the other is a word. The word must not fail the open; it is read
    // as 0, which leaves the token expired.
    ASSERT_TRUE(
        db.run("INSERT INTO secrets (account_id, kind, value) VALUES "
               "('a1', 'token', 'tok-a1-secret'), ('a1', 'token_exp', '1700000600'), "
               "('a2', 'token', 'tok-a2-secret'), ('a2', 'token_exp', 'soon')"));
    // A send that was under way when the engine ended. Left as "sending" it would wait for a
    // worker that no longer exists, so opening puts it back to "queued".
    ASSERT_TRUE(
        db.run("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, created_at) "
               "VALUES ('o1', 'a1', 'd1', '{}', 'k1', 'sending', 0, 0)"));
    ASSERT_TRUE(store::set_setting(db, "share_diagnostics", "on"));
  }
  // Switches sharing off first, so finding it on in the child proves that the open applied the
  // stored setting.
  diagnostics::swap_sharing(false);
  // A second process opens the same folder with the same key.
  EXPECT_TRUE(test::run_in_child([&] {
    test::CapturedLog log;
    auto engine = Engine::open(options_for(dir.path()));
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_TRUE(log.contains("engine opened accounts=2 background=false"));
    EXPECT_TRUE(diagnostics::sharing_enabled());  // even with background off
    const auto a1 = auth::cached_session(**engine, "a1");
    const auto a2 = auth::cached_session(**engine, "a2");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(auth::cached_session(**engine, "a3"));
    EXPECT_EQ(a1->token, "tok-a1-secret");
    EXPECT_EQ(a1->expires_at, 1700000600);
    EXPECT_EQ(a2->expires_at, 0);  // unreadable expiry counts as expired
  }));
  // The child has opened the store before this, so either open may have put the send back in the
  // queue; what counts is that the row is not left in "sending".
  auto engine = Engine::open(options_for(dir.path()));
  ASSERT_TRUE(engine);
  auto db = (*engine)->db();
  auto st = db.query("SELECT state FROM outbox WHERE id = 'o1'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->text(0), "queued");
}

TEST(EngineOpen, FailuresAreCodedErrors) {
  test::TempDir dir;
  // Makes the store with the test key; the temporary engine is gone at the end of the statement.
  // The second key is well-formed but different, so the refusal comes from reading the store and
  // not from the check of the key's form.
  ASSERT_TRUE(Engine::open(options_for(dir.path())));
  auto wrong = Engine::open(EngineOptions{"http://127.0.0.1:9/v1", dir.path(), std::string(64, 'f'), false});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "storage");

  // A plain file stands where a parent folder is needed, so the data folder cannot be made. That
  // is a "file" error, distinct from the "storage" errors of the store itself.
  test::write_file(dir / "plain-file", "x");
  auto not_a_dir = Engine::open(options_for(dir / "plain-file" / "data"));
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(not_a_dir.error().code, "file");
}

TEST(EngineOpen, AMalformedKeyIsRefusedBeforeAnythingIsMade) {
  test::TempDir dir;
  // The keys are too short, 64 characters with a "g" at the end, one character too long, and
  // empty. The check must come before the folder is made, in both modes, or a refused open would
  // leave an empty folder behind.
  for (const bool background : {false, true}) {
    for (const std::string& key :
         {std::string("short"), std::string(63, 'a') + "g", std::string(65, 'a'), std::string()}) {
      SCOPED_TRACE(key);
      auto options = options_for(dir / "data", background);
      options.db_key = key;
      auto refused = Engine::open(options);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, "storage");
      EXPECT_EQ(refused.error().message,
                "The mail database on this device could not be read (the database key is not 64 hexadecimal "
                "characters).");
      EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    }
  }
}

// What a store file can look like after a crash, a bad copy or another program.
TEST(EngineOpen, DamagedStoresGiveAStorageErrorOrANewStoreAndStayAsTheyWere) {
  test::TempDir made;
  {
    auto engine = Engine::open(options_for(made.path()));
    ASSERT_TRUE(engine) << engine.error().message;
    ASSERT_TRUE(settings::change((*engine)->store(), "k", "v"));
  }
  // Read after the engine above has closed, so the bytes are those of a finished file.
  const std::string good = test::read_file(made / "mail.db");
  // The damage cases count on at least four pages of 4096 bytes: one flips bytes inside the third
  // page, and one cuts at half the size plus 1000, which then falls in the middle of a page.
  ASSERT_GE(good.size(), 4u * 4096);
  auto plain_sqlite = [](const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE accounts (id TEXT); INSERT INTO accounts VALUES ('x');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  };
  auto flip = [](std::string bytes, std::size_t at) {
    // Exclusive-or with a non-zero value changes each byte it touches, whatever was there. The
    // second bound keeps the 64-byte run inside the file.
    for (std::size_t i = at; i < at + 64 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    return bytes;
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;  // makes mail.db in the folder
    bool new_store;
  };
  // Only the empty file counts as a new store, since it holds nothing that could be lost. The
  // others must end in a storage error, including a readable SQLite file that was never encrypted.
  const Case cases[] = {
      {"corrupted first page", [&](const auto& db) { test::write_file(db, flip(good, 100)); }, false},
      {"corrupted later page", [&](const auto& db) { test::write_file(db, flip(good, 2 * 4096 + 100)); }, false},
      {"truncated mid-page", [&](const auto& db) { test::write_file(db, good.substr(0, good.size() / 2 + 1000)); },
       false},
      {"truncated to one page", [&](const auto& db) { test::write_file(db, good.substr(0, 4096)); }, false},
      {"empty file", [&](const auto& db) { test::write_file(db, ""); }, true},
      {"a folder in its place", [&](const auto& db) { std::filesystem::create_directory(db); }, false},
      {"plain SQLite", [&](const auto& db) { plain_sqlite(db); }, false},
      {"not a database", [&](const auto& db) { test::write_file(db, std::string(8192, 'x')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto db = dir / "mail.db";
    c.make(db);
    // Noted before the open, because a folder has no bytes to compare and must still be a folder
    // afterwards.
    const bool folder = std::filesystem::is_directory(db);
    const std::string before = folder ? std::string() : test::read_file(db);
    {
      auto engine = Engine::open(options_for(dir.path()));
      if (c.new_store) {
        ASSERT_TRUE(engine) << engine.error().message;
        EXPECT_TRUE((*engine)->db().query("SELECT count(*) FROM accounts"));
        continue;
      }
      if (engine) {
        // Opened over a damage the open did not read: the damage shows as a storage error where it is read.
        auto db_guard = (*engine)->db();
        // Reads two tables and then checks the whole file, so that damage in a page the open did
        // not touch still comes to light.
        auto scan =
            db_guard.exec("SELECT count(*) FROM messages; SELECT count(*) FROM settings; PRAGMA integrity_check;");
        EXPECT_FALSE(scan) << "a damaged store read as sound";
        if (!scan) {
          EXPECT_EQ(scan.error().code, "storage");
        }
      } else {
        EXPECT_EQ(engine.error().code, "storage") << engine.error().message;
      }
    }
    EXPECT_EQ(std::filesystem::is_directory(db), folder);
    if (!folder) {
      // Compares inside EXPECT_TRUE so that a failure prints the short message and not two binary
      // files.
      EXPECT_TRUE(test::read_file(db) == before) << "the file changed";
    }
  }
}

TEST(EngineDoor, TheDatabaseKeyForm) {
  // Both cases of the hexadecimal letters are accepted, and the length must be exactly 64.
  EXPECT_TRUE(engine::is_database_key(std::string(64, 'a')));
  EXPECT_TRUE(engine::is_database_key(std::string(32, 'A') + std::string(32, '0')));
  EXPECT_FALSE(engine::is_database_key(std::string(63, 'a')));
  EXPECT_FALSE(engine::is_database_key(std::string(65, 'a')));
  EXPECT_FALSE(engine::is_database_key(std::string(63, 'a') + "g"));
  EXPECT_FALSE(engine::is_database_key(""));
}

// What the shell's set-up changes through the door reaches the modules that keep it.
TEST(EngineDoor, ServicesReachTheirModules) {
  test::EngineFixture fx;
  services::set_device_name(fx.engine(), "ann-laptop");
  EXPECT_EQ(auth::device(fx.engine()).name, "ann-laptop");
  EXPECT_EQ(auth::device(fx.engine()).platform, "linux");
  services::set_live_mode(fx.engine(), services::LiveMode::Always);
  EXPECT_EQ(live::mode(fx.engine()), services::LiveMode::Always);
  // The export's name rule, which the shell's save dialog follows.
  for (const char* kept : {"a.txt", "a.TXT", "/x/b.Log", "c.log"})
    EXPECT_TRUE(services::has_log_extension(kept)) << kept;
  // The last extension decides, so "a.txt.gz" is refused, and ".txt" alone is a bare name without
  // an extension.
  for (const char* other : {"a", "a.text", "a.txt.gz", ".txt", "a.tx", "a.logs"}) {
    EXPECT_FALSE(services::has_log_extension(other)) << other;
  }
}

TEST(EngineEvents, EmitWithoutReceiverDropsAndReceiversSeeLaterEvents) {
  test::EngineFixture fx;
  fx.engine().emit(events::AccountsChanged{});  // nobody listens: dropped, no failure
  auto rx = fx.engine().subscribe();
  fx.engine().emit(events::MessagesChanged{"a1"});
  auto item = rx.try_recv();
  ASSERT_TRUE(item.has_value());
  // What is received can hold something other than an event, so the kind is checked before the
  // value is taken out.
  ASSERT_TRUE(std::holds_alternative<EngineEvent>(*item));
  EXPECT_EQ(std::get<EngineEvent>(*item), EngineEvent(events::MessagesChanged{"a1"}));
  // Nothing more is waiting, which shows that the event sent before the subscription was dropped
  // and not kept for later.
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(EngineSettings, SetSettingSwitchesSharingAtOnce) {
  test::EngineFixture fx;
  diagnostics::swap_sharing(false);
  test::CapturedLog log;
  auto set = [&](const char* key, const char* value) {
    return rpc::call(fx.engine(), "setSetting", Json{{"key", key}, {"value", value}});
  };
  ASSERT_TRUE(set("share_diagnostics", "on"));
  EXPECT_TRUE(diagnostics::sharing_enabled());
  EXPECT_TRUE(log.contains("share diagnostics changed on=true"));
  // Only the exact lower-case "on" switches sharing on; any other value, here "ON", is stored but
  // counts as off.
  ASSERT_TRUE(set("share_diagnostics", "ON"));
  EXPECT_FALSE(diagnostics::sharing_enabled());
  ASSERT_TRUE(set("theme", "dark"));
  auto all = services::settings(fx.engine());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("theme"), "dark");
}

// The restart after an update: background tasks end what they write, then no call reaches the
// store until the hold is dropped.
TEST(EngineDoor, TheRestartHoldStopsTasksAndHoldsTheStore) {
  test::EngineFixture fx;
  // The task writes only after it has been asked to stop. If the hold shut the store before the
  // tasks had ended, this write would be lost and the reader below would not find it.
  fx.engine().tasks().spawn("writer", [&fx](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)settings::change(fx.engine().store(), "written_at_stop", "yes");
  });
  // By the time this returns the tasks have ended, hence the count of 0, and the store stays held
  // until the returned value is dropped.
  auto hold = services::hold_for_restart(fx.engine());
  EXPECT_EQ(fx.engine().tasks().size(), 0u);
  std::atomic<bool> answered{false};
  // A second thread makes the call because it has to block; on this thread it would wait for a
  // hold that nobody could release.
  std::thread call([&] {
    auto all = services::settings(fx.engine());
    EXPECT_TRUE(all && all->at("written_at_stop") == "yes");
    answered = true;
  });
  // Expects the wait to run out: 50 milliseconds without an answer show that the call is being
  // held. Only after the reset may the thread be joined.
  EXPECT_FALSE(test::eventually([&] { return answered.load(); }, std::chrono::milliseconds(50)));
  hold.reset();
  call.join();
  EXPECT_TRUE(answered);
}

// The shell's `mail` job holds the engine: when the window has let go of it first, the engine
// closes on that job's thread, and its store is closed (the log of a store closed last is gone).
TEST(EngineClose, AnEngineReleasedByItsOwnWorkerJobClosesItsStore) {
  test::TempDir dir;
  EXPECT_TRUE(test::run_in_child(
      [&] {
        auto engine = Engine::open(options_for(dir.path()));
        ASSERT_TRUE(engine) << engine.error().message;
        ASSERT_TRUE(settings::change((*engine)->store(), "theme", "dark"));
        ASSERT_TRUE(std::filesystem::exists(dir / "mail.db-wal"));
        // Keeps a reference, because the next line moves the engine's pointer into the job while
        // still calling the engine. The job then holds the last pointer, and the engine ends on
        // one of its own worker threads.
        Engine& held = **engine;
        held.workers().submit([last = std::move(*engine)] { (void)last->data_dir(); });
        // The close happens on the other thread, so the disappearance of the log file is polled
        // for.
        EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(dir / "mail.db-wal"); }));
      },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace kw
