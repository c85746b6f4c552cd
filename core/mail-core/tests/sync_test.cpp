/*
 * Tests what a sync writes and announces: the folder pass that reads pages of a message list, the
 * check on rows the service may have dropped, and the account sync that follows the change feed. A
 * test arranges messages on a fake mail service and rows in the engine's store, runs sync_folder
 * or sync_account, and then compares the tables, the request log and the events sent. The account
 * sync reads the feed first; the state it ends in decides which folders are passed afterwards. Log
 * and event queue keep growing, so tests empty them just before the step they measure.
 */
#include "sync/sync.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "captured_log.hpp"
#include "demo_seed.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "view/view.hpp"

namespace kw::sync {
namespace {

namespace fake = test::fake;
using nlohmann::json;
using test::FakeMessage;

constexpr std::int64_t MINUTE_MS = 60'000;

class SyncTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    boxes_.add(ann());
    boxes_.add({.id = "mb2", .address = "bo@x.test", .password = "pw", .display_name = "Bo", .color = ""});
    fresh();
  }

  // An empty mailbox on the fake and a new engine with ann@x.test signed in: each case of a table
  // starts here.
  void fresh() {
    // The old engine goes before the mailbox is replaced, so it cannot talk to the new one. Table
    // tests call this again for each case, which gives the case empty tables, an unseeded inbox
    // and no feed cursor.
    fx_.reset();
    serve_mail();  // its routes shadow the last one's
    open_signed_in();
  }

  // A message on the fake, `minutes_ago` old.
  std::string deliver(std::int64_t minutes_ago, FakeMessage m = {}, const std::string& box = "mb1") {
    if (m.from.empty()) m.from = "cy@y.test";
    if (m.subject.empty()) m.subject = "Note " + std::to_string(minutes_ago);
    // Overwrites a received_at set by the caller; a test that needs a time of its own calls
    // mail_->deliver directly.
    m.received_at = clock_.wall_ms() - minutes_ago * MINUTE_MS;
    return mail_->deliver(box, std::move(m));
  }
  void deliver_many(int count, std::int64_t first_minutes_ago, FakeMessage shape = {}) {
    // The first message is the newest: deliver_many(120, 600) gives messages from 600 to 719
    // minutes old.
    for (int i = 0; i < count; ++i) deliver(first_minutes_ago + i, shape);
  }
  // A row stored locally without the service knowing it.
  void store_local(const std::string& id, std::int64_t minutes_ago, const std::string& folder = "inbox",
                   const std::string& account = "mb1") {
    MessageRow row;
    row.id = id;
    row.folder = folder;
    row.from = "local@y.test";
    row.unread = true;
    const std::int64_t ms = clock_.wall_ms() - minutes_ago * MINUTE_MS;
    // Splits milliseconds into seconds and nanoseconds: 1234 ms becomes 1 s and 234000000 ns.
    row.received_at = {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
    ASSERT_TRUE(store::apply_message_rows(engine().store(), account, std::span(&row, 1)));
  }
  void pending(const std::string& id) {
    run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, created_at) VALUES ('mb1', '" + id +
        "', 'flags', '{}', 'k', 1)");
  }

  void run(const std::string& sql) {
    auto db = engine().db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto db = engine().db();
    return db.integer(sql).value();
  }
  std::optional<std::string> text(const std::string& sql) {
    auto db = engine().db();
    auto value = db.one(sql, [](const store::Statement& row) { return row.optional_text(0); });
    EXPECT_TRUE(value) << sql;
    // No row and a NULL column both come back as nullopt, so a caller cannot tell them apart. A
    // query that fails is recorded as a test failure and gives nullopt as well.
    return value && *value ? **value : std::nullopt;
  }

  // Requests of the fake to one path (and, when given, whose query holds `query_part`).
  std::size_t requests(std::string_view path, std::string_view query_part = {}) {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) {
      // An empty query_part matches every query, so the path alone decides; the path has to match
      // in full.
      n += r.path == path && (query_part.empty() || r.query.find(query_part) != std::string::npos);
    }
    return n;
  }
  std::size_t list_requests(std::string_view folder = {}) {
    // The closing "&" keeps a folder from matching a longer name that starts with it. It relies on
    // another parameter following the folder in the query.
    return requests("/v1/mailbox/messages", folder.empty() ? "" : "folder=" + std::string(folder) + "&");
  }
  std::size_t feed_requests() { return requests("/v1/mailbox/changes"); }
  // The fake's page cursor after the n-th newest inbox message.
  std::string cursor_after(std::size_t n) {
    // n counts from 1; at() throws when the inbox holds fewer messages, so a wrong expectation
    // cannot read past the end.
    const auto inbox = mail_->messages("mb1", "inbox");
    return std::to_string(inbox.at(n - 1).received_at) + "." + inbox.at(n - 1).id;
  }

  std::vector<EngineEvent> drain() { return test::drain_events(events_); }
  template <class E>
  static std::vector<E> only(const std::vector<EngineEvent>& events) {
    // Keeps the order in which the events were sent, which the checks on several events of one
    // type depend on.
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
};

// ---- Folder pass ---------------------------------------------------------------------------

