/*
 * Drives the fake mail service through the API client and compares its answers with the state the
 * fake holds. Most tests share one fixture that logs a mailbox in. They arrange messages directly
 * on the fake, act over the routes with the token from that login, then check the response, the
 * fake's state or both. Holds, losses and arrival callbacks fix the order of concurrent requests,
 * so a request that is meant to block runs on its own thread and has to be released before its
 * result is read. The last test builds its own fake and checks the shape of the seeded demo data.
 */
#include "fake_mail.hpp"

#include <future>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "demo_seed.hpp"
#include "kw_base/time.hpp"
#include "mail_api/client.hpp"
#include "mail_api/sending.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

constexpr std::int64_t MINUTE_MS = 60'000;

// Each test gets a fresh fake with one mailbox, "mb1", already logged in. Time comes from a manual
// clock, so ages and due times are computed from clock_.wall_ms() and not from the machine's time.
class FakeMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "", .color = ""});
    auto login = client_->send(client_->unauthenticated(Method::Post, "/mailbox-auth/login")
                                   .json_body({{"address", "ann@x.test"}, {"password", "pw"}}));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // token_, and the dereference below is reached only with an answer.
    ASSERT_TRUE(login);
    token_ = (*login)["token"].get<std::string>();
  }

  // The status and JSON body of an authenticated GET.
  std::pair<int, json> get(const std::string& path_and_query, const std::string& token = "") {
    // An empty token stands for the fixture's own, so this helper cannot send a request with an
    // empty token. A test of a refused token passes a non-empty wrong one.
    auto answer = client_->fetch(client_->request(Method::Get, path_and_query, token.empty() ? token_ : token));
    EXPECT_TRUE(answer);
    // EXPECT_TRUE records the failure but does not return, so a lost answer gives status 0 and a
    // null body here instead of a dereference of nothing.
    if (!answer) return {0, json()};
    // With exceptions off, a body that is not JSON gives a discarded value, so a test can still
    // check the status of such an answer.
    return {answer->head.status, json::parse(answer->body, nullptr, false)};
  }

  // Delivers a message to "mb1" dated minutes_ago before the manual clock and gives its id; a
  // larger number means an older message. The sender and the received time are overwritten
  // whatever the caller set, while a subject is made only when empty: at(10) gives "m10".
  std::string at(int minutes_ago, FakeMessage m = {}) {
    m.from = "bo@y.test";
    m.received_at = clock_.wall_ms() - minutes_ago * MINUTE_MS;
    if (m.subject.empty()) m.subject = "m" + std::to_string(minutes_ago);
    return mail_.deliver("mb1", std::move(m));
  }

  static std::vector<std::string> subjects(const json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["subject"].get<std::string>());
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse. scoped_ takes clock_, boxes_
  // takes fake_, mail_ takes both, and client_ needs the URL of fake_, so changing this order
  // would use an object before it exists.
  time::ManualClock clock_;
  time::ScopedClock scoped_{clock_};
  FakeService fake_;
  FakeMailboxes boxes_{fake_};
  FakeMail mail_{fake_, boxes_};
  std::shared_ptr<api::ApiClient> client_ = api::ApiClient::create(fake_.url("/v1")).value();
  std::string token_;
};

