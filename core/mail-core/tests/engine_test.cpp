#include "mail_core/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "captured_log.hpp"
#include "engine_fixture.hpp"
#include "mail_core/diagnostics.hpp"

namespace kw {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

EngineOptions options_for(const std::filesystem::path& dir, bool background = false) {
  return EngineOptions{"http://127.0.0.1:9/v1//", dir, std::string(test::TEST_DB_KEY), background};
}

TEST(EngineOpen, EmptyFolderGivesAFreshStoreAndTheOpenedLine) {
  test::TempDir dir;
  test::CapturedLog log;
  const auto data = dir / "nested" / "data";
  auto engine = Engine::open(options_for(data));
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_TRUE(std::filesystem::exists(data / "mail.db"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("INFO  mail_core: engine opened accounts=0 background=false")));

  // The initial members.
  EXPECT_EQ((*engine)->device_info.lock()->name, "Linux computer");
  EXPECT_EQ((*engine)->device_info.lock()->platform, "linux");
  EXPECT_EQ((*engine)->view_state.lock()->folder, "inbox");
  EXPECT_TRUE((*engine)->view_state.lock()->focused);
  EXPECT_EQ((*engine)->live_state.lock()->base_delay_ms, 2000);
  EXPECT_EQ((*engine)->live_state.lock()->mode, 1);
  EXPECT_EQ((*engine)->rate_limit_wait_ms(), 0);
  EXPECT_EQ((*engine)->api().base_url(), "http://127.0.0.1:9/v1");
}

TEST(EngineOpen, ReopenRecoversSendsLoadsTokensAndFollowsTheSharingSetting) {
  test::TempDir dir;
  {
    auto engine = Engine::open(options_for(dir.path()));
    ASSERT_TRUE(engine);
    auto db = (*engine)->db();
    ASSERT_TRUE(db.run("INSERT INTO accounts (id, address, added_at) VALUES ('a1', 'ann@example.test', 1), ('a2', 'bo@example.test', 2)"));
    ASSERT_TRUE(db.run("INSERT INTO secrets (account_id, kind, value) VALUES "
                       "('a1', 'token', 'tok-a1-secret'), ('a1', 'token_exp', '1700000600'), "
                       "('a2', 'token', 'tok-a2-secret'), ('a2', 'token_exp', 'soon')"));
    ASSERT_TRUE(db.run("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, created_at) "
                       "VALUES ('o1', 'a1', 'd1', '{}', 'k1', 'sending', 0, 0)"));
    ASSERT_TRUE(store::set_setting(db, "share_diagnostics", "on"));
  }
  diagnostics::swap_sharing(false);
  // A second process opens the same folder with the same key.
  EXPECT_TRUE(test::run_in_child([&] {
    test::CapturedLog log;
    auto engine = Engine::open(options_for(dir.path()));
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_TRUE(log.contains("engine opened accounts=2 background=false"));
    EXPECT_TRUE(diagnostics::sharing_enabled());  // even with background off
    auto cache = (*engine)->token_cache.lock();
    ASSERT_EQ(cache->size(), 2u);
    EXPECT_EQ(cache->at("a1").token, "tok-a1-secret");
    EXPECT_EQ(cache->at("a1").expires_at, 1700000600);
    EXPECT_EQ(cache->at("a2").expires_at, 0);  // unreadable expiry counts as expired
  }));
  auto engine = Engine::open(options_for(dir.path()));
  ASSERT_TRUE(engine);
  auto db = (*engine)->db();
  auto st = db.query("SELECT state FROM outbox WHERE id = 'o1'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->text(0), "queued");
}

TEST(EngineOpen, FailuresAreCodedErrors) {
  test::TempDir dir;
  ASSERT_TRUE(Engine::open(options_for(dir.path())));
  auto wrong = Engine::open(EngineOptions{"http://127.0.0.1:9/v1", dir.path(), std::string(64, 'f'), false});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "storage");

  test::write_file(dir / "plain-file", "x");
  auto not_a_dir = Engine::open(options_for(dir / "plain-file" / "data"));
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(not_a_dir.error().code, "file");
}

TEST(EngineEvents, EmitWithoutReceiverDropsAndReceiversSeeLaterEvents) {
  test::EngineFixture fx;
  fx.engine().emit(events::AccountsChanged{});  // nobody listens: dropped, no failure
  auto rx = fx.engine().subscribe();
  fx.engine().emit(events::MessagesChanged{"a1"});
  auto item = rx.try_recv();
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<EngineEvent>(*item));
  EXPECT_EQ(std::get<EngineEvent>(*item), EngineEvent(events::MessagesChanged{"a1"}));
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(EngineSettings, SetSettingSwitchesSharingAtOnce) {
  test::EngineFixture fx;
  diagnostics::swap_sharing(false);
  test::CapturedLog log;
  ASSERT_TRUE(fx.engine().set_setting("share_diagnostics", "on"));
  EXPECT_TRUE(diagnostics::sharing_enabled());
  EXPECT_TRUE(log.contains("share diagnostics changed on=true"));
  ASSERT_TRUE(fx.engine().set_setting("share_diagnostics", "ON"));
  EXPECT_FALSE(diagnostics::sharing_enabled());
  ASSERT_TRUE(fx.engine().set_setting("theme", "dark"));
  auto settings = store::load_settings(fx.engine().store());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("theme"), "dark");
}

// The shell's `mail` job holds the engine: when the window has let go of it first, the engine
// closes on that job's thread, and its store is closed (the log of a store closed last is gone).
TEST(EngineClose, AnEngineReleasedByItsOwnWorkerJobClosesItsStore) {
  test::TempDir dir;
  EXPECT_TRUE(test::run_in_child(
      [&] {
        auto engine = Engine::open(options_for(dir.path()));
        ASSERT_TRUE(engine) << engine.error().message;
        ASSERT_TRUE((*engine)->set_setting("theme", "dark"));
        ASSERT_TRUE(std::filesystem::exists(dir / "mail.db-wal"));
        Engine& held = **engine;
        held.workers().submit([last = std::move(*engine)] { (void)last->data_dir(); });
        EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(dir / "mail.db-wal"); }));
      },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace kw
