/*
 * Checks that a local mail change shows in the store at once, waits as a row of pending_ops and
 * reaches the service when that row falls due. A call such as flags() or snooze() writes the store
 * and the queue together, run_due() or run_pending_op() then sends what is due to a fake service,
 * and the tests compare the store, the queue, the logged requests and the raised events. Time
 * moves only when a test advances clock_, so due times are compared exactly. The store, the
 * request log and the event queue are shared within a test, so drain() and clear_log() come before
 * the step under test to drop what the setup left there.
 */
#include "changes/changes.hpp"

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "changes_fixture.hpp"
#include "mail_core/rpc.hpp"

namespace kw::changes {
namespace {

namespace fake = test::fake;
using nlohmann::json;
using test::FakeMessage;
using ::testing::HasSubstr;

// ---- Local changes ---------------------------------------------------------------------------

TEST_F(ChangesTest, LocalChangesMergeCancelAndFallDueAsQueued) {
  // Read before the table is built because expected payloads contain it, such as received_at at
  // now - 600'000. The loop sets the clock back to it for each case, since some cases advance the
  // clock.
  const std::int64_t now = clock_.wall_ms();
  struct Case {
    const char* name;
    // An ASSERT that fails inside act leaves the lambda and not the test, so the checks in the
    // loop still run for that case.
    std::function<void(ChangesTest&)> act;
    // kind, payload members expected (a subset), next_at offset from now
    std::vector<std::tuple<std::string, json, std::int64_t>> rows;
    std::string check_sql;  // a value of the store afterwards
    std::string check_value;
  } cases[] = {
      {"read then unread deletes the row",
       [](ChangesTest& t) {
         t.message("m1", "inbox", std::nullopt, true);
         ASSERT_TRUE(t.flags({"m1"}, {.unread = false}));
         // The row of the first call remembers that the message was unread. This call returns to
         // that value, so nothing is left to send and the row goes.
         ASSERT_TRUE(t.flags({"m1"}, {.unread = true}));
       },
       {},
       "SELECT unread FROM messages WHERE id = 'm1'",
       "1"},
      {"marking a read message read queues nothing",
       [](ChangesTest& t) {
         // message() stores a read message unless told otherwise, so the call below asks for the
         // state the message already has.
         t.message("m1", "inbox");
         ASSERT_TRUE(t.flags({"m1"}, {.unread = false}));
       },
       {},
       "SELECT folder FROM messages WHERE id = 'm1'",
       "inbox"},
      {"archive then trash leaves one row",
       [](ChangesTest& t) {
         t.message("m1", "inbox");
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "archive"}));
         // Half a second passes between the two moves, yet the row is expected at 1500 and not at
         // 2000: the merged row keeps the due time of the first change. It also keeps the first
         // prev_folder, inbox, so an undo would skip the archive step.
         t.clock_.advance(500);
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "trash"}));
       },
       {{"flags", {{"folder", "trash"}, {"prev_folder", "inbox"}, {"unread", nullptr}}, 1500}},
       "SELECT folder FROM messages WHERE id = 'm1'",
       "trash"},
      {"a conversation there and back leaves no row",
       [](ChangesTest& t) {
         t.message("m1", "inbox", "t1", false, 5);
         t.message("m2", "inbox", "t1", false, 10);
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "archive", .conversation = true}));
         ASSERT_EQ(t.ops().size(), 3u);  // the conversation move and a row per message
         // The call names m1 alone and reaches m2 through the thread. All three rows have to
         // cancel, the conversation row as well as the two for the messages.
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "inbox", .conversation = true}));
       },
       {},
       "SELECT group_concat(folder) FROM messages",
       "inbox,inbox"},
      {"a conversation move",
       [](ChangesTest& t) {
         t.message("m1", "inbox", "t1", false, 5);
         t.message("m2", "inbox", "t1", false, 10);
         // The conversation row is queued first but falls due last, at 6000 against 1500, so the
         // moves of the single messages are sent before it. Its seed is the id the call named,
         // here m2.
         ASSERT_TRUE(t.flags({"m2"}, {.folder = "archive", .conversation = true}));
       },
       {{"conv", {{"action", "archive"}, {"from", "inbox"}, {"seed", "m2"}, {"thread", "t1"}}, 6000},
        {"flags", {{"folder", "archive"}}, 1500},
        {"flags", {{"folder", "archive"}}, 1500}},
       "SELECT group_concat(folder) FROM messages",
       "archive,archive"},
      {"spam to inbox makes the message unread; the row carries only the folder",
       [](ChangesTest& t) {
         t.message("m1", "spam");
         // The message was stored as read and turns unread here by the move itself. The payload
         // leaves unread null, so the request will carry the folder and no read state.
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "inbox"}));
       },
       {{"flags", {{"folder", "inbox"}, {"unread", nullptr}, {"starred", nullptr}}, 1500}},
       "SELECT unread FROM messages WHERE id = 'm1'",
       "1"},
      {"spam to inbox and back before the row is tried leaves it as read as it was",
       [](ChangesTest& t) {
         t.message("m1", "spam");
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "inbox"}));
         t.clock_.advance(500);
         // The move back cancels the untried row and must also take back the unread mark the first
         // move set. The expected "spam0" is the folder followed by unread = 0.
         ASSERT_TRUE(t.flags({"m1"}, {.folder = "spam"}));
       },
       {},
       "SELECT folder || unread FROM messages WHERE id = 'm1'",
       "spam0"},
      {"snooze is due at once",
       [now](ChangesTest& t) {
         t.message("m1", "archive");
         // An id that is not stored is skipped while another one is, so one row is queued and not
         // two. The snooze also moves the message from archive to inbox, and prevFolder keeps the
         // old place for an undo.
         ASSERT_TRUE(snooze(t.engine(), std::vector<std::string>{"m1", "nowhere"}, now + 3'600'000));
       },
       {{"snooze", {{"prevFolder", "archive"}, {"prevUntil", nullptr}, {"until", now + 3'600'000}}, 0}},
       "SELECT folder || snoozed_until FROM messages WHERE id = 'm1'",
       "inbox" + std::to_string(now + 3'600'000)},
      {"delete forever saves the row and is due at once",
       [](ChangesTest& t) {
         t.message("m1", "trash");
         // The message leaves the store right away, so the payload has to hold the whole row for
         // putting it back after a refusal. The due offset of -now makes next_at 0, which is ahead
         // of every row timed from the clock.
         ASSERT_TRUE(delete_forever(t.engine(), "m1"));
       },
       {{"delete",
         {{"id", "m1"},
          {"row",
           {{"account_id", "mb1"},
            {"avatar_color", nullptr},
            {"folder", "trash"},
            {"from_addr", "cy@y.test"},
            {"from_name", ""},
            {"id", "m1"},
            {"label", nullptr},
            {"received_at", now - 600'000},
            {"snippet", ""},
            {"starred", 0},
            {"status", nullptr},
            {"subject", "Note"},
            {"thread_id", nullptr},
            {"to_addr", ""},
            {"unread", 0}}}},
         -now}},
       "SELECT count(*) FROM messages",
       "0"},
      {"empty trash of an empty trash still queues and gives 0",
       [](ChangesTest& t) {
         // A message outside the trash, which has to survive: the count of 1 at the end is this
         // one.
         t.message("m1", "inbox");
         auto removed = empty_trash(t.engine(), "mb1");
         ASSERT_TRUE(removed);
         EXPECT_EQ(*removed, 0u);
       },
       {{"empty_trash", json::object(), -now}},
       "SELECT count(*) FROM messages",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the id m1 and count whole tables, so rows of one case must not reach the
    // next. The clock is set before act because the due times are taken from it.
    fresh();
    clock_.set_wall_ms(now);
    c.act(*this);
    const auto queued = ops();
    // The loop below indexes c.rows by the position in the queue, so the sizes have to agree
    // first. A mismatch ends the whole test, with the cases after it left unrun.
    ASSERT_EQ(queued.size(), c.rows.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
      const auto& [kind, members, due] = c.rows[i];
      EXPECT_EQ(queued[i].kind, kind);
      // Members a case does not list are not compared. The json::object() of the empty trash case
      // therefore checks no member at all.
      for (const auto& [key, value] : members.items()) EXPECT_EQ(queued[i].payload[key], value) << key;
      EXPECT_EQ(queued[i].next_at, now + due);
      EXPECT_EQ(queued[i].attempts, 0);
      EXPECT_EQ(queued[i].key.size(), 36u);
    }
    EXPECT_EQ(text(c.check_sql), c.check_value);
    // A change that cancelled itself must not have been sent on the way either.
    if (queued.empty()) {
      EXPECT_TRUE(changes_sent().empty());
    }
  }
}