TEST_F(FakeMailTest, ListsNewestFirstInCursorPagesAndSelectsVirtualFolders) {
  for (int i = 1; i <= 5; ++i) at(i * 10);
  // The next four messages are newer than the numbered ones and each tests one selection rule:
  // starred but in trash, starred in the inbox, snoozed until a minute from now, and a scheduled
  // draft.
  at(3, {.folder = "trash", .subject = "starred trash", .starred = true});
  at(4, {.subject = "starred inbox", .starred = true});
  at(5, {.subject = "snoozed", .snoozed_until = clock_.wall_ms() + MINUTE_MS});
  at(6, {.folder = "drafts", .subject = "scheduled", .scheduled_at = clock_.wall_ms() + MINUTE_MS});
  mail_.set_label("mb1", {.id = "l1", .name = "Work", .color = "#123456"});

  auto [status, first] = get("/mailbox/messages?folder=inbox&limit=3");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(subjects(first), (std::vector<std::string>{"starred inbox", "m10", "m20"}));
  // Six is the five numbered messages plus "starred inbox". The snoozed message is left out of the
  // inbox while its time lies ahead, and the total covers the whole folder, not the page of three.
  EXPECT_EQ(first["total"], 6);
  EXPECT_EQ(first["page"]["hasMore"], true);
  EXPECT_EQ(first["labels"], json::parse(R"([{"id":"l1","name":"Work","color":"#123456"}])"));
  EXPECT_EQ(first["attachmentLimits"]["maxCount"], 25);
  const std::string cursor = first["page"]["cursor"];

  // The cursor is encoded because it goes into a query string, where characters such as + or =
  // would otherwise be read differently.
  auto [s2, second] = get("/mailbox/messages?folder=inbox&limit=3&cursor=" + api::form_encode(cursor));
  EXPECT_EQ(subjects(second), (std::vector<std::string>{"m30", "m40", "m50"}));
  EXPECT_EQ(second["page"]["hasMore"], false);
  // The last page carries a null cursor along with hasMore false. Three of the six were on the
  // first page, so this one is exactly full and still must not promise another.
  EXPECT_TRUE(second["page"]["cursor"].is_null());

  // A star on a message in trash does not bring it into the starred folder.
  EXPECT_EQ(subjects(get("/mailbox/messages?folder=starred").second), (std::vector<std::string>{"starred inbox"}));
  EXPECT_EQ(subjects(get("/mailbox/messages?folder=snoozed").second), (std::vector<std::string>{"snoozed"}));
  EXPECT_EQ(subjects(get("/mailbox/messages?folder=scheduled").second), (std::vector<std::string>{"scheduled"}));
  EXPECT_EQ(get("/mailbox/messages?folder=inbox&cursor=nonsense").first, 400);
  EXPECT_EQ(get("/mailbox/messages?folder=inbox", "not-a-token").first, 401);
}

TEST_F(FakeMailTest, ServesOneMessageWithItsBodyOr404) {
  const std::string id = at(1, {.subject = "With a file",
                                .body = "Line one\nline two",
                                .thread_id = "t1",
                                .attachments = {{.filename = "a.txt", .content = "abc"}}});
  // A Sent message in the same thread: it raises threadCount to 2, which shows that the count
  // crosses folders, and makes threadHasMe true.
  at(2, {.folder = "sent", .thread_id = "t1"});
  auto [status, detail] = get("/mailbox/messages/" + id);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(detail["id"], id);
  EXPECT_EQ(detail["bodyText"], "Line one\nline two");
  EXPECT_EQ(detail["snippet"], "Line one line two");
  EXPECT_EQ(detail["threadCount"], 2);
  EXPECT_EQ(detail["threadHasMe"], true);
  EXPECT_EQ(detail["mailboxId"], "mb1");
  EXPECT_EQ(detail["attachments"][0]["sizeBytes"], 3);
  // The id has the UUID text form: 36 characters, with the version digit at index 14, after 8
  // digits, a hyphen, 4 digits and another hyphen.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  auto [missing, body] = get("/mailbox/messages/unknown");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(body["error"]["code"], "not_found");
}

// A conversation's detail carries its whole thread, oldest first, the mailbox's own Sent copies as
// outbound entries; a message of its own has none, and a thread the detail names itself stands.
TEST_F(FakeMailTest, DetailsAConversationWithItsThread) {
  const std::string first = at(30, {.subject = "Plans", .body = "Shall we?", .thread_id = "t1"});
  const std::string mine = at(20, {.folder = "sent",
                                   .to = "bo@y.test",
                                   .cc = "cy@y.test, di@y.test",
                                   .subject = "Re: Plans",
                                   .body = "Yes.",
                                   .thread_id = "t1"});
  FakeMessage html{.subject = "Re: Plans", .body = "Good.", .unread = true, .thread_id = "t1"};
  // Members put in `detail` are served with the message, and the thread entry has to carry them
  // too, which the bodyHtml check on the third entry proves.
  html.detail["bodyHtml"] = "<p>Good.</p>";
  const std::string last = at(10, std::move(html));
  const std::string alone = at(5, {.subject = "Alone"});

  // The same three entries in the same order must come back whichever message of the thread is
  // asked for, including the mailbox's own sent one.
  for (const std::string& id : {first, mine, last}) {
    const json thread = get("/mailbox/messages/" + id).second["thread"];
    EXPECT_EQ(thread["id"], "t1") << id;
    EXPECT_EQ(thread["messageCount"], 3) << id;
    ASSERT_EQ(thread["messages"].size(), 3u) << id;
    EXPECT_EQ(thread["messages"][0]["id"], first);
    EXPECT_EQ(thread["messages"][1]["id"], mine);
    EXPECT_EQ(thread["messages"][2]["id"], last);
  }
  const json entries = get("/mailbox/messages/" + last).second["thread"]["messages"];
  EXPECT_EQ(entries[0]["direction"], "inbound");
  EXPECT_EQ(entries[0]["bodyText"], "Shall we?");
  // A message without copies has cc as null, not as an empty array; one with copies has its
  // comma-separated text split into an array of addresses.
  EXPECT_EQ(entries[0]["cc"], nullptr);
  EXPECT_EQ(entries[1]["direction"], "outbound");
  EXPECT_EQ(entries[1]["cc"], json::parse(R"(["cy@y.test","di@y.test"])"));
  EXPECT_EQ(entries[1]["folder"], "sent");
  EXPECT_EQ(entries[2]["bodyHtml"], "<p>Good.</p>");
  EXPECT_EQ(entries[2]["unread"], true);
  EXPECT_EQ(entries[2]["occurredAt"], get("/mailbox/messages/" + last).second["receivedAt"]);
  EXPECT_FALSE(get("/mailbox/messages/" + alone).second.contains("thread"));

  FakeMessage named{.subject = "Named", .thread_id = "t2"};
  // A count of 0 cannot come from counting the thread, which holds this very message, so reading 0
  // back shows that the given thread was not replaced by a computed one.
  named.detail["thread"] = {{"id", "t2"}, {"subject", "Named"}, {"messageCount", 0}, {"messages", json::array()}};
  EXPECT_EQ(get("/mailbox/messages/" + at(1, std::move(named))).second["thread"]["messageCount"], 0);
}

TEST_F(FakeMailTest, FeedGivesTheLatestChangeOfEachMessageSinceACursor) {
  // Without a cursor the feed starts at the newest position: what is already there is not replayed.
  at(9);
  auto [s0, fresh] = get("/mailbox/changes?limit=2");
  EXPECT_EQ(fresh["changes"], json::array());
  EXPECT_EQ(fresh["hasMore"], false);
  EXPECT_EQ(fresh["cursor"], mail_.feed_cursor("mb1"));

  // Three deliveries against a limit of 2: the first answer holds a and b with hasMore true, and
  // its cursor leads to c alone.
  const std::string a = at(3), b = at(2), c = at(1);
  auto [s1, start] = get("/mailbox/changes?limit=2&cursor=" + fresh["cursor"].get<std::string>());
  ASSERT_EQ(start["changes"].size(), 2u);
  EXPECT_EQ(start["changes"][0]["id"], a);
  EXPECT_EQ(start["hasMore"], true);
  auto [s2, rest] = get("/mailbox/changes?cursor=" + start["cursor"].get<std::string>());
  ASSERT_EQ(rest["changes"].size(), 1u);
  EXPECT_EQ(rest["changes"][0]["id"], c);
  EXPECT_EQ(rest["cursor"], mail_.feed_cursor("mb1"));

  // Three changes to two messages. The feed gives one entry per message, so the two moves of a
  // collapse into one that shows the final folder, and c, unchanged since the cursor, does not
  // appear.
  ASSERT_TRUE(mail_.move("mb1", a, "archive"));
  ASSERT_TRUE(mail_.move("mb1", a, "trash"));
  ASSERT_TRUE(mail_.remove("mb1", b));
  auto [s3, later] = get("/mailbox/changes?cursor=" + rest["cursor"].get<std::string>());
  ASSERT_EQ(later["changes"].size(), 2u);
  EXPECT_EQ(later["changes"][0]["message"]["folder"], "trash");
  EXPECT_EQ(later["changes"][1]["id"], b);
  // A removed message is reported by its id only, as there is no record left to send.
  EXPECT_FALSE(later["changes"][1].contains("message"));

  // A reset names the newest cursor; cursors issued before an invalidation are refused.
  mail_.reset_feed_once("mb1");
  auto [s4, reset] = get("/mailbox/changes?cursor=" + rest["cursor"].get<std::string>());
  EXPECT_EQ(reset["reset"], true);
  EXPECT_EQ(reset["cursor"], mail_.feed_cursor("mb1"));
  // Taken before the invalidation on purpose: the same position is refused afterwards, while a
  // cursor fetched after it is accepted.
  const std::string old = mail_.feed_cursor("mb1");
  mail_.invalidate_cursors("mb1");
  auto [s5, refused] = get("/mailbox/changes?cursor=" + old);
  EXPECT_EQ(s5, 400);
  EXPECT_EQ(refused["error"]["code"], "invalid_cursor");
  EXPECT_EQ(get("/mailbox/changes?cursor=" + mail_.feed_cursor("mb1")).first, 200);

  mail_.set_feed_available(false);
  EXPECT_EQ(get("/mailbox/changes").first, 404);
}

TEST_F(FakeMailTest, HoldsAnAnswerUntilReleased) {
  at(1);
  // The second argument is the number of requests of the route to let through first, so with 1 the
  // next list request is answered and the one after it is held.
  auto hold = mail_.hold(FakeMailRoute::List, 1);
  EXPECT_EQ(get("/mailbox/messages?folder=inbox").first, 200);  // skipped
  // The request runs on another thread because it blocks until the release. Waiting for
  // wait_held() first makes sure it has reached the hold, so the 20 ms timeout shows a held answer
  // and not a slow start.
  auto pending = std::async(std::launch::async, [&] { return get("/mailbox/messages?folder=inbox").first; });
  ASSERT_TRUE(hold->wait_held());
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  hold->release();
  EXPECT_EQ(pending.get(), 200);
}

// A hold or a loss made once a request is in the log, before its route gets to it, takes the next
// request of the route: a test that saw a pass's request and then holds the next one must not
// catch that pass.
TEST_F(FakeMailTest, AHoldOrALossTakesTheNextRequestNotOneAlreadyReceived) {
  at(1);
  const std::string list = "/mailbox/messages?folder=inbox";
  std::mutex mu;
  std::shared_ptr<FakeHold> hold;
  // The callback runs when a request has arrived but its route has not yet handled it. It makes
  // the hold on the first arrival only, and the mutex guards `hold` because the callback and the
  // test body run on different threads.
  fake_.on_arrival([&](const FakeRequest&) {
    std::lock_guard lock(mu);
    if (!hold) hold = mail_.hold(FakeMailRoute::List);
  });
  auto first = std::async(std::launch::async, [&] { return get(list).first; });
  // The wait is bounded so that a wrongly held request shows up as a failed check instead of a
  // test that hangs.
  const bool answered = first.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  fake_.on_arrival(nullptr);
  const auto made = [&] {
    std::lock_guard lock(mu);
    return hold;
  }();
  ASSERT_TRUE(made);
  // A future from std::async waits for its task when it is read or destroyed, so a request that
  // did get held must be released before get() below, or the test would never end.
  if (!answered) made->release();
  EXPECT_TRUE(answered) << "the request already received was held";
  EXPECT_EQ(first.get(), 200);
  auto second = std::async(std::launch::async, [&] { return get(list).first; });
  EXPECT_TRUE(made->wait_held());
  made->release();
  EXPECT_EQ(second.get(), 200);

  bool lost = false;
  fake_.on_arrival([&](const FakeRequest&) {
    std::lock_guard lock(mu);
    // std::exchange returns the old value, so only the first arrival asks for a loss. That request
    // must still be answered, and the following one drops.
    if (!std::exchange(lost, true)) mail_.lose(FakeMailRoute::List);
  });
  EXPECT_TRUE(client_->fetch(client_->request(Method::Get, list, token_))) << "the request already received was lost";
  fake_.on_arrival(nullptr);
  auto next = client_->fetch(client_->request(Method::Get, list, token_));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, "network");
}

// Goes through the change routes in order on shared messages: m1 is patched and then deleted, m2
// is trashed and then purged, m3 loses its schedule. Later steps rely on the earlier ones, and
// each new change uses a new key so that it is not taken for a repeat.
TEST_F(FakeMailTest, ChangeRoutesApplyOnceUnderAKeyAndRefuseAsTold) {
  const auto m1 = at(10, {.thread_id = "t1"});
  const auto m2 = at(20, {.thread_id = "t1"});
  const auto m3 = at(30, {.folder = "drafts", .scheduled_at = clock_.wall_ms() + MINUTE_MS});
  auto send = [&](Method method, const std::string& path, std::optional<json> body, const std::string& key) {
    auto req = client_->request(method, path, token_);
    if (body) req.json_body(*body);
    req.idempotency_key(key);
    auto answer = client_->fetch(std::move(req));
    EXPECT_TRUE(answer);
    // The header is copied: the answer it points into ends here.
    std::pair<int, std::optional<std::string>> out{0, std::nullopt};
    if (answer) {
      out.first = static_cast<int>(answer->head.status);
      if (auto h = answer->head.header("idempotency-replayed")) out.second = std::string(*h);
    }
    return out;
  };
  EXPECT_EQ(send(Method::Patch, "/mailbox/messages/" + m1, json{{"starred", true}}, "k1").first, 200);
  // The star is taken off behind the client's back, so a repeated request that applied its change
  // again would be visible as starred being true.
  mail_.update("mb1", m1, [](FakeMessage& m) { m.starred = false; });
  // The same key again answers the first answer and changes nothing.
  const auto again = send(Method::Patch, "/mailbox/messages/" + m1, json{{"starred", true}}, "k1");
  EXPECT_EQ(again.first, 200);
  EXPECT_EQ(again.second, "true");
  EXPECT_FALSE(mail_.message("mb1", m1)->starred);
  EXPECT_EQ(mail_.replays(), 1u);

  mail_.refuse(m1, {.status = 403, .code = "forbidden", .message = "No.", .times = 1});
  EXPECT_EQ(send(Method::Delete, "/mailbox/messages/" + m1, std::nullopt, "k2").first, 403);
  // The same key as the refused request: a refusal is not kept as the key's answer, so the retry
  // is carried out and deletes the message.
  EXPECT_EQ(send(Method::Delete, "/mailbox/messages/" + m1, std::nullopt, "k2").first, 200);  // refused once
  EXPECT_FALSE(mail_.message("mb1", m1));

  // An unknown id among the ids does not fail the bulk call; m2 is still moved.
  EXPECT_EQ(send(Method::Post, "/mailbox/messages/bulk",
                 json{{"action", "trash"}, {"conversation", true}, {"ids", {m2, "nope"}}}, "k3")
                .first,
            200);
  EXPECT_EQ(mail_.message("mb1", m2)->folder, "trash");
  EXPECT_EQ(send(Method::Post, "/mailbox/trash/empty", std::nullopt, "k4").first, 200);
  EXPECT_TRUE(mail_.messages("mb1", "trash").empty());

  EXPECT_EQ(send(Method::Delete, "/mailbox/messages/" + m3 + "/schedule", std::nullopt, "k5").first, 200);
  EXPECT_FALSE(mail_.message("mb1", m3)->scheduled_at);
  // A new key is needed here. Under k5 the earlier 200 would be replayed, while k6 reaches the
  // route and finds a draft that is no longer scheduled.
  EXPECT_EQ(send(Method::Delete, "/mailbox/messages/" + m3 + "/schedule", std::nullopt, "k6").first, 404);
}

TEST_F(FakeMailTest, SendsDeliverOncePerKeyAndRefuseWhatTheServiceWould) {
  auto uploaded = api::upload_attachment(*client_, token_, "hello", "text/plain", "a.txt", {});
  ASSERT_TRUE(uploaded);
  // The recipient is the mailbox's own address with a capital A, so the message arriving in the
  // inbox shows that addresses are matched without regard to case.
  api::SendRequest request{.to = "Ann@x.test", .subject = "To me", .body = "Hi", .attachment_ids = {uploaded->id}};
  auto first = api::send_message(*client_, token_, "k1", request);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->message);
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->message->folder, "sent");
  EXPECT_EQ(mail_.messages("mb1", "inbox").size(), 1u);  // written to itself
  EXPECT_EQ(mail_.message("mb1", first->message_id())->attachments.at(0).content, "hello");
  // A repeat of the key is the first answer again and delivers nothing.
  auto again = api::send_message(*client_, token_, "k1", request);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->message_id(), first->message_id());
  ASSERT_EQ(mail_.deliveries("mb1").size(), 1u);
  EXPECT_EQ(mail_.deliveries("mb1")[0].key, "k1");

  // While the first answer of a key is held, a repeat is told to wait.
  auto hold = mail_.hold(FakeMailRoute::Send);
  auto pending = std::async(std::launch::async, [&] { return api::send_message(*client_, token_, "k2", request); });
  // The second send must not start before the first is held, or it could become the first use of
  // k2 itself and be the one that blocks.
  ASSERT_TRUE(hold->wait_held());
  auto busy = api::send_message(*client_, token_, "k2", request);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "idempotency_key_in_flight");
  EXPECT_EQ(busy.error().retry_after_ms, 1000u);
  hold->release();
  EXPECT_TRUE(pending.get());
  // Only the held send delivered: k1 and k2 make two deliveries, and the refused repeat adds none.
  EXPECT_EQ(mail_.deliveries("mb1").size(), 2u);

  struct Case {
    api::SendRequest request;
    std::string code;
  } refusals[] = {
      {{.to = "bo@y.test", .subject = "s", .body = "b", .draft_id = "no-such-draft"}, "not_found"},
      {{.to = "bo@y.test", .subject = "s", .body = "b", .attachment_ids = {"gone-1"}}, "attachment_not_found"},
      {{.to = "", .subject = "s", .body = "b"}, "validation"},
  };
  for (const auto& c : refusals) {
    // Each case has its own key, made from its code, so no refusal can be the replayed answer of
    // another send.
    auto refused = api::send_message(*client_, token_, "k-" + c.code, c.request);
    ASSERT_FALSE(refused) << c.code;
    EXPECT_EQ(refused.error().code, c.code);
  }
  auto missing = api::send_message(*client_, token_, "k-missing", refusals[1].request);
  EXPECT_EQ(missing.error().detail, (json{{"missing", {"gone-1"}}}));
  EXPECT_EQ(mail_.deliveries("mb1").size(), 2u);

  auto del = [&](const std::string& id) {
    auto answer = client_->fetch(client_->request(Method::Delete, "/mailbox/attachments/" + id, token_));
    return answer ? static_cast<int>(answer->head.status) : 0;
  };
  EXPECT_EQ(del(uploaded->id), 204);
  // An upload can be deleted once. The second attempt finds nothing, and deleted_uploads lists the
  // id a single time.
  EXPECT_EQ(del(uploaded->id), 404);
  EXPECT_EQ(mail_.deleted_uploads("mb1"), std::vector<std::string>{uploaded->id});

  // A lost answer: the message is delivered, the client sees the connection drop, and a repeat
  // of the key is answered in full as a replay.
  const api::SendRequest plain{.to = "bo@y.test", .subject = "Once", .body = "Hi"};
  mail_.lose(FakeMailRoute::Send);
  auto lost = api::send_message(*client_, token_, "k3", plain);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, "network");
  // The delivery is counted although the client got an error: the loss hits the answer, not the
  // work. This is why a client has to retry with the same key, which then leaves the count at 3.
  ASSERT_EQ(mail_.deliveries("mb1").size(), 3u);
  auto replayed = api::send_message(*client_, token_, "k3", plain);
  ASSERT_TRUE(replayed) << replayed.error().message;
  EXPECT_TRUE(replayed->replayed);
  EXPECT_EQ(replayed->message_id(), mail_.deliveries("mb1")[2].message_id);
  EXPECT_EQ(mail_.deliveries("mb1").size(), 3u);
}

