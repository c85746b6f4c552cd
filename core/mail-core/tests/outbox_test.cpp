/*
 * Follows a draft into the outbox and back out: recipients are checked, send turns a stored draft
 * into a row with a due time, cancelSend removes it and retrySend queues a refused one again. No
 * worker runs here, so the tests write states such as "sent" and "refused" into the table with SQL
 * and move the shared clock by hand. Each call's effect is then read from its result, the rows and
 * the drained events. The last test goes through the same calls by their RPC names.
 */
#include "compose/outbox.hpp"

#include <gtest/gtest.h>

#include "drafts_fixture.hpp"
#include "mail_core/rpc.hpp"
#include "test_support.hpp"

namespace kw::compose {
namespace {

using nlohmann::json;
using OutboxTest = test::DraftsFixture;

TEST(Recipients, AreCheckedEntryByEntryAfterTrimming) {
  using L = std::vector<std::string>;
  const std::string hint = " looks incomplete \u2014 use name@company.com.";
  // Messages come in the order to, cc, bcc. A to list of nothing but blanks counts as empty: {" ",
  // ""} with cc "cc" and bcc "bcc@" gives the missing-address message first and then one for each
  // bad entry. A blank cc entry is passed over without a message.
  struct Case {
    L to, cc, bcc;
    L messages;
  } cases[] = {
      {{"  bo@y.test "}, {}, {}, {}},
      {{"bo@mail.y.test"}, {" "}, {}, {}},
      {{"bo@y.t"}, {}, {}, {"bo@y.t" + hint}},
      {{"bo@a.b.c"}, {}, {}, {}},   // dots are ordinary characters: "b.c" follows a dot
      {{"bo@a.bc.d"}, {}, {}, {}},  // a dot followed by two characters somewhere is enough
      {{"a@@y.test"}, {}, {}, {"a@@y.test" + hint}},
      {{"Bo <bo@y.test>"}, {}, {}, {"Bo <bo@y.test>" + hint}},
      {{" ", ""}, {"cc"}, {"bcc@"}, {"Add an address to send to.", "cc" + hint, "bcc@" + hint}},
      {{}, {}, {}, {"Add an address to send to."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateRecipients(c.to, c.cc, c.bcc), c.messages) << (c.to.empty() ? "" : c.to[0]);
  }
}

TEST_F(OutboxTest, AScheduledTimeMustLieBetweenAMinuteAndAYearAhead) {
  const std::int64_t now = clock_.wall_ms();
  // The lower bound is exclusive and the upper one inclusive: exactly 60'000 ms ahead is refused
  // and 60'001 accepted, while 31'536'000'000 ms, which is 365 days, is accepted and one more is
  // refused.
  struct Case {
    std::int64_t ahead;
    const char* refusal;
  } cases[] = {
      {60'000, "Pick a send time at least a minute from now."},
      {60'001, nullptr},
      {31'536'000'000, nullptr},
      {31'536'000'001, "Pick a send time within a year from now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    // Every case needs a draft of its own, because sending a draft that is already queued answers
    // the existing entry without looking at the new time.
    const Draft d = saved({.to = {"bo@y.test"}, .subject = "later"});
    auto item = send(engine(), d.id, 0, now + c.ahead);
    if (c.refusal) {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().code, "send_at_invalid");
      EXPECT_EQ(item.error().message, c.refusal);
    } else {
      ASSERT_TRUE(item) << item.error().message;
      EXPECT_EQ(item->send_at, now + c.ahead);
    }
  }
  // The two accepted cases leave one row each, the two refused ones none.
  EXPECT_EQ(integer("SELECT count(*) FROM outbox"), 2);
}

TEST_F(OutboxTest, SendRefusesDraftsThatCannotGoYetAndWritesNothing) {
  // The forward case also holds a failed attachment listed first, yet expects
  // attachments_uploading: a file still on its way outranks a failed one. A null message means
  // that only the code is compared.
  struct Case {
    const char* name;
    Draft draft;
    const char* code;
    const char* message;
  } cases[] = {
      {"no recipient", {.to = {" "}}, "validation", "Add an address to send to."},
      {"uploading",
       {.to = {"bo@y.test"}, .attachments = {{.filename = "a", .content_type = "t", .state = "uploading"}}},
       "attachments_uploading",
       "A file is still uploading \u2014 Send again in a moment."},
      {"forward part",
       {.to = {"bo@y.test"},
        .attachments = {{.filename = "f", .content_type = "t", .state = "failed", .error = "No."},
                        {.filename = "a", .content_type = "t", .state = "forward:m1:p1"}}},
       "attachments_uploading",
       nullptr},
      {"failed",
       {.to = {"bo@y.test"},
        .attachments = {{.filename = "a.pdf", .content_type = "t", .state = "failed", .error = "Too big."}}},
       "attachment_failed",
       "a.pdf could not be attached: Too big. Remove it or attach it again."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attachments = c.draft.attachments;
    c.draft.attachments.clear();
    const Draft d = saved(c.draft);
    // Attachments are recorded in a second step because the call needs the id that saving the
    // draft hands back.
    record_attachments(d.id, attachments);
    auto item = send(engine(), d.id, 10'000, std::nullopt);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(item.error().message, c.message);
    }
  }
  EXPECT_EQ(integer("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(send(engine(), "draft:gone", 0, std::nullopt).error().code, "draft_not_found");
}

TEST_F(OutboxTest, SendQueuesTheEntryBehindItsUndoWindowAndCancelTakesItBack) {
  const Draft d = saved({.account_id = "mb1", .to = {"bo@y.test", ""}, .subject = "Hi"});
  // Saving leaves a draft push pending. Send must take it out of the queue, which the count of 0
  // further down checks.
  ASSERT_EQ(integer("SELECT count(*) FROM pending_ops WHERE kind = 'draft_push'"), 1);
  (void)drain();
  const std::int64_t now = clock_.wall_ms();
  auto item = send(engine(), "draft:" + d.id, 10'000, std::nullopt);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->draft_id, d.id);
  EXPECT_EQ(item->account_id, "mb1");
  EXPECT_EQ(item->to, "bo@y.test, ");
  EXPECT_EQ(item->subject, "Hi");
  EXPECT_EQ(item->state, "queued");
  // The undo window sets send_after alone; send_at stays empty unless the caller names a time.
  EXPECT_EQ(item->send_after, now + 10'000);
  EXPECT_EQ(item->send_at, std::nullopt);
  EXPECT_EQ(text("SELECT payload FROM outbox"), R"({"sendAt":null,"subject":"Hi","to":"bo@y.test, "})");
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops WHERE kind = 'draft_push'"), 0);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'last_from_account'"), "mb1");
  auto listed = drafts(engine());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());  // hidden while queued
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<events::OutboxChanged>(sent[0]).item, *item);
  EXPECT_EQ(std::get<events::MessagesChanged>(sent[1]).account_id, "mb1");

  auto listed_outbox = outbox(engine());
  ASSERT_TRUE(listed_outbox);
  EXPECT_EQ(*listed_outbox, std::vector<OutboxItem>{*item});

  // Within the window: gone, with or without the prefix; the draft shows again.
  clock_.advance(9'999);
  // One millisecond of the 10'000 is left, so the entry is still removed. The second call finds no
  // row and answers false rather than an error.
  EXPECT_EQ(cancelSend(engine(), "outbox:" + item->id), Result<bool>(true));
  EXPECT_EQ(cancelSend(engine(), item->id), Result<bool>(false));
  listed = drafts(engine());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  // After the window, or once sending or sent: kept, and both events all the same.
  auto late = send(engine(), d.id, 10'000, std::nullopt);
  ASSERT_TRUE(late);
  // At exactly the end of the window send_after equals the clock, and that already counts as too
  // late.
  clock_.advance(10'000);
  (void)drain();
  EXPECT_EQ(cancelSend(engine(), late->id), Result<bool>(false));
  const auto after = drain();
  ASSERT_EQ(after.size(), 2u);
  // Unlike the events of a successful send, these name neither an entry nor an account.
  EXPECT_EQ(std::get<events::OutboxChanged>(after[0]).item, std::nullopt);
  EXPECT_EQ(std::get<events::MessagesChanged>(after[1]).account_id, std::nullopt);
  // Moving send_after 100 seconds on reopens the window, so the state alone is what keeps the sent
  // entry from being cancelled.
  run("UPDATE outbox SET state = 'sent', send_after = send_after + 100000");
  EXPECT_EQ(cancelSend(engine(), late->id), Result<bool>(false));
  run("UPDATE outbox SET state = 'refused'");
  EXPECT_EQ(cancelSend(engine(), late->id), Result<bool>(true));
}

TEST_F(OutboxTest, RetryQueuesARefusedEntryAtOnceAndLeavesASentOneAlone) {
  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Hi"});
  auto item = send(engine(), d.id, 10'000, std::nullopt);
  ASSERT_TRUE(item);
  // Writes by hand the row of an entry refused after three attempts, including its list of field
  // errors.
  run("UPDATE outbox SET state = 'refused', attempts = 3, error_code = 'validation', error_message = 'No.', "
      "error_fields = '[\"No.\",\"Bad cc.\"]'");
  auto refused = load_outbox_entry(engine(), item->id);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error_fields, (std::vector<std::string>{"No.", "Bad cc."}));
  clock_.advance(500);
  ASSERT_TRUE(retrySend(engine(), "outbox:" + item->id));
  auto queued = load_outbox_entry(engine(), item->id);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->state, "queued");
  // The retry is due at the current clock, 500 ms after the send, and not at the end of the old
  // undo window.
  EXPECT_EQ(queued->send_after, clock_.wall_ms());
  // Retry clears the error code and message but keeps the attempt count and the field errors, so a
  // later failure goes on counting from 3.
  EXPECT_EQ(queued->attempts, 3u);
  EXPECT_EQ(queued->error_code, std::nullopt);
  EXPECT_EQ(queued->error_message, std::nullopt);
  EXPECT_EQ(queued->error_fields, refused->error_fields);

  run("UPDATE outbox SET state = 'sent'");
  ASSERT_TRUE(retrySend(engine(), item->id));
  EXPECT_EQ(load_outbox_entry(engine(), item->id)->state, "sent");
  // An unknown id is no error for retry, whereas loading it is.
  EXPECT_TRUE(retrySend(engine(), "unknown"));
  EXPECT_EQ(load_outbox_entry(engine(), "unknown").error().code, "storage");

  // A stored payload or error list that does not read gives empty fields, not a failure.
  run("UPDATE outbox SET payload = 'not json', error_fields = '[1]'");
  auto odd = load_outbox_entry(engine(), item->id);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->to, "");
  EXPECT_EQ(odd->send_at, std::nullopt);
  EXPECT_TRUE(odd->error_fields.empty());
}

TEST_F(OutboxTest, ADraftInTheOutboxIsNeverQueuedTwice) {
  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Hi"});
  auto first = send(engine(), d.id, 10'000, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  (void)drain();
  // Queued, sending or sent (its draft gone by then): Send again answers that entry, changes
  // nothing and tells nobody, with or without the prefix and whatever its arguments.
  for (const char* state : {"queued", "sending", "sent"}) {
    SCOPED_TRACE(state);
    run(std::string("UPDATE outbox SET state = '") + state + "'");
    // With the draft row gone, send can answer only from the outbox; if it looked for the draft
    // first, this case would end in draft_not_found.
    if (std::string(state) == "sent") run("DELETE FROM drafts");
    // Both arguments differ from the first call and would be valid for a new entry, so an
    // unchanged send_after and an empty send_at show that they were ignored.
    auto again = send(engine(), "draft:" + d.id, 0, clock_.wall_ms() + 120'000);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->state, state);
    EXPECT_EQ(again->send_after, first->send_after);
    EXPECT_EQ(again->send_at, std::nullopt);
    EXPECT_EQ(integer("SELECT count(*) FROM outbox"), 1);
    EXPECT_TRUE(drain().empty());
  }

  // A refused entry no longer carries its draft: Send makes the one that does, and Retry then
  // leaves the refused one where it is, so two never carry the same draft.
  const Draft other = saved({.to = {"bo@y.test"}, .subject = "Again"});
  auto refused = send(engine(), other.id, 0, std::nullopt);
  ASSERT_TRUE(refused);
  // The update is limited to this id because the sent entry of the first draft is still in the
  // table.
  run("UPDATE outbox SET state = 'refused', error_code = 'validation' WHERE id = '" + refused->id + "'");
  auto fresh = send(engine(), other.id, 0, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, refused->id);
  ASSERT_TRUE(retrySend(engine(), refused->id));
  EXPECT_EQ(load_outbox_entry(engine(), refused->id)->state, "refused");
  EXPECT_EQ(integer("SELECT count(*) FROM outbox WHERE draft_id = '" + other.id + "' AND state = 'queued'"), 1);
  // Once that entry is gone again (cancelled), Retry queues the refused one as before.
  run("DELETE FROM outbox WHERE id = '" + fresh->id + "'");
  ASSERT_TRUE(retrySend(engine(), refused->id));
  EXPECT_EQ(load_outbox_entry(engine(), refused->id)->state, "queued");
}

TEST_F(OutboxTest, TheArmsReadTheirArguments) {
  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Hi"});
  // Leaving out sendAt is allowed and means no scheduled time.
  auto queued = rpc::call(engine(), "send", json{{"draftId", d.id}, {"undoMs", 5000u}});
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ((*queued)["sendAfter"], clock_.wall_ms() + 5000);
  auto listed = rpc::call(engine(), "outbox", json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // The clock has not moved since the send, so the 5000 ms window is still open.
  auto cancelled = rpc::call(engine(), "cancelSend", json{{"outboxId", (*queued)["id"]}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, true);
  // The cc and bcc lists are left out here and count as empty.
  auto checked = rpc::call(engine(), "validateRecipients", json{{"to", json::array({"x"})}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, json::array({"x looks incomplete \u2014 use name@company.com."}));
  EXPECT_EQ(*rpc::call(engine(), "retrySend", json{{"outboxId", "none"}}), nullptr);
}

}  // namespace
}  // namespace kw::compose