// The calls of the table run one after another while the array is being filled, before the first
// result is looked at. The store checks after the loop therefore cover all the refusals together.
TEST_F(ChangesTest, RefusalsCarryTheirTextsAndLeaveNothingBehind) {
  message("m1", "inbox");
  message("m2", "archive");
  message("m3", "sent");
  message("d1", "drafts");
  message("x1", "trash");
  // A conversation of one message more than a change may reach.
  run(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO messages "
                  "(id, account_id, folder, thread_id, received_at) SELECT 'long' || i, 'mb1', 'archive', 'long', i "
                  "FROM n",
                  MAX_IDS));
  // The query above counts i from 0 up to and including MAX_IDS, which gives MAX_IDS + 1 messages,
  // long0 to long10000. Events of the setup are dropped here so that the later drain() can show
  // that the refusals raised none.
  drain();
  // m3 is sent mail and cannot be snoozed, which refuses the whole call although m1 and m2 could
  // be. The cases with a bad time use the same ids and still expect the time error, so the time is
  // checked before the messages.
  const std::vector<std::string> three{"m1", "m2", "m3"};
  // One id repeated 10001 times: the limit counts the ids as given, without folding duplicates
  // first.
  const std::vector<std::string> too_many(MAX_IDS + 1, "m1");
  // Drops the value of a successful answer, so that calls by method name fit the same table as the
  // direct calls.
  auto call = [&](const char* method, json args) -> Result<void> {
    auto answer = rpc::call(engine(), method, args);
    if (!answer) return fail(answer.error());
    return {};
  };
  struct Case {
    const char* name;
    Result<void> result;
    const char* code;
    std::string text;
  } cases[] = {
      {"snooze in the past", snooze(engine(), three, clock_.wall_ms()), "snooze_until_invalid",
       "Pick a snooze time in the future."},
      {"snooze past the last date-time the service takes", snooze(engine(), three, INT64_MAX), "snooze_until_invalid",
       "Pick a snooze time before the year 10000."},
      {"the same through the door", call("snooze", {{"ids", {"m1"}}, {"until", INT64_MAX}}), "snooze_until_invalid",
       "Pick a snooze time before the year 10000."},
      {"snooze of sent mail", snooze(engine(), three, clock_.wall_ms() + 60'000), "snooze_unavailable",
       "Only received mail in the Inbox or Archive can be snoozed."},
      {"delete from the inbox", delete_forever(engine(), "m1"), "not_in_trash",
       "Only messages in Trash can be deleted forever."},
      {"delete of a message not stored", delete_forever(engine(), "gone"), "not_found",
       "This message is no longer on this device."},
      {"emptying the trash of an account not signed in here", call("emptyTrash", {{"accountId", "mb9"}}),
       "account_not_found", store::account_not_found().message},
      {"a view as the folder to move to", call("setFlags", {{"ids", {"m1"}}, {"change", {{"folder", "starred"}}}}),
       "bad_argument", R"(folder: "starred" is a view, not a folder)"},
      {"the empty view", flags({"m1"}, {.folder = ""}), "bad_argument", R"(folder: "" is a view, not a folder)"},
      {"a conversation into a view", flags({"m1"}, {.folder = "snoozed", .conversation = true}), "bad_argument",
       R"(folder: "snoozed" is a view, not a folder)"},
      {"scheduled", flags({"m2"}, {.unread = true, .folder = "scheduled"}), "bad_argument",
       R"(folder: "scheduled" is a view, not a folder)"},
      {"more ids than a change may name", call("setFlags", {{"ids", too_many}, {"change", {{"starred", true}}}}),
       "bad_argument", "ids: more than 10000 items"},
      {"more ids than a snooze may name", call("snooze", {{"ids", too_many}, {"until", nullptr}}), "bad_argument",
       "ids: more than 10000 items"},
      {"a conversation longer than a change may reach", flags({"long0"}, {.starred = true, .conversation = true}),
       "bad_argument", "ids: more than 10000 messages in their conversations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.result);
    // The checks below read error(), which is there only for a failure. Going on to the next case
    // keeps the rest of the table tested.
    if (c.result) continue;
    EXPECT_EQ(c.result.error().code, c.code);
    EXPECT_EQ(c.result.error().message, c.text);
    EXPECT_EQ(c.result.error().kind, ErrorKind::Refused);
  }
  // Nothing of the refused calls stays: no message is snoozed, moved, marked or queued.
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE snoozed_until IS NOT NULL"), 0);
  // Each word is folder, unread and starred run together, so "inbox00" is a read message without a
  // star. IS NOT is needed because these messages have a null thread_id: a plain <> would give
  // null for them and drop them from the result. The long conversation is left out here and
  // covered by the star count below.
  EXPECT_EQ(text("SELECT group_concat(v, ' ') FROM (SELECT folder || unread || starred AS v FROM messages "
                 "WHERE thread_id IS NOT 'long' ORDER BY id)"),
            "drafts00 inbox00 archive00 sent00 trash00");
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE starred = 1"), 0);
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(changes_sent().empty());
  // The last date-time the service takes is still a snooze time.
  ASSERT_TRUE(snooze(engine(), std::vector<std::string>{"m1"}, time::LAST_WRITABLE_MS));
  // A snooze is due at once, so the clock need not move before this run.
  run_due();
  EXPECT_EQ(changes_sent().at(0).body, R"({"snoozeUntil":"9999-12-31T23:59:59.999Z"})");
  // A draft can be deleted forever.
  EXPECT_TRUE(delete_forever(engine(), "d1"));
}

// ---- The worker ------------------------------------------------------------------------------

TEST_F(ChangesTest, WorkerSendsEachKindWithItsKeyAndTheModelAgrees) {
  // message() puts the message on the fake service as well as in the store; the checks on mail_
  // further down rely on both sides starting equal.
  message("m1", "inbox", std::nullopt, true);
  message("m2", "archive");
  message("t1a", "inbox", "t1", false, 5);
  message("t1b", "inbox", "t1", false, 6);
  message("x1", "trash");
  // Two flags set in one call share one row and so one request, whose body below carries both.
  ASSERT_TRUE(flags({"m1"}, {.unread = false, .starred = true}));
  ASSERT_TRUE(snooze(engine(), std::vector<std::string>{"m2"}, std::nullopt));  // not snoozed: nothing
  ASSERT_TRUE(snooze(engine(), std::vector<std::string>{"m2"}, clock_.wall_ms() + 86'400'000));
  ASSERT_TRUE(flags({"t1a"}, {.folder = "trash", .conversation = true}));
  // 6000 ms is the longest delay in the queue, that of the conversation move, so a single run
  // sends everything.
  clock_.advance(6000);
  run_due();
  EXPECT_TRUE(ops().empty());
  const auto sent = changes_sent();
  // One snooze, one flags row for m1, one flags row each for t1a and t1b, and the conversation
  // row. The call that found m2 not snoozed adds none.
  ASSERT_EQ(sent.size(), 5u);
  // Due order: the snooze (at once), the flags rows (1500 ms), the conversation (6000 ms).
  EXPECT_EQ(sent[0].path, "/v1/mailbox/messages/m2");
  // One day after the test clock's start: 86'400'000 ms on from 2023-11-14T22:13:20Z.
  EXPECT_EQ(sent[0].body, R"({"snoozeUntil":"2023-11-15T22:13:20.000Z"})");
  EXPECT_EQ(sent[1].body, R"({"unread":false,"starred":true})");
  EXPECT_EQ(sent[2].body, R"({"folder":"trash"})");
  EXPECT_EQ(sent[4].path, "/v1/mailbox/messages/bulk");
  // The body names only the seed message and leaves the rest of the thread to the conversation
  // member. fromFolder is the folder the messages were in before the local move.
  EXPECT_EQ(sent[4].body, R"({"action":"trash","conversation":true,"fromFolder":"inbox","ids":["t1a"]})");
  std::set<std::string> keys;
  for (const auto& r : sent) keys.insert(r.header("idempotency-key").value_or(""));
  // Two changes sharing a key would make the set smaller than the number of requests.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(mail_->message("mb1", "m1")->starred, true);
  EXPECT_EQ(mail_->message("mb1", "t1b")->folder, "trash");

  // Delete forever and empty the trash, then both sides have no trash.
  fake_.clear_log();
  // The trash holds t1a, t1b and x1 by now. The conversation goes first, which leaves x1 as the
  // one message for empty_trash to count. Both rows are due at once, so the run after them needs
  // no clock step.
  ASSERT_TRUE(delete_conversation(engine(), "t1a"));
  EXPECT_EQ(empty_trash(engine(), "mb1").value(), 1u);  // x1
  run_due();
  EXPECT_TRUE(mail_->messages("mb1", "trash").empty());
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE folder = 'trash'"), 0);
  EXPECT_TRUE(ops().empty());
}

TEST_F(ChangesTest, RetriesBackOffAndARepeatSendsTheSameKeyAndBody) {
  message("m1", "inbox");
  ASSERT_TRUE(flags({"m1"}, {.starred = true}));
  const auto id = ops().at(0).id;
  clock_.advance(1500);
  test::CapturedLog log;
  fake_.on("PATCH", "/v1/mailbox/messages/:id", fake::error(503, "unavailable", "Try later."));
  // The delay doubles with each failed attempt and stops growing at 512 s: 2000 * 2^(attempt - 1)
  // gives 2000 for attempt 1 and 512000 for attempt 9, and attempt 10 stays there.
  const std::int64_t expected[] = {2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 512000};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    // The call succeeds although the service answers 503. A failed send is recorded in the row as
    // one more attempt and a later next_at.
    ASSERT_TRUE(run_pending_op(engine(), id));
    const auto row = ops().at(0);
    EXPECT_EQ(row.attempts, attempt);
    EXPECT_EQ(row.next_at, clock_.wall_ms() + expected[attempt - 1]);
    EXPECT_TRUE(log.contains("change will be retried op=" + std::to_string(id) +
                             " kind=flags code=unavailable attempt=" + std::to_string(attempt)));
    // Moves exactly to the new due time, so the next delay is measured from there.
    clock_.advance(expected[attempt - 1]);
  }
  const auto sent = changes_sent();
  ASSERT_EQ(sent.size(), 10u);
  for (const auto& r : sent) {
    // The key is stored with the row and not made per request, which lets the service recognise a
    // repeat of a change it has already carried out.
    EXPECT_EQ(r.header("idempotency-key"), ops().at(0).key);
    EXPECT_EQ(r.body, R"({"starred":true})");
  }
  // A tried row belongs to the worker: a new change makes a row of its own.
  ASSERT_TRUE(flags({"m1"}, {.unread = true}));
  EXPECT_EQ(ops().size(), 2u);

  // The service's own delay wins when it is longer.
  fake_.on("PATCH", "/v1/mailbox/messages/:id",
           fake::json({{"error",
                        {{"code", "rate_limited"}, {"message", "Slow down."}, {"detail", {{"retryAfterMs", 30000}}}}}},
                      429));
  // With attempts back at 0 the row's own next delay would be 2000 ms, well under the 30000 the
  // service asks for, so the result tells the two apart.
  run("UPDATE pending_ops SET attempts = 0");
  ASSERT_TRUE(run_pending_op(engine(), id));
  EXPECT_EQ(ops().at(0).next_at, clock_.wall_ms() + 30000);
}