TEST_F(FakeMailTest, TheWorkspaceAnswersItsOperatorsLiveTokensOnly) {
  boxes_.add_operator({.email = "op@x.test", .password = "pw-op", .code = "", .addresses = {"ann@x.test"}});
  boxes_.add_operator({.email = "other@x.test", .password = "pw-other", .code = "", .addresses = {}});
  auto login = [&](const std::string& email, const std::string& password) {
    auto answer = client_->send(
        client_->unauthenticated(Method::Post, "/auth/login").json_body({{"email", email}, {"password", password}}));
    EXPECT_TRUE(answer);
    return answer ? (*answer)["token"].get<std::string>() : std::string();
  };
  FakeWorkspace& ws = mail_.workspace();
  ws.add_audience("op@x.test", {.id = "au1", .name = "VIP", .color = "#f00"});
  ws.add_company("op@x.test", {.id = "co1", .name = "Acme", .domain = "acme.test"});
  // Contacts 0, 2 and 4 get the audience, so it holds three of the five, and only contact 0
  // belongs to the company.
  for (int i = 0; i < 5; ++i) {
    ws.add_contact("op@x.test",
                   {.name = "Person " + std::to_string(i),
                    .email = "p" + std::to_string(i) + "@acme.test",
                    .audience_ids = i % 2 == 0 ? std::vector<std::string>{"au1"} : std::vector<std::string>{},
                    .company_id = i == 0 ? std::optional<std::string>("co1") : std::nullopt});
  }
  const std::string token = login("op@x.test", "pw-op");
  const std::string other = login("other@x.test", "pw-other");

  // Pages count from 1. Three matches at two per page make two pages, and the second holds only
  // p4. totalAll ignores the filter and stays at 5.
  auto [status, page] = get("/contacts?audienceId=au1&page=2&pageSize=2", token);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["totalPages"], 2);
  EXPECT_EQ(page["totalAll"], 5);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["email"], "p4@acme.test");
  EXPECT_EQ(get("/contacts?q=P3%40", token).second["items"][0]["name"], "Person 3");
  EXPECT_EQ(get("/audiences", token).second["audiences"][0]["count"], 3);
  EXPECT_EQ(get("/companies/co1", token).second["people"][0]["email"], "p0@acme.test");
  EXPECT_EQ(get("/companies?q=ACME", token).second["total"], 1);
  EXPECT_EQ(get("/mailboxes", token).second["mailboxes"],
            json::parse(R"([{"address":"ann@x.test","archived":false,"canSend":true}])"));
  // Another operator sees its own (empty) workspace; a mailbox token and an ended one see none.
  EXPECT_EQ(get("/contacts", other).second["totalAll"], 0);
  // Without a token argument the helper sends the mailbox token, which the workspace routes refuse
  // even though that mailbox is one of the operator's addresses.
  EXPECT_EQ(get("/contacts").first, 401);
  boxes_.end_workspace_tokens("op@x.test");
  EXPECT_EQ(get("/contacts", token).first, 401);
}

