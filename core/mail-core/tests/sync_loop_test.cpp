/*
 * Tests when the engine syncs and what it asks the service for: the length of its waits, one cycle
 * over the accounts, the background loop, and the refresh and loadOlder calls. The fixture signs
 * an engine in to two mailboxes on a fake service and pins the jitter draw, so waits are exact. A
 * cycle test first brings both accounts onto the change feed, then runs one step and compares the
 * fake's request log with the folders and feed pages expected. Time comes from a manual clock, so
 * the loop moves on when a test advances the clock or wakes it.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "live/live.hpp"
#include "mail_core/rpc.hpp"
#include "push/push.hpp"
#include "signed_in_test.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "test_support.hpp"
#include "view/view.hpp"

namespace kw::sync {
namespace {

namespace fake = test::fake;
using nlohmann::json;

constexpr std::int64_t MINUTE_MS = 60'000;

// A jitter source fixed at one draw for the life of the guard: 0.5 is the factor 1.0.
struct FixedJitter {
  explicit FixedJitter(double draw = 0.5) {
    set_jitter_source([draw] { return draw; });
  }
  // Drops the source instead of bringing back an earlier one, so once a nested guard ends, the
  // outer guard's draw is gone too.
  ~FixedJitter() { set_jitter_source(nullptr); }
};

// The factor is 0.8 + 0.4 * draw and the product is cut to whole milliseconds: 0.999999 gives
// 1199.9996, so 1199. A draw of 1.0 is thrown away and the next one, 0.25, gives 0.9, so 900. A
// product too big for 64 bits stays at UINT64_MAX instead of wrapping.
TEST(Jitter, FactorsFrom0Point8ToBelow1Point2AndDrawsOfOneOrMoreAgain) {
  struct Case {
    std::vector<double> draws;
    std::uint64_t ms, want;
  } cases[] = {
      {{0.0}, 1000, 800},       {{0.5}, 30000, 30000}, {{0.999999}, 1000, 1199},
      {{1.0, 0.25}, 1000, 900}, {{0.5}, 0, 0},         {{0.75}, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    // Hands out the case's draws in turn and then repeats the last one, so an extra draw stays
    // inside the vector. The lambda refers to locals of this loop, so the source must be dropped
    // before jitter is called after it.
    set_jitter_source([&] { return c.draws[std::min(next++, c.draws.size() - 1)]; });
    EXPECT_EQ(jitter(c.ms), c.want) << c.ms;
  }
  set_jitter_source(nullptr);
  // With no source set, jitter draws for itself. The bounds are 10000 * 0.8 = 8000, included, and
  // 10000 * 1.2 = 12000, excluded.
  for (int i = 0; i < 200; ++i) {
    const auto ms = jitter(10'000);
    EXPECT_GE(ms, 8'000u);
    EXPECT_LT(ms, 12'000u);
  }
}

// The wait is the larger of a base and a back-off. The base is 30 s, or 120 s when unfocused or
// when the inbox is in view with every account live, and slow mode doubles it. The back-off is 10
// s, doubled for each failure after the first up to the fifth: three failures give 40 s, which
// beats a base of 30 s but not slow mode's 60 s.
TEST(LoopWait, BaseSlowModeAndFailureBackOff) {
  FixedJitter fixed;
  struct Case {
    const char* name;
    LoopWait wait;
    std::uint64_t ms;
  } cases[] = {
      {"focused on the inbox", {.focused = true, .inbox = true, .all_live = false}, 30'000},
      {"unfocused", {.focused = false, .inbox = true, .all_live = false}, 120'000},
      {"inbox with every account live", {.focused = true, .inbox = true, .all_live = true}, 120'000},
      {"another folder with every account live", {.focused = true, .inbox = false, .all_live = true}, 30'000},
      {"slow mode focused", {.focused = true, .slow = true}, 60'000},
      {"slow mode unfocused", {.focused = false, .slow = true}, 240'000},
      {"one failure", {.failures = 1}, 30'000},
      {"three failures", {.failures = 3}, 40'000},
      {"four failures", {.failures = 4}, 80'000},
      {"five failures", {.failures = 5}, 160'000},
      {"more than five count as five", {.failures = 9}, 160'000},
      {"unfocused after two failures", {.focused = false, .failures = 2}, 120'000},
      {"slow mode after three failures", {.slow = true, .failures = 3}, 60'000},
  };
  for (const auto& c : cases) EXPECT_EQ(loop_wait_ms(c.wait), c.ms) << c.name;
  // Replaces the draw of the guard above; 0.0 is the factor 0.8. Base and back-off are jittered
  // separately, before the larger one is taken.
  FixedJitter low(0.0);
  EXPECT_EQ(loop_wait_ms({.failures = 1}), 24'000u);  // jitter(30000) = 24000 beats jitter(10000)
}

class SyncLoopTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    serve_mail();
    boxes_.add(ann());
    boxes_.add({.id = "mb2", .address = "bo@x.test", .password = "pw", .display_name = "Bo", .color = ""});
    open_signed_in({{"ann@x.test"}, {"bo@x.test"}});
  }
  // Assigning an empty jthread asks a running loop to stop and joins it, so the loop has left the
  // engine before the fixture is taken down. Where no loop was started this does nothing.
  void TearDown() override { loop_ = {}; }
  void run(const std::string& sql) {
    auto db = engine().db();
    // A failed ASSERT returns from this helper alone; the calling test goes on. The same holds for
    // synced_once().
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  void deliver(const std::string& box, const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) {
      // Message 0 is the newest, one minute old, and each later one is a minute older, so the
      // index order is also the service's newest-first order.
      mail_->deliver(box, {.folder = folder,
                           .from = "cy@y.test",
                           .subject = folder + " " + std::to_string(i),
                           .received_at = clock_.wall_ms() - (i + 1) * MINUTE_MS});
    }
  }

  // Per mailbox, the folders listed and feed pages asked for since the last look ("changes" for
  // the feed, "devices" for a push registration).
  std::map<std::string, std::multiset<std::string>> asked() {
    std::map<std::string, std::multiset<std::string>> out;
    for (const auto& r : fake_.requests()) {
      const auto bearer = r.header("authorization");
      // A request without a bearer token cannot be assigned to a mailbox and is left out; the
      // prefix cut off below is 7 characters long.
      if (!bearer || !bearer->starts_with("Bearer ")) continue;
      const std::string box = boxes_.mailbox_of_token(bearer->substr(7));
      if (r.path == "/v1/mailbox/messages") {
        // For "folder=sent&limit=50" the value starts at 0 + 7 and is 11 - 0 - 7 = 4 characters
        // long. With no "&" after it the length becomes huge and substr stops at the end of the
        // query.
        const auto at = r.query.find("folder=");
        out[box].insert(r.query.substr(at + 7, r.query.find('&', at) - at - 7));
      } else if (r.path == "/v1/mailbox/changes") {
        out[box].insert("changes");
      } else if (r.path == "/v1/mailbox/devices") {
        out[box].insert("devices");
      }
    }
    // Emptying the log here is what lets the cases of a table be compared one by one; a second
    // call without new requests returns an empty map.
    fake_.clear_log();
    return out;
  }
  // Counts without emptying the log, so the loop test sees running totals that grow by two per
  // cycle, one request for each account.
  std::size_t feed_requests() {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == "/v1/mailbox/changes";
    return n;
  }

  // Both accounts synced once: each follows the feed from its cursor and has passed the inbox.
  void synced_once() {
    ASSERT_TRUE(sync_account(engine(), "mb1"));
    ASSERT_TRUE(sync_account(engine(), "mb2"));
    ASSERT_TRUE(feed_active(engine(), "mb1"));
    ASSERT_TRUE(feed_active(engine(), "mb2"));
    fake_.clear_log();
  }

  bool cycle(const ViewState& view) {
    bool all_live = false;
    return sync_cycle(engine(), view, all_live);
  }
  // Declared before loop_, so it is destroyed after it: a loop thread still running would be
  // joined while the draw is still fixed.
  FixedJitter jitter_;
  std::jthread loop_;
};

using Asked = std::map<std::string, std::multiset<std::string>>;

TEST_F(SyncLoopTest, CycleSyncsActiveAccountsRetriesPushAndPassesTheViewedFolder) {
  synced_once();
  ASSERT_TRUE(sync_folder(engine(), "mb1", "sent"));  // mb1 has passed "sent", mb2 never
  {
    auto db = engine().db();
    // With a device token stored, the next cycle registers it for both accounts. The first case
    // therefore expects "devices" for each, and the later ones expect none because the
    // registration is done.
    ASSERT_TRUE(auth::write_secret(db, "", "push_token", push::push_token_record({"fcm", "tok"})));
  }
  fake_.clear_log();

  // The cases share one engine, so their order matters: a folder passed in one case is vouched for
  // by the feed in the next.
  struct Case {
    const char* name;
    ViewState view;
    Asked asked;
  } cases[] = {
      {"focused on sent, every account: only where the feed does not vouch for it",
       {.focused = true, .account_id = std::nullopt, .folder = "sent"},
       {{"mb1", {"changes", "devices"}}, {"mb2", {"changes", "devices", "sent"}}}},
      {"the inbox needs no extra pass",
       {.focused = true, .account_id = std::nullopt, .folder = "inbox"},
       {{"mb1", {"changes"}}, {"mb2", {"changes"}}}},
      {"a view on one account passes only that one",
       {.focused = true, .account_id = "mb1", .folder = "archive"},
       {{"mb1", {"archive", "changes"}}, {"mb2", {"changes"}}}},
      {"unfocused: no extra pass",
       {.focused = false, .account_id = std::nullopt, .folder = "trash"},
       {{"mb1", {"changes"}}, {"mb2", {"changes"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(cycle(c.view)) << c.name;
    EXPECT_EQ(asked(), c.asked) << c.name;
  }

  // The feed marked unsupported: the viewed folder is passed even where it was passed before.
  run("UPDATE feed_state SET unsupported_until = " + std::to_string(clock_.wall_ms() + 1000) +
      " WHERE account_id = 'mb1'");
  EXPECT_TRUE(cycle({.focused = true, .account_id = "mb1", .folder = "sent"}));
  EXPECT_TRUE(asked()["mb1"].contains("sent"));
}

TEST_F(SyncLoopTest, LockedAndExpiredAccountsAreNeitherSyncedNorAskedForPush) {
  synced_once();
  {
    auto db = engine().db();
    ASSERT_TRUE(auth::write_secret(db, "", "push_token", push::push_token_record({"fcm", "tok"})));
  }
  // The stored token would make an active mb2 show up with "devices", so its absence from the map
  // proves both that it was not synced and that push was not tried. The cycle still returns true:
  // a skipped account is no failure.
  for (const char* state : {"locked", "session_expired"}) {
    run(std::string("UPDATE accounts SET state = '") + state + "' WHERE id = 'mb2'");
    fake_.clear_log();
    EXPECT_TRUE(cycle({}));
    const auto seen = asked();
    EXPECT_FALSE(seen.contains("mb2")) << state;
    EXPECT_TRUE(seen.at("mb1").contains("changes")) << state;
  }
}

TEST_F(SyncLoopTest, AFailedSyncFailsTheCycleAndTheOthersGoOn) {
  synced_once();
  mail_->fail_requests("mb1", fake::error(503, "unavailable", "Down."));
  // Starts at the opposite of the expected value, so the check below fails if the cycle leaves the
  // flag unwritten.
  bool all_live = true;
  EXPECT_FALSE(sync_cycle(engine(), {}, all_live));
  EXPECT_FALSE(all_live);  // no account is live
  EXPECT_TRUE(asked().at("mb2").contains("changes"));
  // Every account live: the cycle says so, for the longer wait on the inbox.
  mail_->fail_requests("mb1", std::nullopt);
  live::set_connected(engine(), "mb1", true);
  live::set_connected(engine(), "mb2", true);
  EXPECT_TRUE(sync_cycle(engine(), {}, all_live));
  EXPECT_TRUE(all_live);
}

TEST_F(SyncLoopTest, LoopWaitsItsIntervalAndAWakeEndsTheWait) {
  synced_once();
  loop_ = std::jthread([this](std::stop_token stop) { run_sync_loop(engine(), stop); });
  // Once the loop has begun its n-th wait, the cycle before that wait is over. Counting requests
  // after this point is what makes the totals exact.
  ASSERT_TRUE(clock_.wait_for_waits(1));
  EXPECT_EQ(feed_requests(), 2u);  // the first cycle at once, both accounts
  clock_.advance(29'999);
  // Real time, not the manual clock: it gives the loop's thread a chance to run a cycle too early,
  // one millisecond before the 30000 are up.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(feed_requests(), 2u);
  clock_.advance(1);
  ASSERT_TRUE(clock_.wait_for_waits(2));
  EXPECT_EQ(feed_requests(), 4u);

  // A wake during the sleep: the next cycle at once.
  wake(engine());
  ASSERT_TRUE(clock_.wait_for_waits(3));
  EXPECT_EQ(feed_requests(), 6u);

  // A wake during a cycle: the following sleep ends at once.
  auto held = mail_->hold(test::FakeMailRoute::Changes);
  wake(engine());
  // The second wake has to arrive while the cycle is running. Without waiting for a held feed
  // request, both wakes could fall into the same sleep and end just that one.
  ASSERT_TRUE(held->wait_held());
  wake(engine());
  held->release();
  ASSERT_TRUE(clock_.wait_for_waits(5));
  // Five cycles by now, two requests each: the fourth was started by the first wake and the fifth
  // by the wake that came during the fourth.
  EXPECT_GE(feed_requests(), 10u);
}

// ---- refresh -----------------------------------------------------------------------------

TEST_F(SyncLoopTest, RefreshSyncsTheAccountsThenPassesTheFolderTheFeedDoesNotVouchFor) {
  synced_once();
  ASSERT_TRUE(sync_folder(engine(), "mb1", "sent"));
  fake_.clear_log();
  struct Case {
    const char* name;
    json args;
    Asked asked;
  } cases[] = {
      {"no arguments: every account, the inbox needs nothing more",
       json::object(),
       {{"mb1", {"changes"}}, {"mb2", {"changes"}}}},
      {"folder null is the inbox",
       {{"folder", nullptr}, {"accountId", nullptr}},
       {{"mb1", {"changes"}}, {"mb2", {"changes"}}}},
      {"sent: only the account that never passed it",
       {{"folder", "sent"}},
       {{"mb1", {"changes"}}, {"mb2", {"changes", "sent"}}}},
      {"one account", {{"accountId", "mb2"}, {"folder", "archive"}}, {{"mb2", {"archive", "changes"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::call(engine(), "refresh", c.args), json()) << c.name;
    EXPECT_EQ(asked(), c.asked) << c.name;
  }
}

TEST_F(SyncLoopTest, RefreshGoesOnPastAFailureAndEndsWithTheLastOne) {
  synced_once();
  mail_->fail_requests("mb1", fake::error(503, "unavailable", "Down."));
  // mb2 syncs without trouble, yet the call reports mb1's error: one failed account is enough to
  // fail the refresh.
  auto failed = refresh(engine(), std::nullopt, "inbox");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "unavailable");
  EXPECT_TRUE(asked().at("mb2").contains("changes"));  // synced after the first one failed

  mail_->fail_requests("mb2", fake::error(500, "internal", "Broken."));
  // The 503 for mb1 is still in force, so both accounts fail now and the error of the later one,
  // mb2, is returned.
  failed = refresh(engine(), std::nullopt, "inbox");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "internal");
}

// ---- loadOlder -----------------------------------------------------------------------------

TEST_F(SyncLoopTest, LoadOlderPagesOnFromTheStoredCursorUntilTheServiceHasNoMore) {
  // Empties the event queue and keeps the messagesChanged events. The first call throws away what
  // sign-in left behind.
  const auto changed = [&] {
    std::vector<events::MessagesChanged> out;
    while (auto item = events_.try_recv()) {
      if (auto* e = std::get_if<EngineEvent>(&*item)) {
        if (auto* m = std::get_if<events::MessagesChanged>(e)) out.push_back(*m);
      }
    }
    return out;
  };
  // A folder never passed: false, no request, messagesChanged all the same.
  changed();
  EXPECT_EQ(rpc::call(engine(), "loadOlder", {{"folder", "archive"}, {"accountId", nullptr}}), json(false));
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(changed(), (std::vector<events::MessagesChanged>{{std::nullopt}}));
  // Unlike refresh, which takes a missing folder as the inbox, loadOlder refuses the call.
  const auto refused = rpc::call(engine(), "loadOlder", {{"accountId", "mb1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_argument");

  deliver("mb1", "archive", 120);
  const auto archive = mail_->messages("mb1", "archive");
  // Builds the fake's cursor from the time and id of the n-th newest message; n counts from 1.
  const auto cursor_after = [&](std::size_t n) {
    return std::to_string(archive.at(n - 1).received_at) + "." + archive.at(n - 1).id;
  };
  // The position is placed by hand after message 20 of 120, with none of them stored. The first
  // call then brings 21 to 70 and the second 71 to 120, so the newest 20 stay missing and the
  // final count is 100.
  run("INSERT INTO sync_state (account_id, folder, last_sync, older_cursor, has_more) VALUES ('mb1', 'archive', 1, '" +
      cursor_after(20) + "', 1)");
  const auto position = [&] {
    auto db = engine().db();
    return db
        .one("SELECT older_cursor, has_more FROM sync_state WHERE account_id = 'mb1' AND folder = 'archive'",
             [](const store::Statement& row) -> Result<std::pair<std::optional<std::string>, std::int64_t>> {
               return std::pair(row.optional_text(0).value(), row.integer(1).value());
             })
        .value()
        .value();
  };
  const auto stored = [&] {
    auto db = engine().db();
    return db.integer("SELECT count(*) FROM messages WHERE folder = 'archive'").value();
  };

  EXPECT_EQ(load_older(engine(), "mb1", "archive"), true);
  EXPECT_EQ(position(), std::pair(std::optional(cursor_after(70)), std::int64_t{1}));
  EXPECT_EQ(stored(), 50);
  EXPECT_EQ(changed(), (std::vector<events::MessagesChanged>{{"mb1"}}));
  EXPECT_NE(fake_.last().query.find("limit=50"), std::string::npos);

  EXPECT_EQ(load_older(engine(), "mb1", "archive"), false);  // the last 50: no further cursor
  EXPECT_EQ(position(), std::pair(std::optional<std::string>(), std::int64_t{0}));
  EXPECT_EQ(stored(), 100);

  fake_.clear_log();
  EXPECT_EQ(load_older(engine(), std::nullopt, "archive"), false);  // paging ended: skipped
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(SyncLoopTest, LoadOlderRenewsOnceOnA401AndReturnsTheSecond) {
  // A stored position is needed for a request to be sent at all; without one loadOlder answers
  // false straight away.
  run("INSERT INTO sync_state (account_id, folder, last_sync, older_cursor, has_more) VALUES ('mb1', 'archive', 1, "
      "'1.x', 1)");
  mail_->fail_requests("mb1", fake::error(401, "unauthorized", "Sign in again."));
  const int refreshes = boxes_.refreshes();
  auto failed = load_older(engine(), "mb1", "archive");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Auth);
  std::size_t lists = 0;
  for (const auto& r : fake_.requests()) lists += r.path == "/v1/mailbox/messages";
  // The first list request is refused, the token is renewed once, and the repeat is refused as
  // well. That second 401 is returned instead of starting another renewal.
  EXPECT_EQ(lists, 2u);
  EXPECT_EQ(boxes_.refreshes(), refreshes + 1);
}

}  // namespace
}  // namespace kw::sync