TEST_F(ChangesTest, RefusedChangesAreUndoneByKind) {
  message("m1", "inbox");
  message("m2", "inbox");
  message("m3", "trash");
  message("m4", "trash");
  message("t1a", "inbox", "t1");
  ASSERT_TRUE(flags({"m1"}, {.starred = true, .folder = "archive"}));
  // The statement has no WHERE and rewrites the whole queue, so it has to run while the row of m1
  // is the only one. The store keeps both the star and the move, but the payload now records the
  // star alone, which shows that an undo follows the payload.
  run("UPDATE pending_ops SET payload = '{\"unread\":null,\"starred\":true,\"folder\":null,\"prev_unread\":false,"
      "\"prev_starred\":false,\"prev_folder\":\"inbox\"}'");  // only the star
  ASSERT_TRUE(snooze(engine(), std::vector<std::string>{"m2"}, clock_.wall_ms() + 60'000));
  ASSERT_TRUE(delete_forever(engine(), "m3"));
  ASSERT_TRUE(delete_forever(engine(), "m4"));
  ASSERT_TRUE(flags({"t1a"}, {.folder = "archive", .conversation = true}));
  mail_->refuse("m1", {.status = 403, .code = "forbidden", .message = "Not yours."});
  // The snooze of m2 will meet a message the service no longer has. The local copy is then
  // removed, not just put back to unsnoozed.
  mail_->remove("mb1", "m2");
  mail_->refuse("m3", {.status = 409, .code = "locked", .message = "Held for review."});
  // For a delete, a message already missing on the service is the wanted outcome, so m4 must not
  // be put back the way the refused m3 is.
  mail_->remove("mb1", "m4");
  // The bulk route answers a per-message failure; a refused bulk request itself undoes nothing either.
  fake_.on("POST", "/v1/mailbox/messages/bulk", fake::error(403, "forbidden", "No bulk changes."));
  // A kind the worker does not know has to leave the queue too, or it would be met again on every
  // pass.
  run("INSERT INTO pending_ops (account_id, kind, payload, idem_key, created_at) VALUES ('mb1', 'mystery', '{}', 'k', "
      "1)");
  clock_.advance(6000);
  // Drops the events of the local changes, so that those counted at the end come from the worker
  // alone.
  drain();
  fake_.clear_log();
  run_due();

  // A refusal finishes a row on the first attempt, where a 503 would have kept it for a retry.
  EXPECT_TRUE(ops().empty());
  // The star goes back, the move it did not record stays.
  EXPECT_EQ(text("SELECT folder || starred FROM messages WHERE id = 'm1'"), "archive0");
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id = 'm2'"), 0);      // gone on the service
  EXPECT_EQ(text("SELECT folder FROM messages WHERE id = 'm3'"), "trash");     // put back
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id = 'm4'"), 0);      // not_found: nothing
  EXPECT_EQ(text("SELECT folder FROM messages WHERE id = 't1a'"), "archive");  // conv: nothing undone
  EXPECT_EQ(changes_sent().size(), 6u);                                        // the unknown kind sends nothing

  std::vector<events::Notice> notices;
  std::size_t changed = 0;
  for (const auto& e : drain()) {
    if (auto* n = std::get_if<events::Notice>(&e)) notices.push_back(*n);
    if (std::holds_alternative<events::MessagesChanged>(e)) ++changed;
  }
  // The delete of m3 has next_at 0 and runs before the flags row of m1, hence "locked" first. The
  // two missing messages and the refused bulk request give no notice.
  EXPECT_EQ(notices, (std::vector<events::Notice>{{"locked", "Held for review."}, {"forbidden", "Not yours."}}));
  // Seven rows: flags for m1 and t1a, the snooze, two deletes, the conversation and the unknown
  // kind. That is one more than the requests sent, because the unknown kind sends none.
  EXPECT_EQ(changed, 7u);  // every finished row
}

// ---- The mended faults -----------------------------------------------------------------------

TEST_F(ChangesTest, ARowThatFailsHereIsPausedAndDoesNotHoldBackTheQueue) {
  message("m1", "inbox");
  message("m2", "inbox");
  // A next_at of 5 is far in the past, which puts this row at the head of the queue, ahead of the
  // good change to m2.
  run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, next_at, created_at) "
      "VALUES ('mb1', 'm1', 'flags', 'not json', 'k1', 5, 1)");
  // Well-formed JSON that names a member twice. FlagOp::parse refuses it instead of choosing one
  // of the two values.
  run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, next_at, created_at) "
      "VALUES ('mb1', 'm1', 'flags', '{\"unread\":true,\"unread\":false}', 'k2', 6, 1)");
  ASSERT_TRUE(flags({"m2"}, {.starred = true}));
  clock_.advance(1500);
  drain();
  run_due();
  // Both broken rows stay as they were, the change behind them reached the service.
  const auto left = ops();
  ASSERT_EQ(left.size(), 2u);
  // A failure on this side is not counted as an attempt, and next_at stays as it was. The pause is
  // thus not written to the row and shows only in what next_op answers.
  EXPECT_EQ(left[0].attempts, 0);
  EXPECT_EQ(left[0].next_at, 5);
  EXPECT_EQ(left[1].next_at, 6);
  EXPECT_EQ(mail_->message("mb1", "m2")->starred, true);
  ASSERT_EQ(changes_sent().size(), 1u);
  EXPECT_EQ(drain().size(), 1u);  // the confirmed row's messagesChanged only
  EXPECT_EQ(FlagOp::parse(R"({"unread":true,"unread":false})").error().message,
            ApiError::data("duplicate field `unread`").message);
  // The pause grows and ends: the row is looked at again after it.
  const auto head = next_op(engine());
  // With no row ready to run, next_op still gives an answer: the id is empty and due_at says when
  // to look again.
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->id);
  EXPECT_EQ(head->due_at, clock_.wall_ms() + LOCAL_PAUSE_FIRST_MS);
  clock_.advance(LOCAL_PAUSE_FIRST_MS);
  // After the pause the order by next_at holds again, so the row due at 5 comes before the one due
  // at 6.
  EXPECT_EQ(next_op(engine())->id, left[0].id);
}