TEST_F(SyncTest, SeedingPassStopsAt500RowsTheEndOfTheListOrAPage90DaysOld) {
  // A page holds 50 rows, so 500 rows take 10 pages and 120 take 3, the last one short. In the
  // third case page 2 holds 20 recent and 30 old rows: it reaches past 90 days, so it is stored
  // whole and the pass stops at 100 of 130.
  struct Case {
    const char* name;
    int recent;  // messages a minute apart, newest first
    int old;     // then messages older than 90 days
    std::size_t pages;
    std::size_t stored;
    bool more;  // the stored position: the cursor after the last row read, or none at the end
  } cases[] = {
      {"500 rows", 620, 0, 10, 500, true},
      {"end of list", 120, 0, 3, 120, false},
      {"90 days", 70, 60, 2, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    deliver_many(c.recent, 1);
    // 91 * 24 * 60 = 131040 minutes, a full day past the 90-day limit, so the minute offsets of
    // the messages cannot move one across it.
    deliver_many(c.old, 91 * 24 * 60);
    fake_.clear_log();
    drain();

    ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
    EXPECT_EQ(list_requests("inbox"), c.pages);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id = 'mb1'"), static_cast<std::int64_t>(c.stored));
    EXPECT_EQ(count("SELECT inbox_seeded FROM accounts WHERE id = 'mb1'"), 1);
    EXPECT_EQ(text("SELECT older_cursor FROM sync_state WHERE account_id = 'mb1' AND folder = 'inbox'"),
              c.more ? std::optional(cursor_after(c.stored)) : std::nullopt);
    EXPECT_EQ(count("SELECT has_more FROM sync_state WHERE account_id = 'mb1' AND folder = 'inbox'"), c.more);
    const auto events = drain();
    // A seeding pass announces nothing, although the messages it stores are new to the engine.
    EXPECT_TRUE(only<events::NewMail>(events).empty());
    // Every completed pass ends with messagesChanged, then syncStatus.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::get<events::MessagesChanged>(events[events.size() - 2]).account_id, "mb1");
    EXPECT_EQ(std::get<events::SyncStatus>(events.back()),
              (events::SyncStatus{.account_id = "mb1", .ok = true, .offline = false, .at = clock_.wall_ms()}));
  }
}

// The pass stops after the first page without a new row. With 120 new ones, pages 1 and 2 are all
// new, page 3 has 20 new and 30 known, and page 4 is all known, so the position is after row 200.
// With 400 new ones the limit of five pages ends it at row 250. When nothing is new, a stored
// position lies deeper than page 1 and is left alone.
TEST_F(SyncTest, OrdinaryPassReadsOnWhilePagesBringNewRowsAndKeepsTheOlderPositionByItsRule) {
  struct Case {
    const char* name;
    bool stored;  // an older position ("kept") before the pass, else none
    int fresh;    // new messages on the fake
    std::size_t pages;
    std::size_t after;  // 0: "kept" stays; n: the cursor after the n-th newest message
  } cases[] = {
      {"nothing new keeps the stored position", true, 0, 1, 0},
      {"nothing new sets a missing position", false, 0, 1, 50},
      {"new rows on three pages replace it", true, 120, 4, 200},
      {"at most five pages", true, 400, 5, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    deliver_many(120, 600);  // known already
    // This pass seeds the inbox, so the one measured below is an ordinary pass.
    ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
    run(c.stored ? "UPDATE sync_state SET older_cursor = 'kept', has_more = 1 WHERE account_id = 'mb1'"
                 : "UPDATE sync_state SET older_cursor = NULL, has_more = 0 WHERE account_id = 'mb1'");
    deliver_many(c.fresh, 1, {.from_name = "", .unread = false});
    fake_.clear_log();

    ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
    EXPECT_EQ(list_requests("inbox"), c.pages);
    EXPECT_EQ(text("SELECT older_cursor FROM sync_state WHERE account_id = 'mb1'"),
              c.after ? cursor_after(c.after) : "kept");
    // The expected value is 1 in each case because the service has messages beyond every position
    // reached: the second case, for example, stops at 50 of 120.
    EXPECT_EQ(count("SELECT has_more FROM sync_state WHERE account_id = 'mb1'"), 1);
  }
}

TEST_F(SyncTest, PassStoresLabelsAndLimitsWithoutRemovingLabels) {
  mail_->set_label("mb1", {.id = "l1", .name = "Work", .color = "#111111"});
  mail_->set_attachment_limits(test::FakeAttachmentLimits{.max_bytes = 10, .max_message_bytes = 20, .max_count = 3});
  // "Work" is on the service with another colour and takes it over; "Old" is unknown to the
  // service and stays. The pass is of an empty archive, so labels and limits are stored even when
  // the page brings no message.
  run("INSERT INTO labels (account_id, name, color) VALUES ('mb1', 'Old', '#000000'), ('mb1', 'Work', '#999999')");
  deliver(1);
  ASSERT_TRUE(sync_folder(engine(), "mb1", "archive"));
  auto db = engine().db();
  auto labels = db.texts("SELECT name || ' ' || color FROM labels WHERE account_id = 'mb1' ORDER BY name");
  EXPECT_EQ(*labels, (std::vector<std::string>{"Old #000000", "Work #111111"}));
  EXPECT_EQ(store::get_setting(db, "attachment_limits").value(),
            R"({"maxBytes":10,"maxMessageBytes":20,"maxCount":3})");
  // A pass of another folder is never a seeding pass.
  EXPECT_EQ(db.integer("SELECT inbox_seeded FROM accounts WHERE id = 'mb1'").value(), 0);
}

// A local row newer than the oldest row of the first page should have been on that page. If it is
// not, the pass asks for the message by id. Here the page reaches back 30 minutes and the row
// "gone" is 10 minutes old, so it is asked about.
TEST_F(SyncTest, PruneAsksAboutRowsTheFirstPageOmitsAndActsOnTheAnswer) {
  struct Case {
    const char* name;
    test::FakeAnswer answer;
    bool pass_ok;
    std::int64_t kept;  // the row is still stored
    const char* folder;
  } cases[] = {
      {"not_found deletes", fake::error(404, "not_found", "No."), true, 0, nullptr},
      {"a message saying not found deletes", fake::error(410, "gone", "That message was not found."), true, 0, nullptr},
      {"another failure ends the pass", fake::error(500, "internal", "Down."), false, 1, "inbox"},
      {"a found row is rewritten", {}, true, 1, "archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Marks the inbox as seeded without a pass, so the pass under test is an ordinary one.
    run("UPDATE accounts SET inbox_seeded = 1");
    deliver(30);  // the first page's oldest row
    store_local("gone", 10);
    // The case with the default answer puts the message on the fake in another folder, so the real
    // route answers. The stored row then takes the folder "archive" instead of being deleted.
    if (c.answer.status == 200) {
      FakeMessage moved{.id = "gone", .folder = "archive", .from = "local@y.test"};
      moved.received_at = clock_.wall_ms() - 10 * MINUTE_MS;
      mail_->deliver("mb1", moved);
    } else {
      fake_.on("GET", "/v1/mailbox/messages/gone", c.answer);
    }
    fake_.clear_log();
    auto passed = sync_folder(engine(), "mb1", "inbox");
    // A message that is gone is an answer, not a failure, so the pass succeeds. Another error
    // leaves open whether the message exists, so the row is kept and the pass fails.
    EXPECT_EQ(passed.has_value(), c.pass_ok);
    EXPECT_EQ(requests("/v1/mailbox/messages/gone"), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'gone'"), c.kept);
    if (c.folder) {
      EXPECT_EQ(text("SELECT folder FROM messages WHERE id = 'gone'"), c.folder);
    }
    // The position is written before the check, so even a failed check leaves it.
    EXPECT_EQ(count("SELECT count(*) FROM sync_state WHERE account_id = 'mb1'"), 1);
  }
}

TEST_F(SyncTest, PruneChecksAtMostTwentyRowsAndNeverOneWithAPendingChange) {
  run("UPDATE accounts SET inbox_seeded = 1");
  for (int i = 0; i < 30; ++i) store_local("local-" + std::to_string(100 + i), i + 1);
  pending("local-100");  // the newest
  // The fake's inbox is empty: every local inbox row is a candidate.
  ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
  std::size_t checked = 0;
  // The slash at the end leaves out the list request itself and counts the lookups by id.
  for (const auto& r : fake_.requests()) checked += r.path.starts_with("/v1/mailbox/messages/");
  EXPECT_EQ(checked, 20u);
  EXPECT_EQ(requests("/v1/mailbox/messages/local-100"), 0u);
  // 30 rows less the 20 that were checked and not found leaves 10, the one with the pending change
  // among them.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id = 'mb1'"), 10);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'local-100'"), 1);
}

TEST_F(SyncTest, APassWhosePruneCheckFailsStillAnnouncesWhatItStored) {
  run("UPDATE accounts SET inbox_seeded = 1");
  const std::string older = deliver(30);
  const std::string newer = deliver(1, {.from_name = "Dee", .subject = "Lunch?"});
  // Its age lies between the two delivered messages, 30 and 1 minutes old, which makes it a row
  // the page should have held.
  store_local("gone", 10);  // a row the first page omits, which the service no longer has
  // Fails one lookup and no more, so the second pass below gets the fake's real answer, not found,
  // and deletes the row.
  fake_.fail_next("GET", "/v1/mailbox/messages/:id", 1, fake::error(503, "unavailable", "Try later."));
  test::CapturedLog log;
  drain();
  auto passed = sync_folder(engine(), "mb1", "inbox");
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().code, "unavailable");
  const auto events = drain();
  const auto mail = only<events::NewMail>(events);
  // The rows were stored before the check failed, so they are announced now. The next pass finds
  // them known and would not announce them, and the user would never hear of them.
  ASSERT_EQ(mail.size(), 1u);
  ASSERT_EQ(mail[0].items.size(), 2u);
  EXPECT_EQ(mail[0].items[0].id, newer);
  EXPECT_EQ(mail[0].items[1].id, older);
  EXPECT_EQ(only<events::MessagesChanged>(events).size(), 1u);
  EXPECT_EQ(
      only<events::SyncStatus>(events),
      (std::vector<events::SyncStatus>{{.account_id = "mb1", .ok = false, .offline = false, .at = clock_.wall_ms()}}));
  EXPECT_TRUE(log.contains("prune check failed account=mb1 folder=inbox code=unavailable"));
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'gone'"), 1);

  // The next pass checks again; nothing is announced twice.
  ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'gone'"), 0);
  EXPECT_TRUE(only<events::NewMail>(drain()).empty());
}

TEST_F(SyncTest, NewInboxMailIsAnnouncedOnceForTheRowsStillUnreadInTheInbox) {
  deliver(600);
  ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));  // seeds
  const std::string named = deliver(3, {.from = "dee@y.test", .from_name = "Dee", .subject = "Lunch?"});
  const std::string bare = deliver(2, {.from = "eve@y.test", .from_name = "", .subject = "Hi"});
  deliver(1, {.subject = "Read already", .unread = false});
  drain();
  ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
  const auto mail = only<events::NewMail>(drain());
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].items, (std::vector<NewMailItem>{
                               {bare, "mb1", "ann@x.test", "eve@y.test", "Hi"},
                               {named, "mb1", "ann@x.test", "Dee", "Lunch?"},
                           }));

  // Ids that are no longer unread inbox mail when the announcement runs are left out.
  run("UPDATE messages SET folder = 'archive' WHERE id = '" + named + "'");
  // Of the three ids, one has moved to the archive and one has no row, so a single item is left.
  // The store is read when the announcement runs, not when the mail was found.
  ASSERT_TRUE(announce_new_mail(engine(), "mb1", std::vector<std::string>{named, "unknown", bare}));
  EXPECT_EQ(only<events::NewMail>(drain())[0].items.size(), 1u);
  run("UPDATE messages SET unread = 0");
  ASSERT_TRUE(announce_new_mail(engine(), "mb1", std::vector<std::string>{bare}));
  // With no item left, no event is sent at all, instead of an event with an empty list.
  EXPECT_TRUE(only<events::NewMail>(drain()).empty());

  // With notifications off nothing is announced, but the pass still reports.
  run("UPDATE accounts SET notify = 0");
  deliver(0, {.subject = "Quiet"});
  ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
  const auto events = drain();
  EXPECT_TRUE(only<events::NewMail>(events).empty());
  EXPECT_EQ(only<events::MessagesChanged>(events).size(), 1u);
  EXPECT_EQ(only<events::SyncStatus>(events).size(), 1u);
  EXPECT_EQ(announce_new_mail(engine(), "nobody", std::vector<std::string>{bare}).error().code, "account_not_found");
}