TEST_F(FakeMailTest, FullDetailsPartBytesAndTheFolderAll) {
  // The message is given as the service's own detail record, with the bytes of its parts apart,
  // keyed by attachment id. The extra pair of braces around the attachment makes an array of one
  // object.
  const std::string id = mail_.deliver_detail(
      "mb1",
      {{"id", "d1"},
       {"folder", "archive"},
       {"from", "bo@y.test"},
       {"subject", "Invoice"},
       {"unread", false},
       {"starred", false},
       {"receivedAt", "2025-03-01T10:00:00Z"},
       {"bodyHtml", "<p>x</p>"},
       {"authentication", {{"summary", "passed"}}},
       {"attachments", {{{"id", "p1"}, {"filename", "a.pdf"}, {"contentType", "application/pdf"}, {"sizeBytes", 9}}}}},
      {{"p1", "%PDF-bytes"}});
  at(1, {.subject = "Inbox note"});
  auto [status, detail] = get("/mailbox/messages/" + id);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(detail["bodyHtml"], "<p>x</p>");
  EXPECT_TRUE(detail["bodyText"].is_null());
  EXPECT_EQ(detail["authentication"]["summary"], "passed");
  // The size is the one the record states: the bytes served for p1 are 10 long, so 9 shows it is
  // not measured from them.
  EXPECT_EQ(detail["attachments"][0]["sizeBytes"], 9);
  EXPECT_EQ(detail["folder"], "archive");

  auto part = client_->fetch(client_->request(Method::Get, "/mailbox/messages/d1/parts/p1", token_));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->head.status, 200);
  EXPECT_EQ(part->body, "%PDF-bytes");
  EXPECT_EQ(part->head.header("content-type"), "application/pdf");
  EXPECT_EQ(get("/mailbox/messages/d1/parts/p2").first, 404);
  // A download can be held like any answer.
  auto hold = mail_.hold(FakeMailRoute::Part);
  auto pending = std::async(std::launch::async, [&] {
    return client_->fetch(client_->request(Method::Get, "/mailbox/messages/d1/parts/p1", token_));
  });
  ASSERT_TRUE(hold->wait_held());
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  hold->release();
  auto held = pending.get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "%PDF-bytes");
  EXPECT_EQ(get("/mailbox/messages/d2/parts/p1").first, 404);

  auto [s_all, all] = get("/mailbox/messages?folder=all&search=INVOICE");
  EXPECT_EQ(subjects(all), (std::vector<std::string>{"Invoice"}));
  // The invoice has a fixed date while the note is dated from the manual clock, so with the newest
  // first this order depends on the clock standing before that date.
  EXPECT_EQ(subjects(get("/mailbox/messages?folder=all").second), (std::vector<std::string>{"Invoice", "Inbox note"}));
}

