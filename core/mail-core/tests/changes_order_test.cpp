// What reaches the service, and what a sync writes back, while local changes wait: the order of
// a message's (or a conversation's) changes across failed attempts, pages that were answered
// before a change reached the service, and messages whose deletion waits.
#include <thread>

#include <gtest/gtest.h>

#include "changes_fixture.hpp"
#include "sync/sync.hpp"

namespace kw::changes {
namespace {

namespace fake = test::fake;

const test::FakeAnswer unavailable = fake::error(503, "unavailable", "Try later.");
constexpr const char* MESSAGE_ROUTE = "/v1/mailbox/messages/:id";

// The change requests the fake received: "METHOD path body", the path after "/v1/mailbox/".
std::vector<std::string> sent_changes(ChangesTest& t) {
  std::vector<std::string> out;
  for (const auto& r : t.changes_sent()) out.push_back(r.method + " " + r.path.substr(12) + " " + r.body);
  return out;
}

TEST_F(ChangesTest, ChangesOfAMessageOrConversationReachTheServiceInTheOrderMade) {
  const std::int64_t hour = 3'600'000;
  struct Case {
    const char* name;
    std::function<void(ChangesTest&)> act;
    std::vector<std::string> sent;
    std::function<void(ChangesTest&)> check;  // the service and the store afterwards
  } cases[] = {
      {"star, two failed attempts, unstar, star: the tried star is dropped, the rest go in order",
       [](ChangesTest& t) {
         t.message("m1", "inbox");
         t.fake_.fail_next("PATCH", MESSAGE_ROUTE, 2, unavailable);
         ASSERT_TRUE(t.flags({"m1"}, {.starred = true}));
         t.run_for(4500);  // tried at 1.5 s and 3.5 s, next at 7.5 s
         ASSERT_TRUE(t.flags({"m1"}, {.starred = false}));
         t.run_for(10'000);
         EXPECT_FALSE(t.mail_->message("mb1", "m1")->starred);
         ASSERT_TRUE(t.flags({"m1"}, {.starred = true}));
         t.run_for(2000);
       },
       {R"(PATCH messages/m1 {"starred":true})", R"(PATCH messages/m1 {"starred":true})",
        R"(PATCH messages/m1 {"starred":false})", R"(PATCH messages/m1 {"starred":true})"},
       [](ChangesTest& t) {
         EXPECT_TRUE(t.mail_->message("mb1", "m1")->starred);
         EXPECT_EQ(t.integer("SELECT starred FROM messages WHERE id = 'm1'"), 1);
       }},
      {"a change made while a row is in flight waits for the row's retry",
       [](ChangesTest& t) {
         t.message("m1", "inbox");
         t.fake_.fail_next("PATCH", MESSAGE_ROUTE, 1, unavailable);
         auto held = t.fake_.hold_next("PATCH", MESSAGE_ROUTE);
         ASSERT_TRUE(t.flags({"m1"}, {.starred = true}));
         t.clock_.advance(1500);
         std::thread worker([&] { t.run_due(); });
         ASSERT_TRUE(held->wait_held());
         ASSERT_TRUE(t.flags({"m1"}, {.starred = false}));  // due before the star's retry
         held->release();
         worker.join();
         t.run_for(8000);
       },
       {R"(PATCH messages/m1 {"starred":true})", R"(PATCH messages/m1 {"starred":true})",
        R"(PATCH messages/m1 {"starred":false})"},
       [](ChangesTest& t) {
         EXPECT_FALSE(t.mail_->message("mb1", "m1")->starred);
         EXPECT_EQ(t.integer("SELECT starred FROM messages WHERE id = 'm1'"), 0);
       }},
      {"taking a snooze back after two failed attempts of it",
       [hour](ChangesTest& t) {
         t.message("m1", "archive");
         t.fake_.fail_next("PATCH", MESSAGE_ROUTE, 2, unavailable);
         ASSERT_TRUE(snooze(t.engine(), std::vector<std::string>{"m1"}, time::now_ms() + hour));
         t.run_for(2500);  // tried at once and after 2 s, next 4 s later
         ASSERT_TRUE(snooze(t.engine(), std::vector<std::string>{"m1"}, std::nullopt));
         t.run_for(8000);
       },
       {R"(PATCH messages/m1 {"snoozeUntil":"2023-11-14T23:13:20.000Z"})",
        R"(PATCH messages/m1 {"snoozeUntil":"2023-11-14T23:13:20.000Z"})", R"(PATCH messages/m1 {"snoozeUntil":null})"},
       [](ChangesTest& t) {
         EXPECT_EQ(t.mail_->message("mb1", "m1")->snoozed_until, std::nullopt);
         EXPECT_EQ(t.integer("SELECT snoozed_until IS NULL FROM messages WHERE id = 'm1'"), 1);
       }},
      {"moving a conversation back while its move waits for a retry",
       [](ChangesTest& t) {
         t.message("t1a", "inbox", "t1", false, 5);
         t.message("t1b", "inbox", "t1", false, 6);
         t.fake_.fail_next("POST", "/v1/mailbox/messages/bulk", 3, unavailable);
         ASSERT_TRUE(t.flags({"t1a"}, {.folder = "archive", .conversation = true}));
         t.run_for(13'000);  // the move tried at 6, 8 and 12 s, next at 20 s
         ASSERT_TRUE(t.flags({"t1a"}, {.folder = "inbox", .conversation = true}));  // due at 19 s
         t.fake_.clear_log();
         t.run_for(12'000);
       },
       {R"(PATCH messages/t1a {"folder":"inbox"})", R"(PATCH messages/t1b {"folder":"inbox"})",
        R"(POST messages/bulk {"action":"archive","conversation":true,"fromFolder":"inbox","ids":["t1a"]})",
        R"(POST messages/bulk {"action":"inbox","conversation":true,"fromFolder":"archive","ids":["t1a"]})"},
       [](ChangesTest& t) {
         EXPECT_EQ(t.mail_->message("mb1", "t1a")->folder, "inbox");
         EXPECT_EQ(t.mail_->message("mb1", "t1b")->folder, "inbox");
       }},
      {"the trash is emptied after the move into it",
       [](ChangesTest& t) {
         t.message("m1", "inbox");
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "trash"}));
         ASSERT_TRUE(empty_trash(t.engine(), "mb1"));
         t.run_for(2000);
       },
       {R"(PATCH messages/m1 {"folder":"trash"})", "POST trash/empty "},
       [](ChangesTest& t) { EXPECT_FALSE(t.mail_->message("mb1", "m1")); }},
  };
  const std::int64_t start = clock_.wall_ms();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    clock_.set_wall_ms(start);
    c.act(*this);
    EXPECT_EQ(sent_changes(*this), c.sent);
    EXPECT_TRUE(ops().empty());
    c.check(*this);
  }
}

TEST_F(ChangesTest, APageAnsweredBeforeAChangeReachedTheServiceDoesNotRevertIt) {
  message("m1", "inbox");
  ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "inbox"));  // seeded: the next pass is ordinary
  ASSERT_TRUE(flags({"m1"}, {.starred = true}));
  clock_.advance(500);
  // The page is made as the request arrives, with the message not yet starred at the service.
  auto held = mail_->hold(test::FakeMailRoute::List);
  std::thread pass([&] { EXPECT_TRUE(sync::sync_folder(engine(), "mb1", "inbox")); });
  ASSERT_TRUE(held->wait_held());
  run_for(1000);  // the star reaches the service and its row is confirmed
  ASSERT_TRUE(ops().empty());
  held->release();
  pass.join();
  EXPECT_EQ(integer("SELECT starred FROM messages WHERE id = 'm1'"), 1);

  // A page asked for later brings the service's value as usual.
  mail_->update("mb1", "m1", [](test::FakeMessage& m) { m.starred = false; });
  clock_.advance(1);
  ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "inbox"));
  EXPECT_EQ(integer("SELECT starred FROM messages WHERE id = 'm1'"), 0);
}