TEST_F(SyncTest, APageThatCannotBeHadEndsThePassWithAWarningAndSyncStatus) {
  deliver(1);
  fake_.on("GET", "/v1/mailbox/messages", fake::error(503, "unavailable", "Busy."));
  test::CapturedLog log;
  auto failed = sync_folder(engine(), "mb1", "inbox");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "unavailable");
  EXPECT_TRUE(log.contains("sync failed account=mb1 folder=inbox code=unavailable"));
  EXPECT_EQ(only<events::SyncStatus>(drain()),
            (std::vector<events::SyncStatus>{{"mb1", false, false, clock_.wall_ms()}}));

  // With the service stopped there is no answer to read a code from, so the error is of the
  // Network kind and syncStatus says offline, unlike after the 503 above.
  fake_.stop();
  failed = sync_folder(engine(), "mb1", "inbox");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Network);
  const auto events = drain();
  EXPECT_EQ(only<events::SyncStatus>(events),
            (std::vector<events::SyncStatus>{{"mb1", false, true, clock_.wall_ms()}}));
  EXPECT_TRUE(only<events::MessagesChanged>(events).empty());
  // Neither attempt got a page, so no list position was written.
  EXPECT_EQ(count("SELECT count(*) FROM sync_state"), 0);
}

TEST_F(SyncTest, APassThatOutlivesTheAccountWritesNothingBack) {
  deliver_many(120, 1);
  mail_->set_label("mb1", {.id = "l1", .name = "Work", .color = "#111111"});
  // The pass has read page 1 when it stops here, so the test covers both rows from before the
  // removal and rows that arrive after it.
  auto held = mail_->hold(test::FakeMailRoute::List, 1);  // the second page
  // Needs a thread of its own: the pass blocks in the held request while this thread removes the
  // account.
  auto pass = std::async(std::launch::async, [&] { return sync_folder(engine(), "mb1", "inbox"); });
  ASSERT_TRUE(held->wait_held());
  // Has to return while the request is still held, since the release comes after it; a removal
  // that waited for the pass would hang the test.
  ASSERT_TRUE(auth::remove_account(engine(), "mb1"));
  held->release();
  auto result = pass.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "account_not_found");
  for (const char* table : {"messages", "sync_state", "labels", "thread_facts"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE account_id = 'mb1'"), 0) << table;
  }
  // The search index has no account column to filter on here; with a single account signed in, it
  // must be empty altogether.
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 0);
}