TEST_F(ChangesTest, ChangesMadeWhileARowIsInFlightAreNotLost) {
  message("m1", "inbox");
  message("t1a", "inbox", "t1");
  ASSERT_TRUE(flags({"m1"}, {.starred = true}));
  ASSERT_TRUE(snooze(engine(), std::vector<std::string>{"m1"}, clock_.wall_ms() + 60'000));
  ASSERT_TRUE(flags({"t1a"}, {.folder = "archive", .conversation = true}));
  clock_.advance(6000);
  const auto queued = ops();  // flags m1, snooze m1, conv t1, flags t1a
  ASSERT_EQ(queued.size(), 4u);

  // Makes a change at the exact moment a row's request is at the service. The route is held before
  // the worker starts, or the request could pass first; wait_held() then proves it has arrived,
  // and join() ensures the row is settled before the next step.
  auto run_held = [&](test::FakeMailRoute route, std::int64_t id, const std::function<void()>& meanwhile) {
    auto held = mail_->hold(route);
    std::thread worker([&] { EXPECT_TRUE(run_pending_op(engine(), id)); });
    ASSERT_TRUE(held->wait_held());
    meanwhile();
    held->release();
    worker.join();
  };
  // If this change merely cancelled the row in flight, the service would keep the star that row is
  // setting. It has to become a row of its own, sent afterwards.
  run_held(test::FakeMailRoute::Patch, queued[0].id, [&] { ASSERT_TRUE(flags({"m1"}, {.starred = false})); });
  run_held(test::FakeMailRoute::Patch, queued[1].id,
           [&] { ASSERT_TRUE(snooze(engine(), std::vector<std::string>{"m1"}, clock_.wall_ms() + 120'000)); });
  // The same for a conversation: the move to archive is already at the service, so the way back
  // needs a request of its own.
  run_held(test::FakeMailRoute::Bulk, queued[2].id,
           [&] { ASSERT_TRUE(flags({"t1a"}, {.folder = "inbox", .conversation = true})); });
  // Long enough for the new conversation move, which falls due 6000 ms after it was made.
  clock_.advance(6000);
  run_due();
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(mail_->message("mb1", "m1")->starred, false);
  // The second snooze was set before the clock moved on by 6000, so that step is taken off again
  // to get the time it asked for.
  EXPECT_EQ(mail_->message("mb1", "m1")->snoozed_until, clock_.wall_ms() - 6000 + 120'000);
  EXPECT_EQ(mail_->message("mb1", "t1a")->folder, "inbox");
  std::set<std::string> keys;
  for (const auto& r : changes_sent()) keys.insert(r.header("idempotency-key").value_or(""));
  EXPECT_EQ(keys.size(), changes_sent().size());
  // The service took no request for a repeat of an earlier one, so each later change was really
  // applied.
  EXPECT_EQ(mail_->replays(), 0u);
}

// ---- The loop --------------------------------------------------------------------------------

TEST_F(ChangesTest, TheLoopWaitsForDueRowsInOrder) {
  message("m1", "inbox");
  message("m2", "inbox");
  // The jthread passes its stop token to the loop, and its destructor requests a stop and joins,
  // so a failed ASSERT below also ends the worker.
  std::jthread worker([&](std::stop_token stop) { run_pending_ops(engine(), stop); });
  // An empty queue: the worker waits for a wake.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Taken while the worker sleeps. One wait more than this proves that it woke, read the new rows
  // and went back to waiting; moving the clock before that could end the old wait instead.
  const auto waits = clock_.waits();
  // Both rows fall due at the same moment, and m2 goes in first so that it gets the lower id.
  run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, next_at, created_at) VALUES "
      "('mb1', 'm2', 'snooze', '{\"until\":null}', 'k2', " +
      std::to_string(clock_.wall_ms() + 20) +
      ", 1), "
      "('mb1', 'm1', 'snooze', '{\"until\":null}', 'k1', " +
      std::to_string(clock_.wall_ms() + 20) + ", 1)");
  wake(engine());
  ASSERT_TRUE(clock_.wait_for_waits(waits + 1));
  clock_.advance(49);
  EXPECT_EQ(fake_.request_count(), 0u);  // a remainder of 20 ms is waited as 50
  clock_.advance(1);
  ASSERT_TRUE(fake_.wait_for_requests(2));
  EXPECT_EQ(fake_.requests()[0].path, "/v1/mailbox/messages/m2");  // equal next_at: id order
  // A request in the log does not mean its row is gone yet: the worker removes the row after the
  // answer, on its own thread.
  ASSERT_TRUE(test::eventually([&] { return ops().empty(); }));

  // A row ten minutes ahead is looked at again after 60 s.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  const auto before = clock_.waits();
  run("INSERT INTO pending_ops (account_id, kind, payload, idem_key, next_at, created_at) VALUES "
      "('mb1', 'empty_trash', '{}', 'k3', " +
      std::to_string(clock_.wall_ms() + 600'000) + ", 1)");
  wake(engine());
  ASSERT_TRUE(clock_.wait_for_waits(before + 1));
  clock_.advance(60'000);
  // The second new wait shows that the worker looked at the queue after 60 s and went back to
  // sleep. The count stays at the 2 requests of the first half because the row is still nine
  // minutes away.
  ASSERT_TRUE(clock_.wait_for_waits(before + 2));
  EXPECT_EQ(fake_.request_count(), 2u);
  worker.request_stop();
}

// ---- Cancelling a schedule -------------------------------------------------------------------

TEST_F(ChangesTest, CancelScheduledStoresTheAnswerOrMapsItsFailures) {
  FakeMessage draft{.id = "s1", .folder = "drafts", .from = "ann@x.test", .subject = "Later"};
  draft.scheduled_at = clock_.wall_ms() + 2 * 86'400'000;
  draft.received_at = clock_.wall_ms() - 60'000;
  mail_->deliver("mb1", draft);
  auto row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", "s1")));
  // Takes the service's own row into the store, so both sides agree on the schedule. The span
  // covers the single row without a copy.
  ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));

  // An id with this prefix is refused before any request is made, as the request count confirms.
  auto draft_id = rpc::call(engine(), "cancelScheduled", {{"messageId", "draft:s1"}});
  ASSERT_FALSE(draft_id);
  EXPECT_EQ(draft_id.error().message, "That message is no longer here.");
  EXPECT_EQ(fake_.request_count(), 0u);

  // A pending local change keeps the stored row; a second cancel knows the schedule is gone.
  ASSERT_TRUE(flags({"s1"}, {.starred = true}));
  auto kept = cancel_scheduled(engine(), "s1");
  ASSERT_TRUE(kept) << kept.error().message;
  // The service has dropped the schedule, but the answer is not written over a row with a pending
  // change, so the old time is still there.
  EXPECT_TRUE(kept->scheduled_at);
  run("DELETE FROM pending_ops");
  fake_.clear_log();
  // Refused without a request although the row above still showed a schedule, so the refusal does
  // not rest on the stored time alone.
  auto again = cancel_scheduled(engine(), "s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This message is not scheduled.");
  EXPECT_EQ(fake_.request_count(), 0u);

  // Scheduled again at the service, as a sync then writes it. A 401 is renewed and repeated with
  // the same key.
  mail_->update("mb1", "s1", [&](FakeMessage& m) { m.scheduled_at = clock_.wall_ms() + 86'400'000; });
  clock_.advance(1);
  row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", "s1")));
  ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));
  // Refuses once only, so the repeat after the renewal gets through.
  mail_->refuse("s1", {.status = 401, .code = "unauthorized", .message = "Expired.", .times = 1});
  fake_.clear_log();
  drain();
  auto cancelled = rpc::call(engine(), "cancelScheduled", {{"messageId", "s1"}});
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ((*cancelled)["scheduledAt"], nullptr);
  EXPECT_EQ((*cancelled)["folder"], "drafts");
  std::vector<std::string> keys;
  for (const auto& r : fake_.requests()) {
    // Picks out the schedule requests by path, so that whatever else was logged in between does
    // not count.
    if (r.path == "/v1/mailbox/messages/s1/schedule") keys.push_back(r.header("idempotency-key").value_or(""));
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(boxes_.refreshes(), 1);
  EXPECT_EQ(std::get<events::MessagesChanged>(drain().back()).account_id, "mb1");

  // Cancelled: a second cancel (a double click) is refused here, and the message stays.
  fake_.clear_log();
  auto twice = cancel_scheduled(engine(), "s1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "not_found");
  EXPECT_EQ(twice.error().message, "This message is not scheduled.");
  EXPECT_EQ(twice.error().kind, ErrorKind::Refused);
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id = 's1'"), 1);

  // So is a cancel of any message without a schedule: an unread inbox message stays listed.
  message("m1", "inbox", std::nullopt, true);
  auto ordinary = rpc::call(engine(), "cancelScheduled", {{"messageId", "m1"}});
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().message, "This message is not scheduled.");
  // Read through the list and not just counted, to show that the refusal neither removed the
  // message nor changed its unread mark.
  auto inbox = list::list_messages(engine(), ListQuery{.account_id = "mb1", .folder = "inbox"});
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->rows.size(), 1u);
  EXPECT_EQ(inbox->rows[0].id, "m1");
  EXPECT_TRUE(inbox->rows[0].unread);
  EXPECT_EQ(fake_.request_count(), 0u);

  // Already sent: the service has no schedule for a message stored as scheduled, which leaves
  // the store.
  mail_->update("mb1", "s1", [&](FakeMessage& m) { m.scheduled_at = clock_.wall_ms() + 86'400'000; });
  row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", "s1")));
  ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));
  // The service sends the message without the store hearing of it. The cancel below therefore
  // passes the local check that stopped the earlier ones, and it is the service's answer that
  // removes the row.
  ASSERT_EQ(mail_->deliver_scheduled("mb1"), std::vector<std::string>{"s1"});
  auto sent = cancel_scheduled(engine(), "s1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, "not_found");
  EXPECT_EQ(sent.error().message, "This message was already sent.");
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id = 's1'"), 0);

  // Offline keeps the network error with its own sentence.
  draft.id = "s2";
  mail_->deliver("mb1", draft);
  row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", "s2")));
  // The row has to be stored as scheduled before the service stops; otherwise the cancel would end
  // at the local check and not reach the network.
  ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));
  fake_.stop();
  auto offline = cancel_scheduled(engine(), "s2");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, ErrorKind::Network);
  EXPECT_EQ(offline.error().code, "network");
  EXPECT_EQ(offline.error().message, "You're offline — connect to cancel the scheduled send.");
}