// Does not use the fixture, since the seed fills a fake of its own. The ranges checked here are
// what users of the demo data can rely on, so a change to the seed has to stay within them.
TEST(DemoSeed, FillsEveryFolderWithConversationsLabelsAndFlags) {
  time::ManualClock clock;
  time::ScopedClock scoped(clock);
  FakeService fake;
  FakeMailboxes boxes(fake);
  FakeMail mail(fake, boxes);
  seed_demo(boxes, mail);
  const std::string box(DEMO_MAILBOX_ID);
  const auto all = mail.messages(box);
  EXPECT_GE(all.size(), 150u);
  EXPECT_LE(all.size(), 220u);
  std::map<std::string, int> threads;
  int unread = 0, starred = 0, labelled = 0;
  // Dividing by a floating-point day length keeps fractions, so a message 89.9 days old counts as
  // under 90 and is not cut to a whole number first.
  const auto days_ago = [&](const FakeMessage& m) { return (clock.wall_ms() - m.received_at) / 86'400'000.0; };
  for (const auto& m : all) {
    EXPECT_LE(days_ago(m), 200) << m.subject;
    // Messages without a thread id are not counted, so the check on sizes below covers real
    // conversations only, each of 2 to 5 messages.
    if (m.thread_id) ++threads[*m.thread_id];
    unread += m.unread;
    starred += m.starred;
    labelled += m.label.has_value();
  }
  for (const char* folder : {"inbox", "sent", "archive", "spam", "trash"}) {
    EXPECT_FALSE(mail.messages(box, folder).empty()) << folder;
  }
  for (const auto& [thread, count] : threads) {
    EXPECT_GE(count, 2) << thread;
    EXPECT_LE(count, 5) << thread;
  }
  EXPECT_GT(unread, 0);
  EXPECT_GT(starred, 0);
  EXPECT_GT(labelled, 0);
  // The inbox in whole pages of 50 whose last row is 90 to 99 days old, the pages before it newer
  // than 90 days (a first sync's seeding pass stops after that page), then a dozen read messages
  // 100 to 200 days old.
  const auto inbox = mail.messages(box, "inbox");
  // This keeps the subtraction below from wrapping around. Together with the check for whole pages
  // it also means at least 100 newer messages: with 112 in the inbox, `newer` is 100 and the loop
  // checks the row at index 49.
  ASSERT_GT(inbox.size(), 62u);
  const std::size_t newer = inbox.size() - 12;
  EXPECT_EQ(newer % 50, 0u);
  // Looking at the last row of each earlier page is enough, because the list runs from newest to
  // oldest and the rows before it are newer still.
  for (std::size_t end = 50; end < newer; end += 50) EXPECT_LT(days_ago(inbox[end - 1]), 90) << end;
  EXPECT_GE(days_ago(inbox[newer - 1]), 90);
  EXPECT_LT(days_ago(inbox[newer - 1]), 99);
  for (std::size_t i = newer; i < inbox.size(); ++i) {
    EXPECT_GE(days_ago(inbox[i]), 100) << i;
    EXPECT_FALSE(inbox[i].unread) << i;
  }
  // Received and sent mail within 30 days and 30 to 60 days back, for the current and the
  // previous month.
  for (const char* folder : {"inbox", "sent"}) {
    std::size_t recent = 0, earlier = 0;
    for (const auto& m : mail.messages(box, folder)) {
      recent += days_ago(m) < 30;
      earlier += days_ago(m) >= 30 && days_ago(m) < 60;
    }
    EXPECT_GE(recent, 5u) << folder;
    EXPECT_GE(earlier, 5u) << folder;
  }
  // In drafts: the send the service holds, then a draft kept on the service.
  const auto drafts = mail.messages(box, "drafts");
  ASSERT_EQ(drafts.size(), 2u);
  // The held send is due exactly 48 hours after the manual clock's time, which can be compared
  // exactly because that clock does not run by itself.
  EXPECT_EQ(drafts[0].scheduled_at, clock.wall_ms() + 48 * 3'600'000);
  EXPECT_FALSE(drafts[1].scheduled_at);
  // The same seed gives the same ids, so a restarted fake serves the same messages.
  FakeService other_fake;
  // The second seed runs under the same manual clock. Only the first message's id is compared.
  FakeMailboxes other_boxes(other_fake);
  FakeMail other(other_fake, other_boxes);
  seed_demo(other_boxes, other);
  EXPECT_EQ(other.messages(box).front().id, all.front().id);
  // The domain's inboxes and the workspace of team@.
  EXPECT_EQ(mail.workspace().contacts(std::string(DEMO_WORKSPACE)).size(), 40u);
  EXPECT_TRUE(boxes.mailbox_by_id("ib-jobs"));
}

}  // namespace
}  // namespace kw::test