// A page of rows of one conversation marks its stored copies stale once, not once for each new
// row (which cost the square of the conversation's length): each stored body is updated once.
TEST_F(SyncTest, APageOfOneConversationMarksItsCopiesStaleOnce) {
  for (int i = 0; i < 3; ++i) deliver(100 + i, {.thread_id = "t-long"});
  ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
  run("INSERT INTO bodies (message_id, detail_json, fetched_at) SELECT id, '{}', 5 FROM messages");
  // Temporary tables and triggers belong to the connection that made them, so the count works
  // because the pass writes through that same connection.
  run("CREATE TEMP TABLE marks (n INTEGER)");
  run("CREATE TEMP TRIGGER count_marks AFTER UPDATE OF fetched_at ON bodies BEGIN INSERT INTO marks VALUES (1); END");
  // 45 rows fit on one page of 50. Marking the 3 stored bodies once for each new row would give 45
  // * 3 = 135 updates instead of 3.
  deliver_many(45, 1, {.thread_id = "t-long"});
  ASSERT_TRUE(sync_folder(engine(), "mb1", "inbox"));
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE thread_id = 't-long'"), 48);
  // A fetched_at of 0 is the stale mark; the bodies were inserted with 5, so each of the three
  // must have been changed.
  EXPECT_EQ(count("SELECT count(*) FROM bodies WHERE fetched_at = 0"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM marks"), 3) << "one mark per stored copy, not 45";
}

// A row whose time lies past the last instant the engine writes (a leap second at the end of year
// 9999 among them) refuses its page, and nothing of the page is stored.
TEST_F(SyncTest, APageWithARowTimeOutOfRangeIsRefusedWhole) {
  const std::string good = deliver(1);
  const std::string late = deliver(2);
  // The third time falls off the other end: half past midnight at +01:00 on the first day of year
  // 0 is 23:30 UTC of the day before.
  for (const char* when : {"9999-12-31T23:59:60.999Z", "9999-12-31T23:59:60Z", "0000-01-01T00:30:00+01:00"}) {
    SCOPED_TRACE(when);
    json items = json::array();
    for (const auto& id : {good, late}) items.push_back(mail_->row_json("mb1", *mail_->message("mb1", id)));
    // The first row stays valid, so the empty table below shows that a good row is not stored when
    // another row of its page is refused.
    items[1]["receivedAt"] = when;
    fake_.on("GET", "/v1/mailbox/messages", fake::json({{"items", items}}));
    auto refused = sync_folder(engine(), "mb1", "inbox");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "unexpected_response");
    EXPECT_THAT(refused.error().message, ::testing::HasSubstr("out of range"));
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  }
}

// ---- Account sync and the change feed -------------------------------------------------------

TEST_F(SyncTest, FirstSyncReadsOneFeedPageThenPassesTheInboxAndEverySyncedFolder) {
  deliver_many(150, 1);
  deliver_many(100, 1, {.folder = "archive"});
  // A row in sync_state is what makes a folder count as synced. Both get their pass although
  // neither has ever been read.
  run("INSERT INTO sync_state (account_id, folder) VALUES ('mb1', 'archive'), ('mb1', 'sent')");
  fake_.clear_log();

  ASSERT_TRUE(sync_account(engine(), "mb1"));
  ASSERT_EQ(feed_requests(), 1u);
  // The very first request is the feed page, and its query carries no cursor. The feed position is
  // thus fixed before the lists are read, so a change made during the passes is still ahead on the
  // feed.
  EXPECT_EQ(fake_.requests()[0].query, "limit=200");
  // The inbox takes 3 pages for 150 rows and the archive 2 for 100. The empty "sent" folder still
  // costs one request to find that out.
  EXPECT_EQ(list_requests("inbox"), 3u);
  // The archive pass is an ordinary one: it reads on while its pages bring new rows.
  EXPECT_EQ(list_requests("archive"), 2u);
  EXPECT_EQ(list_requests("sent"), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id = 'mb1'"), 250);
  auto state = load_feed_state(engine(), "mb1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->cursor, mail_->feed_cursor("mb1"));
  EXPECT_EQ(state->unsupported_until, 0);
  EXPECT_EQ(count("SELECT inbox_seeded FROM accounts WHERE id = 'mb1'"), 1);
  const auto events = drain();
  // Only the three passes report; the feed step itself sends neither newMail nor syncStatus.
  EXPECT_TRUE(only<events::NewMail>(events).empty());
  EXPECT_EQ(only<events::SyncStatus>(events).size(), 3u);
}

TEST_F(SyncTest, FeedStatesMoveAsTheServiceAnswers) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t feed_asks;
    std::vector<std::string> passes;          // folders passed, in order
    std::optional<std::string> cursor_after;  // "head": the fake's newest cursor
    std::int64_t unsupported_after;           // ms after now
  };
  const std::vector<Case> cases = {
      {"not_found: inbox only, no feed for six hours",
       [this] { mail_->set_feed_available(false); },
       1,
       {"inbox"},
       std::nullopt,
       FEED_UNSUPPORTED_MS},
      {"unsupported: the feed is not asked",
       [this] {
         // One millisecond ahead is enough: the manual clock stands still during the sync, so the
         // mark is still in force when it is read.
         run("INSERT INTO feed_state (account_id, unsupported_until) VALUES ('mb1', " +
             std::to_string(clock_.wall_ms() + 1) + ")");
       },
       0,
       {"inbox"},
       std::nullopt,
       1},
      {"invalid_cursor clears the cursor",
       [this] { run("INSERT INTO feed_state (account_id, cursor) VALUES ('mb1', 'bogus')"); },
       1,
       {"inbox"},
       std::nullopt,
       0},
      {"reset applies nothing of its page and passes every folder",
       [this] {
         // The cursor is taken before the delivery, so the message lies ahead of it. It is put in
         // "spam", which is not passed here, so it could reach the store through the feed page
         // alone.
         run("INSERT INTO feed_state (account_id, cursor) VALUES ('mb1', '" + mail_->feed_cursor("mb1") + "')");
         mail_->deliver("mb1", {.id = "carried-by-the-reset", .folder = "spam", .from = "x@y.test"});
         mail_->reset_feed_once("mb1");
       },
       1,
       {"inbox", "archive"},
       "head",
       0},
      {"following from a cursor: no pass once seeded",
       [this] {
         run("INSERT INTO feed_state (account_id, cursor) VALUES ('mb1', '" + mail_->feed_cursor("mb1") + "')");
         run("UPDATE accounts SET inbox_seeded = 1");
       },
       1,
       {},
       "head",
       0},
      {"following from a cursor: an unseeded inbox is passed",
       [this] {
         run("INSERT INTO feed_state (account_id, cursor) VALUES ('mb1', '" + mail_->feed_cursor("mb1") + "')");
       },
       1,
       {"inbox"},
       "head",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    deliver(5);
    run("INSERT INTO sync_state (account_id, folder) VALUES ('mb1', 'archive')");
    // Runs after fresh(), because the cursor and the settings it uses belong to the new mailbox
    // and the new engine.
    c.arrange();
    fake_.clear_log();
    drain();

    ASSERT_TRUE(sync_account(engine(), "mb1"));
    EXPECT_EQ(feed_requests(), c.feed_asks);
    std::vector<std::string> passes;
    for (const auto& r : fake_.requests()) {
      // "folder=" is the first parameter and 7 characters long, so the name runs from there to the
      // first "&".
      if (r.path == "/v1/mailbox/messages") passes.push_back(r.query.substr(7, r.query.find('&') - 7));
    }
    EXPECT_EQ(passes, c.passes);
    auto state = load_feed_state(engine(), "mb1").value();
    EXPECT_EQ(state.cursor, c.cursor_after == "head" ? std::optional(mail_->feed_cursor("mb1")) : c.cursor_after);
    EXPECT_EQ(state.unsupported_until, c.unsupported_after ? clock_.wall_ms() + c.unsupported_after : 0);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'carried-by-the-reset'"), 0);
    // The feed step itself reports only when it followed a stored cursor.
    const bool followed = c.cursor_after == "head" && std::string_view(c.name).starts_with("following");
    // Each pass sends one syncStatus. The step itself adds one in the cases whose name begins with
    // "following", so renaming a case can change what is expected: an unseeded inbox gives 1 + 1 =
    // 2.
    EXPECT_EQ(only<events::SyncStatus>(drain()).size(), c.passes.size() + (followed ? 1 : 0));
  }
}

TEST_F(SyncTest, AnUnsupportedFeedIsAskedAgainAfterSixHoursAndAnInvalidCursorStartsAfresh) {
  deliver(5);
  run("INSERT INTO sync_state (account_id, folder) VALUES ('mb1', 'archive')");
  mail_->set_feed_available(false);
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  mail_->set_feed_available(true);
  // One millisecond short of the six hours the feed is still left alone; at the exact end of the
  // time it is asked again.
  clock_.advance(FEED_UNSUPPORTED_MS - 1);
  fake_.clear_log();
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(feed_requests(), 0u);
  clock_.advance(1);
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(feed_requests(), 1u);
  EXPECT_EQ(list_requests("archive"), 1u);  // a fresh start passes every synced folder

  mail_->invalidate_cursors("mb1");
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  // The sync that meets the invalid cursor just clears the state. The next one starts without a
  // cursor and passes every synced folder again.
  EXPECT_EQ(load_feed_state(engine(), "mb1").value(), FeedState{});
  fake_.clear_log();
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(fake_.requests()[0].query, "limit=200");
  EXPECT_EQ(list_requests("archive"), 1u);
}

TEST_F(SyncTest, FeedReadsAtMostTenPagesFromAStoredCursor) {
  run("UPDATE accounts SET inbox_seeded = 1");
  run("INSERT INTO feed_state (account_id, cursor) VALUES ('mb1', 'c0')");
  std::atomic<int> asked{0};
  fake_.on("GET", "/v1/mailbox/changes", [&](const test::FakeRequest&) {
    // This feed never ends: each answer brings a new cursor and claims there is more. The page
    // limit alone stops the reading, and the stored c10 lets the next sync go on from there.
    return fake::json({{"changes", json::array()}, {"cursor", "c" + std::to_string(++asked)}, {"hasMore", true}});
  });
  drain();
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(load_feed_state(engine(), "mb1")->cursor, "c10");
  EXPECT_EQ(list_requests(), 0u);
  EXPECT_EQ(count("SELECT last_sync_at FROM accounts WHERE id = 'mb1'"), clock_.wall_ms());
  // Nothing changed: no messagesChanged, one syncStatus.
  const auto events = drain();
  EXPECT_TRUE(only<events::MessagesChanged>(events).empty());
  EXPECT_EQ(only<events::SyncStatus>(events),
            (std::vector<events::SyncStatus>{{"mb1", true, false, clock_.wall_ms()}}));

  // A failure while following the feed is reported once and ends the account sync before any
  // folder is looked at.
  fake_.on("GET", "/v1/mailbox/changes", fake::error(500, "internal", "Down."));
  auto failed = sync_account(engine(), "mb1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "internal");
  EXPECT_EQ(only<events::SyncStatus>(drain()),
            (std::vector<events::SyncStatus>{{"mb1", false, false, clock_.wall_ms()}}));
  EXPECT_EQ(list_requests(), 0u);  // no pass after a failed feed
}

TEST_F(SyncTest, FeedAppliesChangesRemovalsAndMovesOnlyForItsOwnAccount) {
  ASSERT_TRUE(auth::sign_in(engine(), "bo@x.test", "pw", false));
  run("UPDATE accounts SET inbox_seeded = 1");
  store_local("own", 50);
  // The removal of a message has to take its waiting change along, or the change would be left for
  // a message that no longer exists.
  pending("own");
  store_local("bo-removed", 40, "inbox", "mb2");
  store_local("bo-moved", 30, "inbox", "mb2");
  // Taken before the deliveries below, so all of them lie ahead of the cursor and arrive in this
  // sync.
  run("INSERT INTO feed_state (account_id, cursor) VALUES ('mb1', '" + mail_->feed_cursor("mb1") + "')");

  // On mb1's feed: a new unread message, removals of its own row and of a row mb2 holds, and the
  // current row of a message that the store holds under mb2.
  const std::string fresh = deliver(1, {.from_name = "Dee", .subject = "New"});
  for (const char* id : {"own", "bo-removed"}) {
    // Delivered first so that the fake has a message of that id to remove.
    mail_->deliver("mb1", {.id = id, .from = "x@y.test"});
    mail_->remove("mb1", id);
  }
  mail_->deliver("mb1", {.id = "bo-moved", .folder = "archive", .from = "x@y.test", .received_at = 1});
  drain();

  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'own'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pending_ops WHERE message_id = 'own'"), 0);
  EXPECT_EQ(text("SELECT account_id FROM messages WHERE id = 'bo-removed'"), "mb2");
  // The two rows of mb2 fare differently: a removal on mb1's feed does not touch a row held by
  // another account, but a current row does move the message over to mb1.
  EXPECT_EQ(text("SELECT account_id || ' ' || folder FROM messages WHERE id = 'bo-moved'"), "mb1 archive");
  EXPECT_EQ(text("SELECT account_id FROM messages WHERE id = '" + fresh + "'"), "mb1");
  const auto events = drain();
  const auto mail = only<events::NewMail>(events);
  ASSERT_EQ(mail.size(), 1u);
  // bo-moved is new to mb1 as well but lies in the archive, so it is not announced.
  EXPECT_EQ(mail[0].items, (std::vector<NewMailItem>{{fresh, "mb1", "ann@x.test", "Dee", "New"}}));
  EXPECT_EQ(only<events::MessagesChanged>(events).size(), 1u);

  // A removal of a message stored under another account changes nothing at all.
  mail_->deliver("mb1", {.id = "bo-removed", .from = "x@y.test"});
  ASSERT_TRUE(mail_->remove("mb1", "bo-removed"));
  drain();
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(text("SELECT account_id FROM messages WHERE id = 'bo-removed'"), "mb2");
  EXPECT_TRUE(only<events::MessagesChanged>(drain()).empty());
}

// A feed page of more entries than a page may hold, or of more JSON values than that many entries
// take, is refused before it is decoded: nothing of it is applied and the cursor stays.
TEST_F(SyncTest, AFeedPageBeyondItsBoundsIsRefusedWhole) {
  // The first entry of each page built below deletes this row, so the row is still there exactly
  // when nothing of the page was applied.
  store_local("kept", 5);
  run("UPDATE accounts SET inbox_seeded = 1");
  run("INSERT INTO feed_state (account_id, cursor) VALUES ('mb1', 'c0')");
  // The padding adds JSON values without adding entries: 600 entries with 200 numbers each are
  // 120000 values, past the 64000, while 600 stays below the limit of 1000 entries.
  const auto page = [](std::size_t entries, std::size_t padding) {
    json changes = json::array();
    for (std::size_t i = 0; i < entries; ++i) {
      changes.push_back({{"id", i == 0 ? std::string("kept") : "gone-" + std::to_string(i)},
                         {"kind", "deleted"},
                         {"extra", json(std::vector<int>(padding, 0))}});
    }
    return json{{"changes", std::move(changes)}, {"cursor", "c1"}, {"hasMore", false}};
  };
  struct Case {
    const char* name;
    std::size_t entries;
    std::size_t padding;
    const char* reason;
  } cases[] = {
      {"one entry too many", api::MAX_CHANGES_PAGE_ENTRIES + 1, 0, "expected at most 1000 changes"},
      {"entries within the count, values past the bound", 600, 200, "more than 64000 JSON values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("GET", "/v1/mailbox/changes", fake::json(page(c.entries, c.padding)));
    auto refused = sync_account(engine(), "mb1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "unexpected_response");
    EXPECT_THAT(refused.error().message, ::testing::HasSubstr(c.reason));
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'kept'"), 1);
    EXPECT_EQ(load_feed_state(engine(), "mb1")->cursor, "c0");
  }
  // At the bound the page is applied.
  fake_.on("GET", "/v1/mailbox/changes", fake::json(page(api::MAX_CHANGES_PAGE_ENTRIES, 0)));
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'kept'"), 0);
  // The cursor moves to c1 now. It stayed at c0 after each refusal, so the same place on the feed
  // was asked for again.
  EXPECT_EQ(load_feed_state(engine(), "mb1")->cursor, "c1");
}

TEST_F(SyncTest, AFeedPageThatOutlivesTheAccountWritesNothingBack) {
  deliver_many(10, 1);
  auto held = mail_->hold(test::FakeMailRoute::Changes);
  auto synced = std::async(std::launch::async, [&] { return sync_account(engine(), "mb1"); });
  ASSERT_TRUE(held->wait_held());
  ASSERT_TRUE(auth::remove_account(engine(), "mb1"));
  held->release();
  auto result = synced.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "account_not_found");
  // The sync ends at the feed step: with the account gone there is no state to write and no inbox
  // pass to start.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM feed_state"), 0);
  EXPECT_EQ(list_requests(), 0u);
}

// ---- After sign-in -------------------------------------------------------------------------

TEST(SyncAfterSignIn, SignInAgainstTheDemoSeedsTheInboxInTheBackground) {
  // The engine fixture comes last, so it is destroyed first, while the service and the clock it
  // uses still exist.
  time::ManualClock clock;
  time::ScopedClock scoped(clock);
  test::FakeService fake;
  test::FakeMailboxes boxes(fake);
  test::FakeMail mail(fake, boxes);
  test::seed_demo(boxes, mail);
  test::EngineFixture fx(fake.url("/v1"));

  auto signed_in =
      rpc::call(fx.engine(), "signIn", {{"address", test::DEMO_ADDRESS}, {"password", test::DEMO_PASSWORD}});
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  auto account = [&] { return rpc::call(fx.engine(), "accounts", json::object()).value().at(0); };
  // signIn returns before the seeding pass is done. Polling for lastSyncAt waits for the end of
  // the background sync, and the lambda asks the engine afresh each time.
  ASSERT_TRUE(test::eventually([&] { return !account()["lastSyncAt"].is_null(); }));

  const auto inbox = mail.messages(std::string(test::DEMO_MAILBOX_ID), "inbox");
  std::uint64_t unread = 0;
  for (const auto& m : inbox) unread += m.unread;
  ASSERT_GT(unread, 0u);
  EXPECT_EQ(account()["unread"], unread);
  EXPECT_EQ(account()["lastSyncAt"], clock.wall_ms());
  // The seeding pass stored the inbox down to its page that reaches 90 days back, and nothing
  // older: the oldest dozen stay on the service. Other folders wait for their own passes.
  const auto stored = [&](std::string_view where) {
    auto db = fx.engine().db();
    return db.integer("SELECT count(*) FROM messages WHERE " + std::string(where)).value();
  };
  const auto older_than = [&](int days) {
    // The 64-bit factor matters: 99 * 86400000 is 8553600000, more than a 32-bit int can hold.
    return "received_at < " + std::to_string(clock.wall_ms() - std::int64_t{days} * 86'400'000);
  };
  // The size is unsigned, so with fewer than 12 messages the subtraction below would wrap to a
  // huge number.
  ASSERT_GT(inbox.size(), 12u);
  EXPECT_EQ(stored("folder = 'inbox'"), static_cast<std::int64_t>(inbox.size() - 12));
  // 99 days and not 90, because the page that crosses the 90-day line is kept whole and may bring
  // rows a little older than that.
  EXPECT_EQ(stored(older_than(99)), 0);
  EXPECT_EQ(stored("folder != 'inbox'"), 0);
  {
    auto db = fx.engine().db();
    EXPECT_EQ(db.integer("SELECT inbox_seeded FROM accounts").value(), 1);
    EXPECT_EQ(db.integer("SELECT count(*) FROM labels").value(), 2);
  }

  // Fetching older mail brings the dozen, and the service has nothing older.
  auto older = rpc::call(fx.engine(), "loadOlder", {{"folder", "inbox"}});
  ASSERT_TRUE(older) << older.error().message;
  // False means that nothing older is left, not that nothing came: this same call stored the last
  // 12 messages.
  EXPECT_EQ(*older, false);
  EXPECT_EQ(stored(older_than(99)), 12);
  EXPECT_EQ(stored("folder = 'inbox'"), static_cast<std::int64_t>(inbox.size()));
}

TEST_F(SyncTest, ViewsGetNoFolderPassAndNoListPosition) {
  deliver(5, {.starred = true});
  const std::vector<std::string> views{"", "starred", "snoozed", "scheduled"};
  auto view_requests = [&] {
    std::size_t n = 0;
    // For the empty name this looks for "folder=&", so a request sent without a folder value would
    // be counted too.
    for (const auto& view : views) n += requests("/v1/mailbox/messages", "folder=" + view + "&");
    return n;
  };
  for (const auto& view : views) {
    SCOPED_TRACE(view);
    // The call succeeds and still syncs the account; the views are left out of the folder pass and
    // nothing else.
    ASSERT_TRUE(refresh(engine(), "mb1", view));
  }
  ASSERT_TRUE(refresh(engine(), std::nullopt, "starred"));
  for (const auto& view : views) {
    view::set_view(engine(), ViewState{.focused = true, .account_id = std::nullopt, .folder = view});
    bool all_live = false;
    EXPECT_TRUE(sync_cycle(engine(), view::current(engine()), all_live));
  }
  EXPECT_EQ(view_requests(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM sync_state WHERE folder IN ('', 'starred', 'snoozed', 'scheduled')"), 0);
  // The inbox position comes from the account sync's own pass and shows that the refreshes above
  // really ran.
  EXPECT_EQ(count("SELECT count(*) FROM sync_state WHERE folder = 'inbox'"), 1);

  // A position an older version kept under a view is passed over when every folder is passed.
  run("INSERT INTO sync_state (account_id, folder) VALUES ('mb1', 'starred'), ('mb1', 'archive')");
  // Without a stored cursor the next sync starts afresh and passes every synced folder, which is
  // the path that would pick up the "starred" position.
  run("DELETE FROM feed_state");
  fake_.clear_log();
  ASSERT_TRUE(sync_account(engine(), "mb1"));
  EXPECT_EQ(list_requests("archive"), 1u);
  EXPECT_EQ(view_requests(), 0u);
}

}  // namespace
}  // namespace kw::sync