TEST_F(ChangesTest, MessagesWhoseDeletionWaitsAreNotWrittenBack) {
  message("x1", "trash");
  message("x2", "trash", std::nullopt, false, 20);
  ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "trash"));

  // Deleted forever here; the service's first answer fails, so the deletion waits for its retry
  // while the service still lists the message.
  fake_.fail_next("DELETE", MESSAGE_ROUTE, 1, unavailable);
  ASSERT_TRUE(delete_forever(engine(), "x1"));
  run_due();
  ASSERT_EQ(ops().at(0).attempts, 1);
  ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "trash"));
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id = 'x1'"), 0);
  run_for(2000);
  EXPECT_FALSE(mail_->message("mb1", "x1"));

  // The same for a trash that waits to be emptied: its rows stay away, other folders' do not.
  message("m1", "inbox");
  fake_.fail_next("POST", "/v1/mailbox/trash/empty", 1, unavailable);
  ASSERT_EQ(empty_trash(engine(), "mb1").value(), 1u);
  run_due();
  ASSERT_EQ(ops().at(0).attempts, 1);
  mail_->update("mb1", "m1", [](test::FakeMessage& m) { m.subject = "Renamed"; });
  ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "trash"));
  ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "inbox"));
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE folder = 'trash'"), 0);
  EXPECT_EQ(text("SELECT subject FROM messages WHERE id = 'm1'"), "Renamed");
  run_for(2000);
  EXPECT_TRUE(mail_->messages("mb1", "trash").empty());
  EXPECT_TRUE(ops().empty());
}

}  // namespace
}  // namespace kw::changes