// Calls on ids that are not on the device. setFlags and snooze read each message first: ids a sync
// removed are skipped, but a call none of whose ids is stored is "not_found" and changes nothing.
// The others keep their own answers: allowImages still allows the id (for when it arrives),
// cancelSend says false, and retrySend, setNotify and setAskPassword write a row that is not there.
TEST_F(ChangesTest, CallsOnIdsNotOnTheDevice) {
  message("m1", "inbox");
  drain();
  // The last entry leaves out until, which asks for an unsnooze: that too is refused when none of
  // its ids is stored.
  const json reads_first[] = {
      {{"method", "setFlags"}, {"args", {{"ids", {"gone"}}, {"change", {{"unread", false}}}}}},
      {{"method", "setFlags"},
       {"args", {{"ids", {"gone", "gone-2"}}, {"change", {{"folder", "archive"}, {"conversation", true}}}}}},
      {{"method", "snooze"}, {"args", {{"ids", {"gone"}}, {"until", clock_.wall_ms() + 60'000}}}},
      {{"method", "snooze"}, {"args", {{"ids", {"gone"}}}}},
  };
  for (const auto& call : reads_first) {
    SCOPED_TRACE(call.dump());
    auto refused = rpc::call(engine(), call["method"].get<std::string>(), call["args"]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "not_found");
    EXPECT_EQ(refused.error().message, "This message is no longer on this device.");
  }
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_TRUE(drain().empty());

  // One stored id among them: the call goes on for it.
  ASSERT_TRUE(rpc::call(engine(), "setFlags", {{"ids", {"gone", "m1"}}, {"change", {{"starred", true}}}}));
  ASSERT_TRUE(rpc::call(engine(), "snooze", {{"ids", {"m1", "gone"}}, {"until", clock_.wall_ms() + 60'000}}));
  // One flags row and one snooze row: changes of different kinds to one message do not merge, and
  // the id that is not stored adds nothing.
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops WHERE message_id = 'm1'"), 2);

  // Each entry carries its expected result; null is the answer of a call that has nothing to
  // return.
  const json keep[] = {
      {{"method", "allowImages"}, {"args", {{"id", "gone"}}}, {"result", nullptr}},
      {{"method", "cancelSend"}, {"args", {{"outboxId", "gone"}}}, {"result", false}},
      {{"method", "retrySend"}, {"args", {{"outboxId", "gone"}}}, {"result", nullptr}},
      {{"method", "setNotify"}, {"args", {{"accountId", "gone"}, {"on", false}}}, {"result", nullptr}},
      {{"method", "setAskPassword"}, {"args", {{"accountId", "gone"}, {"ask", true}}}, {"result", nullptr}},
  };
  for (const auto& call : keep) {
    SCOPED_TRACE(call.dump());
    auto answer = rpc::call(engine(), call["method"].get<std::string>(), call["args"]);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, call["result"]);
  }
}

// A call on the messages of several accounts, in any order, tells each account once that its
// messages changed, however many of its messages the call names.
TEST_F(ChangesTest, ACallOnManyMessagesTellsEachAccountOnce) {
  boxes_.add({.id = "mb2", .address = "bo@x.test", .password = "pw", .display_name = "Bo", .color = ""});
  ASSERT_TRUE(auth::sign_in(engine(), "bo@x.test", "pw", false));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The ids alternate between the accounts, a0, b0, a1, b1 and so on. Telling an account
    // whenever it differs from the one before would raise six events here instead of two.
    ids.push_back(message(fmt::format("a{}", i), "inbox"));
    // message() fills mb1 only, so for the second account the delivery and the write to the store
    // are done by hand.
    const std::string b = mail_->deliver("mb2", {.id = fmt::format("b{}", i), .folder = "inbox", .from = "cy@y.test"});
    auto row = api::MessageRow::deserialize(mail_->row_json("mb2", *mail_->message("mb2", b)));
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb2", std::span(&*row, 1)));
    ids.push_back(b);
  }
  drain();
  for (const bool conversation : {false, true}) {
    SCOPED_TRACE(conversation);
    // The first pass sets the star and the second takes it off, so both passes really change the
    // messages.
    ASSERT_TRUE(flags(ids, {.starred = !conversation, .conversation = conversation}));
    std::map<std::string, int> told;
    for (const auto& e : drain()) {
      // An event without an account would be counted under the empty name and fail the comparison
      // below.
      if (auto* changed = std::get_if<events::MessagesChanged>(&e)) ++told[changed->account_id.value_or("")];
    }
    EXPECT_EQ(told, (std::map<std::string, int>{{"mb1", 1}, {"mb2", 1}}));
  }
}

TEST_F(ChangesTest, ArmsReadTheirArgumentsAndWriteTheirResults) {
  message("x1", "trash");
  message("x2", "trash");
  EXPECT_EQ(rpc::call(engine(), "emptyTrash", {{"accountId", "mb1"}}).value(), json(2));
  // A string is not taken for a boolean. x1 left with the emptied trash above, so getting
  // bad_argument and not not_found shows that the arguments are read before the message is looked
  // up. The snooze below, with a fraction for a time, shows the same.
  EXPECT_EQ(rpc::call(engine(), "deleteForever", {{"id", "x1"}, {"conversation", "true"}}).error().code,
            "bad_argument");
  EXPECT_EQ(rpc::call(engine(), "snooze", {{"ids", {"x1"}}, {"until", 1.5}}).error().code, "bad_argument");
  // An empty list of ids is a successful call with nothing to do, unlike a list whose ids are all
  // missing from the store.
  EXPECT_EQ(rpc::call(engine(), "setFlags", {{"ids", json::array()}, {"change", {{"unread", true}}}}).value(), json());
  // The argument is spelled id here, so ids is missing, and the error text starts with the name of
  // the missing argument.
  EXPECT_EQ(rpc::call(engine(), "setFlags", {{"id", json::array()}}).error().message.substr(0, 4), "ids:");
}

}  // namespace
}  // namespace kw::changes
