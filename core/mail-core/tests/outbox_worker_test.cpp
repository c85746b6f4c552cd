/*
 * Takes queued entries through to delivery against a fake mailbox: the request is built from the
 * draft, posted, and its outcome written back as sent, queued again with a delay, or refused with
 * a notice. Most tests make one attempt directly with send_outbox_entry; the others run run_outbox
 * on its own thread. The clock is moved by hand, so a test with a worker first waits until that
 * thread sleeps and then advances the time. Results are read from the outbox rows, the drained
 * events and what the mailbox received.
 */
#include "compose/outbox_worker.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "changes/changes.hpp"
#include "compose/compose_attach.hpp"
#include "compose/compose_internal.hpp"
#include "compose/outbox.hpp"
#include "draft_sync/draft_sync.hpp"
#include "drafts_fixture.hpp"
#include "fake_mail.hpp"
#include "kw_base/time.hpp"
#include "state/engine_internal.hpp"
#include "test_support.hpp"

namespace kw::compose {
namespace {

namespace fs = std::filesystem;
namespace fake = test::fake;
using nlohmann::json;

TEST(SendRequest, IsMadeFromTheDraft) {
  // The body is compared as text, so key order and absent keys count too. In the first case the
  // blank entry ahead of the address is dropped and the address trimmed, while the empty cc entry
  // stays in its list.
  struct Case {
    const char* name;
    Draft draft;
    const char* body;  // the serialized request
  } cases[] = {
      {"the first non-blank to goes in to, the rest in front of cc",
       {.to = {" ", " a@x.test ", "b@x.test"},
        .cc = {"c@x.test", ""},
        .bcc = {"d@x.test"},
        .subject = "Hi",
        .body = "Plain"},
       R"({"to":"a@x.test","cc":["b@x.test","c@x.test",""],"bcc":["d@x.test"],"subject":"Hi","body":"Plain"})"},
      {"a blank subject and body",
       {.to = {"a@x.test"}, .subject = "  ", .body = "\n"},
       R"j({"to":"a@x.test","subject":"(no subject)","body":" "})j"},
      {"a subject of blanks and text is sent as it stands",
       {.to = {"a@x.test"}, .subject = "  Hi ", .body = "x"},
       R"({"to":"a@x.test","subject":"  Hi ","body":"x"})"},
      {"Markdown is rendered",
       {.to = {"a@x.test"}, .subject = "s", .body = "**bold**"},
       R"({"to":"a@x.test","subject":"s","body":"**bold**","html":"<p><strong>bold</strong></p>\n"})"},
      {"the draft's own HTML wins",
       {.to = {"a@x.test"}, .subject = "s", .body = "**bold**", .html = "<b>mine</b>"},
       R"({"to":"a@x.test","subject":"s","body":"**bold**","html":"<b>mine</b>"})"},
      {"a template: one space, no HTML, only non-blank variables",
       {.to = {"a@x.test"},
        .subject = "s",
        .body = "**ignored**",
        .html = "<b>x</b>",
        .template_id = "t1",
        .variables = {{"b", " "}, {"a", "Ann"}}},
       R"({"to":"a@x.test","subject":"s","body":" ","templateId":"t1","variables":{"a":"Ann"}})"},
      {"a template whose variables are all blank",
       {.to = {"a@x.test"}, .subject = "s", .template_id = "t1", .variables = {{"b", ""}}},
       R"({"to":"a@x.test","subject":"s","body":" ","templateId":"t1","variables":{}})"},
      {"no usable to", {.to = {" "}, .subject = "s", .body = "b"}, R"({"to":"","subject":"s","body":"b"})"},
      {"ids in attachment order, replies, aliases and the service copy",
       {.from_alias_id = "al1",
        .to = {"a@x.test"},
        .subject = "s",
        .body = "b",
        .reply_to_id = "m0",
        .server_draft_id = "srv1",
        .attachments = {{.id = "u1", .filename = "a", .content_type = "t", .state = "ready"},
                        {.filename = "f", .content_type = "t", .state = "file:f9"},
                        {.filename = "e", .content_type = "t", .state = "file:"},
                        {.id = "u2", .filename = "b", .content_type = "t", .state = "ready"}}},
       R"({"to":"a@x.test","subject":"s","body":"b","replyToId":"m0","fromAliasId":"al1","draftId":"srv1",)"
       R"("attachmentIds":["u1","u2"],"fileIds":["f9"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_send_request(c.draft, std::nullopt).serialize(), c.body) << c.name;
  }
}

TEST(SendFailures, AreClassedAndBackedOff) {
  const auto error = [](ErrorKind kind, std::string code, std::optional<std::uint64_t> after = std::nullopt) {
    ApiError e{.kind = kind, .code = std::move(code), .message = "m"};
    e.retry_after_ms = after;
    return e;
  };
  // The attempts are the failures before this one, and the delay is 2000 ms doubled for each: 7
  // gives 256'000, and 8 would give 512'000 but is capped at 300'000. A rate limit waits for the
  // longer of that delay and the service's own figure, so 10 ms after 3 failures becomes 16'000. A
  // key in flight ignores the doubling: 1000 ms, or what the service asks for.
  struct Case {
    ApiError error;
    std::int64_t attempts;
    bool retry;
    std::int64_t delay;
  } cases[] = {
      {error(ErrorKind::Server, "server_error"), 0, true, 2000},
      {error(ErrorKind::Network, "network"), 1, true, 4000},
      {error(ErrorKind::Server, "server_error"), 7, true, 256'000},
      {error(ErrorKind::Server, "server_error"), 8, true, 300'000},  // the ninth failure
      {error(ErrorKind::Server, "server_error"), 9, true, 300'000},
      {error(ErrorKind::RateLimited, "rate_limited", 30'000), 0, true, 30'000},
      {error(ErrorKind::RateLimited, "rate_limited", 10), 3, true, 16'000},
      {error(ErrorKind::Refused, "idempotency_key_in_flight"), 4, true, 1000},
      {error(ErrorKind::Refused, "idempotency_key_in_flight", 2500), 4, true, 2500},
      {error(ErrorKind::Auth, "session_expired"), 0, true, 2000},
      {error(ErrorKind::Refused, "account_locked"), 0, true, 2000},
      {error(ErrorKind::Auth, "unauthorized"), 0, false, 0},
      {error(ErrorKind::Validation, "validation"), 0, false, 0},
      {error(ErrorKind::Refused, "not_found"), 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code + " after " + std::to_string(c.attempts));
    EXPECT_EQ(send_failure_retryable(c.error), c.retry);
    // The delay has a meaning only for a failure that may be retried, so the zeros in the other
    // cases are not compared.
    if (c.retry) {
      EXPECT_EQ(send_retry_delay_ms(c.error, c.attempts), c.delay);
    }
  }
}

// The drafts fixture with the fake mailbox's real routes.
class OutboxWorkerTest : public test::DraftsFixture {
 protected:
  // The routes are set up first, so that a request made while the base fixture starts already
  // finds them.
  void SetUp() override {
    serve_mail();
    test::DraftsFixture::SetUp();
  }
  // The worker thread uses the engine, so it has to be joined before the base fixture takes that
  // down.
  void TearDown() override {
    stop_worker();
    test::DraftsFixture::TearDown();
  }
  // A queued entry of a new draft to bo@y.test, due now.
  OutboxItem queued(Draft d = {}, std::optional<std::int64_t> send_at = std::nullopt, std::uint64_t undo = 0) {
    // A draft without recipients would be refused by send, so an empty list is filled in here and
    // tests can pass a bare draft.
    if (d.to.empty()) d.to = {"bo@y.test"};
    if (d.subject.empty()) d.subject = "Hi";
    const Draft stored = saved(d, false);
    auto item = send(engine(), stored.id, undo, send_at);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // and an empty item handed back.
    EXPECT_TRUE(item) << item.error().message;
    return item ? *item : OutboxItem{};
  }
  // A missing row is a test failure even inside a polling loop, so this must be given an id that
  // is already stored.
  OutboxItem entry(const std::string& id) {
    auto item = load_outbox_entry(engine(), id);
    EXPECT_TRUE(item) << item.error().message;
    return item ? *item : OutboxItem{};
  }
  // Picks the send posts out of everything the fake server received, so that uploads and draft
  // pushes do not disturb the counts.
  std::vector<test::FakeRequest> posts() {
    std::vector<test::FakeRequest> out;
    for (const auto& r : fake_.requests()) {
      if (r.method == "POST" && r.path == "/v1/mailbox/send") out.push_back(r);
    }
    return out;
  }
  // The thread's own stop token is handed to run_outbox, which is how stop_worker ends the loop.
  void start_worker() {
    worker_ = std::jthread([this](std::stop_token stop) { run_outbox(engine(), stop); });
  }
  void stop_worker() {
    // Once joined the thread is no longer joinable, so TearDown can call this again after a test
    // has stopped the worker itself.
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
  }
  // Keeps the events of one type in the order they were drained, so back() is the latest of its
  // kind.
  template <class E>
  std::vector<EngineEvent> only(const std::vector<EngineEvent>& events) {
    std::vector<EngineEvent> out;
    for (const auto& e : events) {
      if (std::holds_alternative<E>(e)) out.push_back(e);
    }
    return out;
  }

  std::jthread worker_;
};

TEST_F(OutboxWorkerTest, ASendWaitsOutItsUndoWindowThenGoesOnceAndCleansUp) {
  start_worker();
  // The worker has to be asleep on the empty outbox before the clock moves; otherwise the test and
  // the thread would race.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // This entry is cancelled with 1 ms of its window left. Were it sent all the same, the single
  // post expected at the end would become two.
  const auto cancelled = queued({}, std::nullopt, 10'000);
  clock_.advance(9'999);
  EXPECT_EQ(cancelSend(engine(), cancelled.id), Result<bool>(true));

  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Hello", .body = "Hi Bo"}, false);
  ASSERT_TRUE(attachBytes(engine(), d.id, "a.txt", "hello"));
  // The attachment's local copy lives under the account and the draft id; a successful send must
  // remove the folder.
  const fs::path folder = fx_->data_dir() / "outgoing" / "mb1" / d.id;
  ASSERT_TRUE(fs::exists(folder));
  // The count is taken before the send, so one more wait proves that the worker woke for the new
  // entry and went back to sleep until it is due. Advancing the clock earlier could miss that
  // sleep.
  const std::size_t waits = clock_.waits();
  auto item = send(engine(), d.id, 10'000, std::nullopt);
  ASSERT_TRUE(item);
  ASSERT_TRUE(clock_.wait_for_waits(waits + 1));
  (void)drain();
  EXPECT_TRUE(posts().empty());
  clock_.advance(10'000);
  // The attempt runs on the other thread in real time, so its outcome has to be polled for.
  ASSERT_TRUE(test::eventually([&] { return entry(item->id).state == "sent"; }));
  stop_worker();  // lets the attempt finish

  const auto requests = posts();
  ASSERT_EQ(requests.size(), 1u);
  const auto deliveries = mail_->deliveries("mb1");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].fields["attachmentIds"], json::array({mail_->uploads("mb1").at(0).id}));
  const OutboxItem sent = entry(item->id);
  // The service's message id is kept on the entry, and the same id finds the sent message in the
  // local messages table below.
  EXPECT_EQ(text("SELECT sent_message_id FROM outbox WHERE id = '" + item->id + "'"), deliveries[0].message_id);
  EXPECT_EQ(integer("SELECT count(*) FROM drafts WHERE id = '" + d.id + "'"), 0);
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops WHERE kind = 'draft_push'"), 0);
  EXPECT_EQ(integer("SELECT has_attach FROM messages WHERE id = '" + deliveries[0].message_id + "'"), 1);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(mail_->messages("mb1", "sent").size(), 1u);

  const auto events = drain();
  // Other kinds of event may come between these and are left out. The last three must be Sent,
  // then the entry's final state, then the changed messages; earlier changes of the entry are
  // allowed in front of them.
  std::vector<EngineEvent> tail;
  for (const auto& e : events) {
    if (std::holds_alternative<events::Sent>(e) || std::holds_alternative<events::OutboxChanged>(e) ||
        std::holds_alternative<events::MessagesChanged>(e)) {
      tail.push_back(e);
    }
  }
  ASSERT_GE(tail.size(), 3u);
  const auto n = tail.size();
  EXPECT_EQ(std::get<events::Sent>(tail[n - 3]),
            (events::Sent{"mb1", "bo@y.test", "", deliveries[0].message_id, std::nullopt}));
  EXPECT_EQ(std::get<events::OutboxChanged>(tail[n - 2]).item, sent);
  EXPECT_EQ(std::get<events::MessagesChanged>(tail[n - 1]).account_id, "mb1");
  EXPECT_EQ(only<events::Sent>(events).size(), 1u);
}

TEST_F(OutboxWorkerTest, AScheduledTimeTravelsOnlyWhenItLiesMoreThanFiveSecondsAhead) {
  const std::int64_t at = *time::parse_rfc3339_ms("2026-03-01T09:30:00.000Z");
  struct Case {
    // Time left when the attempt is made. With 3000 ms to go the message is sent as an ordinary
    // one, with 6000 ms the service is given the time and holds the message itself.
    std::int64_t ahead_at_attempt;
    std::optional<std::string> sent_at;
  } cases[] = {{3000, std::nullopt}, {6000, "2026-03-01T09:30:00.000Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead_at_attempt);
    // Queued 61 seconds ahead because send refuses a time of a minute or less. The clock is then
    // set to the moment of the attempt, and the second case turns it back again.
    clock_.set_wall_ms(at - 61'000);
    const auto item = queued({}, at);
    clock_.set_wall_ms(at - c.ahead_at_attempt);
    ASSERT_TRUE(send_outbox_entry(engine(), item.id));
    EXPECT_EQ(entry(item.id).state, "sent");
    const auto delivered = mail_->deliveries("mb1").back();
    EXPECT_EQ(delivered.send_at, c.sent_at);
    // A scheduled message waits in the service's drafts until it goes.
    EXPECT_EQ(mail_->message("mb1", delivered.message_id)->folder, c.sent_at ? "drafts" : "sent");
  }
  // Only the message of the second case is still held by the service, so releasing the scheduled
  // ones yields exactly one.
  EXPECT_EQ(mail_->deliver_scheduled("mb1").size(), 1u);
  EXPECT_TRUE(mail_->messages("mb1", "drafts").empty());
}

TEST_F(OutboxWorkerTest, FailuresAreQueuedAgainWithTheirDelayOrRefusedWithOneNotice) {
  // The entry starts with attempts_before failures and must end with one more, whether it is
  // queued again or refused. Nine earlier failures are not a limit: the tenth still queues it, at
  // the capped delay of 300'000 ms.
  struct Case {
    const char* name;
    test::FakeAnswer answer;
    std::int64_t attempts_before;
    const char* state;
    std::int64_t delay;  // for a queued entry
    const char* code;
    std::vector<std::string> fields;
  } cases[] = {
      {"a server failure on the tenth attempt",
       fake::error(500, "server_error", "Down."),
       9,
       "queued",
       300'000,
       "server_error",
       {}},
      {"rate limited",
       fake::error(429, "rate_limited", "Slow down.").retry_after("30"),
       0,
       "queued",
       30'000,
       "rate_limited",
       {}},
      {"the key still in hand",
       fake::json({{"error", {{"code", "idempotency_key_in_flight"}, {"message", "Busy."}}}}, 409),
       2,
       "queued",
       1000,
       "idempotency_key_in_flight",
       {}},
      {"a validation refusal",
       test::FakeMail::validation_refusal({"To is not valid.", "Cc is not valid."}),
       0,
       "refused",
       0,
       "validation",
       {"To is not valid.", "Cc is not valid."}},
      {"not found without a service draft", fake::error(404, "not_found", "Gone."), 0, "refused", 0, "not_found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = queued();
    // Writing the count directly spares the test from failing the same entry nine times first.
    run("UPDATE outbox SET attempts = " + std::to_string(c.attempts_before) + " WHERE id = '" + item.id + "'");
    mail_->refuse_sends(c.answer, 1);
    (void)drain();
    ASSERT_TRUE(send_outbox_entry(engine(), item.id));
    const OutboxItem after = entry(item.id);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.attempts, static_cast<std::uint32_t>(c.attempts_before + 1));
    EXPECT_EQ(after.error_code, c.code);
    const auto events = drain();
    // A retry stays quiet and shows up only in the entry's new due time; a refusal tells the user
    // through exactly one notice and keeps the field messages.
    if (std::string(c.state) == "queued") {
      EXPECT_EQ(after.send_after, clock_.wall_ms() + c.delay);
      EXPECT_TRUE(only<events::Notice>(events).empty());
    } else {
      EXPECT_EQ(after.error_fields, c.fields);
      const auto notices = only<events::Notice>(events);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(std::get<events::Notice>(notices[0]).code, c.code);
    }
    // The last change announced must equal the stored row, so a listener never ends up with an
    // older state than the table.
    EXPECT_EQ(std::get<events::OutboxChanged>(only<events::OutboxChanged>(events).back()).item, after);
    EXPECT_TRUE(mail_->deliveries("mb1").empty());
    clock_.advance(SEND_BACKOFF_MAX_MS);  // past the service's back-off gate, which a 429 sets
  }
}

TEST_F(OutboxWorkerTest, AVanishedServiceDraftIsForgottenAndTheEntryGoesAgainAtOnce) {
  const auto item = queued();
  // The sync row names a service draft that the mailbox does not hold, so the post that carries
  // this id is turned down.
  ASSERT_TRUE(compose::upsert_sync_row(engine(), item.draft_id, "mb1", {.server_id = "srv-gone", .pushed_at = 1}));
  run("UPDATE outbox SET attempts = 2 WHERE id = '" + item.id + "'");
  const std::string key = text("SELECT idem_key FROM outbox");
  (void)compose::state(engine()).outbox_wake.try_take();
  ASSERT_TRUE(send_outbox_entry(engine(), item.id));
  OutboxItem after = entry(item.id);
  EXPECT_EQ(after.state, "queued");
  // Losing the service draft does not count as a failed attempt: the count stays at 2, and the
  // entry is due now rather than after a back-off.
  EXPECT_EQ(after.attempts, 2u);
  EXPECT_EQ(after.send_after, clock_.wall_ms());
  // The next post goes out under a new key, as its body is no longer the same: it leaves out the
  // draftId.
  EXPECT_NE(text("SELECT idem_key FROM outbox"), key);
  EXPECT_EQ(integer("SELECT count(*) FROM draft_sync"), 0);
  // The signal was emptied before the attempt, so finding it set shows that the attempt itself
  // woke the worker.
  EXPECT_TRUE(compose::state(engine()).outbox_wake.try_take());
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].json()["draftId"], "srv-gone");

  ASSERT_TRUE(send_outbox_entry(engine(), item.id));
  EXPECT_EQ(entry(item.id).state, "sent");
  EXPECT_FALSE(posts().back().json().contains("draftId"));

  // A service draft the service still holds is taken by the send.
  const auto second = queued();
  // Here the mailbox does hold the draft named by the sync row, so the first attempt succeeds and
  // the copy leaves the drafts folder.
  test::FakeMessage copy{.id = "srv-here", .folder = "drafts", .subject = "Hi"};
  mail_->deliver("mb1", copy);
  ASSERT_TRUE(compose::upsert_sync_row(engine(), second.draft_id, "mb1", {.server_id = "srv-here"}));
  ASSERT_TRUE(send_outbox_entry(engine(), second.id));
  EXPECT_EQ(entry(second.id).state, "sent");
  EXPECT_EQ(mail_->deliveries("mb1").back().draft_id, "srv-here");
  EXPECT_TRUE(mail_->messages("mb1", "drafts").empty());
}

TEST_F(OutboxWorkerTest, ADraftThatIsGoneOrUnreadableRefusesTheEntryInsteadOfLeavingItSending) {
  // Both faults come to light only after the entry was queued, at the moment the attempt loads the
  // draft. Neither may reach the service, so no post is expected after either case.
  struct Case {
    const char* name;
    const char* sql;
    const char* code;
  } cases[] = {
      {"gone", "DELETE FROM drafts", "draft_not_found"},
      {"unreadable", "UPDATE drafts SET payload = 'not json'", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = queued();
    run(c.sql);
    (void)drain();
    ASSERT_TRUE(send_outbox_entry(engine(), item.id));
    const OutboxItem after = entry(item.id);
    EXPECT_EQ(after.state, "refused");
    EXPECT_EQ(after.error_code, c.code);
    EXPECT_EQ(only<events::Notice>(drain()).size(), 1u);
    EXPECT_TRUE(posts().empty());
  }
}

TEST_F(OutboxWorkerTest, LocalFilesAreUploadedAgainOnceTheirUploadIsADayOld) {
  // The limit is 23 hours: an upload aged exactly 82'800'000 ms is used again, and one millisecond
  // more makes it upload anew.
  struct Case {
    std::int64_t age;
    bool again;
  } cases[] = {{82'800'000, false}, {82'800'001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    const Draft d = saved({.to = {"bo@y.test"}, .subject = "files"}, false);
    ASSERT_TRUE(attachBytes(engine(), d.id, "a.txt", "hello"));
    auto with_file = draft(engine(), d.id);
    ASSERT_TRUE(with_file);
    auto list = with_file->attachments;
    // A reference to a file on the service has no upload that could grow old, so it must go out as
    // f9 in both cases.
    list.push_back({.filename = "f", .content_type = "t", .state = "file:f9"});
    record_attachments(d.id, list);
    auto item = send(engine(), d.id, 0, std::nullopt);
    ASSERT_TRUE(item);
    const std::size_t before = mail_->uploads("mb1").size();
    clock_.advance(c.age);
    ASSERT_TRUE(send_outbox_entry(engine(), item->id));
    EXPECT_EQ(entry(item->id).state, "sent");
    const auto uploads = mail_->uploads("mb1");
    EXPECT_EQ(uploads.size(), before + (c.again ? 1 : 0));
    const auto fields = mail_->deliveries("mb1").back().fields;
    // The last upload is the old one in the first case and the fresh one in the second; the
    // request must name that id alone.
    EXPECT_EQ(fields["attachmentIds"], json::array({uploads.back().id}));
    EXPECT_EQ(fields["fileIds"], json::array({"f9"}));
  }
}

TEST_F(OutboxWorkerTest, AnAnswerWithoutTheMessageStartsOnePassOfTheSentFolder) {
  // Counts the listings of the sent folder, which is how a pass over it shows up at the fake
  // server.
  const auto listed_sent = [&] {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == "/v1/mailbox/messages" && r.query_param("folder") == "sent";
    return n;
  };
  // An answer that includes the message needs no pass. If this send started one too, the total
  // below would come to 2.
  const auto with_message = queued();
  ASSERT_TRUE(send_outbox_entry(engine(), with_message.id));
  // From here on the send route answers with an id and no message, so the entry can be marked sent
  // but the message itself has to be fetched.
  fake_.on("POST", "/v1/mailbox/send", fake::json({{"emailId", "e-1"}}));
  const auto without = queued();
  ASSERT_TRUE(send_outbox_entry(engine(), without.id));
  EXPECT_EQ(text("SELECT sent_message_id FROM outbox WHERE id = '" + without.id + "'"), "e-1");
  ASSERT_TRUE(test::eventually([&] { return listed_sent() == 1; }));
  // The count is taken again after the background tasks were stopped, to catch a second pass that
  // started later.
  engine().tasks().stop();
  EXPECT_EQ(listed_sent(), 1u);
}

TEST_F(OutboxWorkerTest, TheWorkerLooksAgainWithinAMinuteAfterTheStoreFailed) {
  // With the table renamed the worker's query fails. It has to go to sleep and try again, not end
  // its loop.
  run("ALTER TABLE outbox RENAME TO outbox_away");
  start_worker();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  run("ALTER TABLE outbox_away RENAME TO outbox");
  // Queued behind the worker's back: no wake.
  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Hi"}, false);
  // A send_after of 0 makes the row due at once, but a plain insert does not signal the worker, so
  // its timed look after 60'000 ms is what finds it.
  run("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, created_at) VALUES "
      "('o1', 'mb1', '" +
      d.id + "', '{}', 'key-of-o1', 'queued', 0, 0)");
  clock_.advance(60'000);
  ASSERT_TRUE(test::eventually([&] { return entry("o1").state == "sent"; }));
}

TEST_F(OutboxWorkerTest, SendAndRetryWakeTheWorker) {
  (void)compose::state(engine()).outbox_wake.try_take();
  const auto item = queued();
  // Taking the signal also clears it, so the second check can be met only by the retry.
  EXPECT_TRUE(compose::state(engine()).outbox_wake.try_take());
  ASSERT_TRUE(retrySend(engine(), item.id));
  EXPECT_TRUE(compose::state(engine()).outbox_wake.try_take());
}

TEST_F(OutboxWorkerTest, APushOnItsWayWhenSendIsPressedLeavesNoCopyOnTheService) {
  // The editor's save queues the draft's push 2500 ms later; the pending-changes worker posts it
  // and the service holds its answer while Send is pressed with no undo window.
  std::jthread ops([&](std::stop_token stop) { changes::run_pending_ops(engine(), stop); });
  // The pending-changes worker must be asleep before its next wait is counted, or the count could
  // include this first one.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // Both routes are held so that the test decides the order: the push is posted first, the send is
  // pressed, the push is answered, and then the send is let through.
  auto push = mail_->hold(test::FakeMailRoute::Drafts);
  auto post = mail_->hold(test::FakeMailRoute::Send);
  const std::size_t waits = clock_.waits();
  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Lunch", .body = "Noon?"});
  // The save has reached the worker and it now sleeps until the push is due; advancing by the push
  // delay then makes it post.
  ASSERT_TRUE(clock_.wait_for_waits(waits + 1));
  clock_.advance(changes::PUSH_DELAY_MS);
  ASSERT_TRUE(push->wait_held());
  auto item = send(engine(), d.id, 0, std::nullopt);
  ASSERT_TRUE(item) << item.error().message;
  start_worker();
  // The entry is already being sent while the push has no answer, so at this point the draft's id
  // on the service is still unknown here.
  ASSERT_TRUE(test::eventually([&] { return entry(item->id).state == "sending"; }));
  // The push is confirmed while the attempt is under way; then the send reaches the service.
  push->release();
  // The load can fail, the row can be missing and its id can be empty. All three are checked,
  // since the line after this loop reads straight through them.
  ASSERT_TRUE(test::eventually([&] {
    auto row = compose::load_sync_row(engine(), d.id);
    return row && *row && (*row)->server_id;
  }));
  const std::string copy = *(*compose::load_sync_row(engine(), d.id))->server_id;
  ASSERT_TRUE(post->wait_held());
  post->release();
  ASSERT_TRUE(test::eventually([&] { return entry(item->id).state == "sent"; }));
  ASSERT_TRUE(test::eventually([&] { return integer("SELECT count(*) FROM pending_ops") == 0; }));
  // Joined before the checks, so that no late push can still change the mailbox or the sync rows
  // while they are read.
  ops.request_stop();
  ops.join();

  // The send took the copy along: nothing of the draft stays in the service's drafts.
  const auto deliveries = mail_->deliveries("mb1");
  ASSERT_EQ(deliveries.size(), 1u);
  // The id was not known until the push was released, so finding it in the delivery shows that the
  // request was completed after the push had been confirmed.
  EXPECT_EQ(deliveries[0].draft_id, copy);
  EXPECT_FALSE(mail_->message("mb1", copy));
  EXPECT_TRUE(mail_->messages("mb1", "drafts").empty());
  EXPECT_EQ(integer("SELECT count(*) FROM draft_sync"), 0);
}

TEST_F(OutboxWorkerTest, SendPressedAgainAfterALostAnswerDeliversTheMessageOnce) {
  start_worker();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // The mailbox accepts the message but its answer is lost, which looks like a failed attempt from
  // this side.
  mail_->lose(test::FakeMailRoute::Send);
  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Once"}, false);
  auto first = send(engine(), d.id, 0, std::nullopt);
  ASSERT_TRUE(first);
  // Delivered, but the answer never came: the entry waits out its back-off.
  ASSERT_TRUE(test::eventually([&] {
    const OutboxItem e = entry(first->id);
    return e.state == "queued" && e.attempts == 1;
  }));
  // The worker must be sleeping on the back-off before the clock is advanced below, or that step
  // could pass it by.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(mail_->deliveries("mb1").size(), 1u);
  (void)drain();

  auto again = send(engine(), d.id, 0, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  // Pressing Send again gives back the waiting entry. A second entry for the same draft could
  // deliver the message twice.
  EXPECT_EQ(again->id, first->id);
  // This is the delay after a first failure, so the entry comes due without a further push from
  // the test.
  clock_.advance(SEND_BACKOFF_BASE_MS);
  ASSERT_TRUE(test::eventually([&] { return entry(first->id).state == "sent"; }));
  stop_worker();

  // One message at the service (the retry was a replay), one entry, sent, and no refusal.
  EXPECT_EQ(mail_->deliveries("mb1").size(), 1u);
  EXPECT_EQ(mail_->messages("mb1", "sent").size(), 1u);
  EXPECT_EQ(integer("SELECT count(*) FROM outbox"), 1);
  EXPECT_TRUE(only<events::Notice>(drain()).empty());
}

TEST_F(OutboxWorkerTest, AnUploadTheServiceLostIsMarkedFailedSoTheUserKnowsWhichFileToAttachAgain) {
  // Which files are marked depends on the refusal: a list of ids marks just those, no list marks
  // all uploads and file references, and a size refusal without a list marks the file references
  // and leaves the uploads alone.
  struct Case {
    const char* name;
    bool with_file_reference;
    bool names_first;  // the refusal lists the first upload as missing; else it lists nothing
    std::string code;
    std::vector<std::string> failed;  // file names marked, in order
  } cases[] = {
      {"one upload missing", false, true, "attachment_not_found", {"a.txt"}},
      {"missing without a list", false, false, "attachment_not_found", {"a.txt", "b.txt"}},
      {"missing without a list, beside a file", true, false, "attachment_not_found", {"a.txt", "b.txt", "f.pdf"}},
      {"a size refusal marks file references only", true, false, "attachments_too_large", {"f.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Draft d = saved({.to = {"bo@y.test"}, .subject = "files"}, false);
    ASSERT_TRUE(attachBytes(engine(), d.id, "a.txt", "A"));
    auto loaded = attachBytes(engine(), d.id, "b.txt", "B");
    ASSERT_TRUE(loaded);
    if (c.with_file_reference) {
      auto list = loaded->attachments;
      list.push_back({.filename = "f.pdf", .content_type = "application/pdf", .state = "file:f9"});
      record_attachments(d.id, list);
    }
    const std::string message = "An attached file is no longer on the service.";
    // The listed id is that of a.txt, the first upload, so b.txt must stay unmarked in that case.
    mail_->refuse_sends(c.names_first ? test::FakeMail::missing_attachments({*loaded->attachments[0].id})
                                      : fake::error(400, c.code, message),
                        1);
    auto item = send(engine(), d.id, 0, std::nullopt);
    ASSERT_TRUE(item);
    ASSERT_TRUE(send_outbox_entry(engine(), item->id));
    EXPECT_EQ(entry(item->id).state, "refused");
    EXPECT_EQ(entry(item->id).error_code, c.code);

    std::vector<std::string> failed;
    const auto after = draft(engine(), d.id);
    ASSERT_TRUE(after);
    for (const auto& a : after->attachments) {
      // An attachment that was not blamed keeps its state, and each marked one carries the
      // service's own message as its error.
      if (a.state != "failed") continue;
      failed.push_back(a.filename);
      EXPECT_EQ(a.error, message);
    }
    EXPECT_EQ(failed, c.failed);
    // Send again names the file to attach again, instead of going round the same refusal.
    auto blocked = send(engine(), d.id, 0, std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "attachment_failed");
    // Compared by its beginning because further failed files may follow; the first one in
    // attachment order must be named first.
    EXPECT_TRUE(blocked.error().message.starts_with(c.failed[0] + " could not be attached: " + message))
        << blocked.error().message;
  }
}

TEST_F(OutboxWorkerTest, AFileNameReachesThePartHeaderWithItsBreaksEncoded) {
  const Draft d = saved({});
  // The name holds a quote, a backslash and a line break, each of which has a meaning of its own
  // inside a quoted header value.
  ASSERT_TRUE(attachBytes(engine(), d.id, "a\"b\\c\r\nd.pdf", "x"));
  const auto uploads = mail_->uploads("mb1");
  ASSERT_EQ(uploads.size(), 1u);
  // The quote and the backslash each get a backslash in front, while CR and LF become %0D and %0A.
  // Left as they are, the break would end the header line in the middle of the name.
  EXPECT_EQ(uploads[0].header_filename, "a\\\"b\\\\c%0D%0Ad.pdf");
  EXPECT_EQ(uploads[0].content, "x");
}

}  // namespace
}  // namespace kw::compose
