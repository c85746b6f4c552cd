#include "live/live.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "live/live_internal.hpp"
#include "mail_core/rpc.hpp"
#include "state/engine_internal.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "test_support.hpp"
#include "view/view.hpp"

namespace kw::live {
namespace {

namespace fake = test::fake;
using nlohmann::json;

TEST(EventStreamParser, ReadsTheFormatAsTheServiceWritesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<StreamEvent> events;
  } cases[] = {
      {"LF", {"event: ready\ndata: {\"a\":1}\n\n"}, {{"ready", {{"a", 1}}}}},
      {"CR LF", {"event: ready\r\ndata: {\"a\":1}\r\n\r\n"}, {{"ready", {{"a", 1}}}}},
      {"a lone CR ends no line", {"event: a\rb\ndata: 1\n\n"}, {{"a\rb", 1}}},
      {"no space after the colon", {"event:x\ndata:\"v\"\n\n"}, {{"x", "v"}}},
      {"two spaces keep one", {"event: x\ndata:  \"v\"\n\n"}, {{"x", "v"}}},
      {"two spaces kept in the name", {"event:  x\n\n"}, {{" x", nullptr}}},
      {"an event line without data", {"event: heartbeat\n\n"}, {{"heartbeat", nullptr}}},
      {"two data lines joined by LF", {"data: [1,\ndata: 2]\n\n"}, {{"message", json::array({1, 2})}}},
      {"comments and other fields skipped", {": hi\nid: 7\nretry: 10\n\n:x\n\nevent: e\n\n"}, {{"e", nullptr}}},
      {"a field without a colon", {"data\n\n"}, {{"message", nullptr}}},
      {"data that is not JSON", {"event: e\ndata: not json\n\n"}, {{"e", nullptr}}},
      {"invalid UTF-8 replaced", {"event: a\xff\n\n"}, {{"a\xEF\xBF\xBD", nullptr}}},
      {"split across pieces", {"ev", "ent: e\nda", "ta: 5\n", "\n"}, {{"e", 5}}},
      {"an empty line alone dispatches nothing", {"\n\n\n"}, {}},
      {"two events", {"data: 1\n\ndata: 2\n\n"}, {{"message", 1}, {"message", 2}}},
  };
  for (const auto& c : cases) {
    EventStreamParser parser;
    std::vector<StreamEvent> got;
    for (const auto& piece : c.pieces) {
      for (auto& e : parser.feed(piece)) got.push_back(std::move(e));
    }
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST(EventStreamParser, ALineThatNeverEndsOverflows) {
  EventStreamParser parser;
  const std::string mib(EventStreamParser::MAX_EVENT_BYTES / 4, 'x');
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(parser.feed("data: " + mib).empty());
  EXPECT_TRUE(parser.overflowed());
  EventStreamParser lines;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lines.feed("data: " + mib + "\n").empty());
  EXPECT_TRUE(lines.overflowed());
}

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::after_sign_in_steps() = {};
    sync::set_jitter_source([] { return 0.5; });  // the factor 1.0
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "Ann", .color = ""});
    boxes_.add({.id = "mb2", .address = "bo@x.test", .password = "pw", .display_name = "Bo", .color = ""});
    fx_ = std::make_unique<test::EngineFixture>(fake_.url("/v1"));
    ASSERT_TRUE(auth::sign_in(engine(), "ann@x.test", "pw", false));
    ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "inbox"));  // seeded: later passes are plain
    fake_.clear_log();
  }
  void TearDown() override {
    task_ = {};
    mail_.close_streams();
    fx_.reset();
    sync::set_jitter_source(nullptr);
    auth::after_sign_in_steps() = saved_steps_;
  }

  Engine& engine() { return fx_->engine(); }
  bool is_connected(const std::string& id) {
    const auto now = connected(engine());
    return std::find(now.begin(), now.end(), id) != now.end();
  }
  std::size_t lists(std::string_view folder) {
    std::size_t n = 0;
    const std::string part = "folder=" + std::string(folder) + "&";
    for (const auto& r : fake_.requests()) {
      n += r.path == "/v1/mailbox/messages" && r.query.starts_with(part);
    }
    return n;
  }
  std::size_t opened(const std::string& id = "mb1") {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == "/v1/mailbox/events";
    (void)id;
    return n;
  }
  void follow() {
    task_ = std::jthread([this](std::stop_token stop) { follow_event_stream(engine(), "mb1", stop); });
  }
  // Waits until the stream task is asleep on the clock (reading or between connections).
  void asleep() { ASSERT_TRUE(clock_.wait_for_sleepers(1)); }
  // Advances to one millisecond short of `ms`, shows nothing moved, then the last millisecond.
  void advance_to_edge(std::int64_t ms, const std::function<bool()>& moved) {
    asleep();
    clock_.advance(ms - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(moved()) << ms;
    clock_.advance(1);
    EXPECT_TRUE(test::eventually(moved)) << ms;
  }

  const auth::AfterSignInSteps saved_steps_ = auth::after_sign_in_steps();
  time::ManualClock clock_;
  time::ScopedClock scoped_{clock_};
  test::FakeService fake_;
  test::FakeMailboxes boxes_{fake_};
  test::FakeMail mail_{fake_, boxes_};
  std::unique_ptr<test::EngineFixture> fx_;
  std::jthread task_;
};

struct ReadyCase {
  std::optional<std::int64_t> heartbeat;
  std::int64_t idle;
};

// One case per fixture: a stopped stream task can leave its last pass's request to reach the fake
// after the log was cleared, and its account marked connected, which would pass the next case's
// first wait before its own connection is ready.
class LiveReadyTest : public LiveTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(LiveReadyTest, ReadySetsTheIdleLimitMarksTheAccountConnectedAndPassesTheInbox) {
  const ReadyCase& c = GetParam();
  mail_.set_heartbeat_ms(c.heartbeat);
  follow();
  ASSERT_TRUE(test::eventually([&] { return is_connected("mb1") && lists("inbox") == 1; }));
  // The idle limit ends the connection cleanly; the next one comes after the jittered 2000 ms.
  advance_to_edge(c.idle, [&] { return !is_connected("mb1"); });
  advance_to_edge(2'000, [&] { return opened() == 2; });
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, LiveReadyTest,
                         ::testing::Values(ReadyCase{100, 1'000}, ReadyCase{200'000, 300'000},
                                           ReadyCase{std::nullopt, 75'000}, ReadyCase{-5, 75'000},
                                           ReadyCase{0, 1'000}));

TEST_F(LiveTest, CommentsOnlyEndAtTheIdleLimitAndReconnectAfterTheBaseDelay) {
  mail_.set_events_mode(test::FakeEventsMode::CommentsOnly);
  follow();
  ASSERT_TRUE(test::eventually([&] { return opened() == 1; }));
  for (std::size_t n = 2; n <= 3; ++n) {
    asleep();
    clock_.advance(75'000 - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(opened(), n - 1);
    const std::size_t waits = clock_.waits();
    clock_.advance(1);
    ASSERT_TRUE(clock_.wait_for_waits(waits + 1));          // the connection ended; the back-off began
    advance_to_edge(2'000, [&] { return opened() == n; });  // a clean end counts no failure
  }
  EXPECT_FALSE(is_connected("mb1"));
}

TEST_F(LiveTest, AServiceWithoutEventsIsAskedAgainAfterHalfAnHourExactly) {
  sync::set_jitter_source([] { return 0.0; });  // jitter would make it 0.8 of that
  for (auto mode : {test::FakeEventsMode::NotFound, test::FakeEventsMode::Json}) {
    mail_.set_events_mode(mode);
    fake_.clear_log();
    follow();
    ASSERT_TRUE(test::eventually([&] { return opened() == 1; }));
    advance_to_edge(UNSUPPORTED_WAIT_MS, [&] { return opened() == 2; });
    task_ = {};
  }
  auto client = api::ApiClient::create(fake_.url("/v1")).value();
  const auto token = auth::access_token(engine(), "mb1").value();
  for (auto mode : {test::FakeEventsMode::NotFound, test::FakeEventsMode::Json}) {
    mail_.set_events_mode(mode);
    auto refused = open_event_stream(*client, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "events_unsupported");
    EXPECT_EQ(refused.error().message, "This Kestrelwing does not offer live updates.");
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
    EXPECT_EQ(refused.error().status, mode == test::FakeEventsMode::NotFound ? 404 : 200);
  }
  mail_.set_events_mode(test::FakeEventsMode::Stream);
  auto open = open_event_stream(*client, token);
  ASSERT_TRUE(open);
  EXPECT_EQ(fake_.last().header("accept"), "text/event-stream");
  EXPECT_EQ(fake_.last().header("authorization"), "Bearer " + token);
}

TEST_F(LiveTest, AStreamWhoseHeadNeverComesStopsAtOnce) {
  mail_.set_events_mode(test::FakeEventsMode::Stall);
  follow();
  ASSERT_TRUE(test::eventually([&] { return opened() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  task_ = {};  // stops and joins the task
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(is_connected("mb1"));
}

TEST_F(LiveTest, FailuresBackOffDoublingToTheEighthAndStayThere) {
  mail_.fail_requests("mb1", fake::error(503, "unavailable", "Down."));
  follow();
  ASSERT_TRUE(test::eventually([&] { return opened() == 1; }));
  const std::int64_t steps[] = {2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 256'000, 256'000};
  std::size_t n = 1;
  for (const auto step : steps) {
    ++n;
    advance_to_edge(step, [&] { return opened() == n; });
  }
}

// One 429 of a year on the stream (clamped to an hour) parks the engine's own requests for that
// hour, but a call from the page answers at once with the rate-limit error and the wait left.
TEST_F(LiveTest, AYearsRetryAfterOnTheStreamParksTheTasksButNotThePage) {
  fake_.on("GET", "/v1/mailbox/events",
           fake::error(429, "rate_limited", "Slow down.").retry_after(std::to_string(365LL * 24 * 3600)));
  follow();
  ASSERT_TRUE(test::eventually([&] { return engine().state().rate_limit.wait_ms() > 0; }));
  EXPECT_EQ(engine().state().rate_limit.wait_ms(), 3'600'000);
  task_ = {};
  clock_.advance(1'000);

  auto page = std::async(std::launch::async, [&] { return rpc::call(engine(), "refresh", {{"folder", "inbox"}}); });
  ASSERT_EQ(page.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto answer = page.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::RateLimited);
  EXPECT_EQ(answer.error().code, "rate_limited");
  EXPECT_EQ(answer.error().message, "Too many requests \u2014 trying again shortly.");
  EXPECT_EQ(answer.error().retry_after_ms, 3'599'000u);
  EXPECT_EQ(lists("inbox"), 0u);

  // The sync loop's own pass waits the hour out, then sends.
  auto task = std::async(std::launch::async, [&] { return sync::sync_folder(engine(), "mb1", "inbox"); });
  asleep();
  EXPECT_EQ(task.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.advance(3'599'000);
  ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(task.get());
  EXPECT_EQ(lists("inbox"), 1u);

  // Within the page's bound the page waits too.
  engine().state().rate_limit.note(api::ServiceError::from_status(429, "", auth::PAGE_CALL_MAX_WAIT_MS).to_api_error());
  auto short_wait = std::async(std::launch::async, [&] {
    return rpc::call(engine(), "refresh", {{"folder", "inbox"}});
  });
  asleep();
  clock_.advance(auth::PAGE_CALL_MAX_WAIT_MS);
  ASSERT_EQ(short_wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(short_wait.get());
}

TEST_F(LiveTest, SessionEndedFailsTheConnectionAndCountsAsAFailure) {
  follow();
  ASSERT_TRUE(test::eventually([&] { return is_connected("mb1"); }));
  mail_.send_event("mb1", "session_ended", json::object());
  ASSERT_TRUE(test::eventually([&] { return !is_connected("mb1"); }));
  advance_to_edge(2'000, [&] { return opened() == 2 && is_connected("mb1"); });
  mail_.send_event("mb1", "session_ended", json::object());
  ASSERT_TRUE(test::eventually([&] { return !is_connected("mb1"); }));
  advance_to_edge(4'000, [&] { return opened() == 3; });  // the second failure in a row
}

TEST_F(LiveTest, MessageReceivedPassesTheInboxOrTheViewedFolder) {
  follow();
  ASSERT_TRUE(test::eventually([&] { return lists("inbox") == 1; }));
  struct Case {
    const char* name;
    json data;
    ViewState view;
    std::string folder;  // passed, or empty
  } cases[] = {
      {"no id", {{"folder", "inbox"}}, {}, ""},
      {"a numeric id", {{"id", 5}}, {}, ""},
      {"the inbox", {{"id", "m1"}}, {}, "inbox"},
      {"a folder not a text is the inbox", {{"id", "m1"}, {"folder", 3}}, {}, "inbox"},
      {"archive while the inbox shows", {{"id", "m1"}, {"folder", "archive"}}, {}, ""},
      {"archive of every account shown",
       {{"id", "m1"}, {"folder", "archive"}},
       {.focused = true, .account_id = std::nullopt, .folder = "archive"},
       "archive"},
      {"archive of this account shown",
       {{"id", "m1"}, {"folder", "archive"}},
       {.focused = false, .account_id = "mb1", .folder = "archive"},
       "archive"},
      {"archive of another account shown",
       {{"id", "m1"}, {"folder", "archive"}},
       {.focused = true, .account_id = "mb2", .folder = "archive"},
       ""},
  };
  for (const auto& c : cases) {
    view::set_view(engine(), c.view);
    fake_.clear_log();
    mail_.send_event("mb1", "message.received", c.data);
    if (c.folder.empty()) {
      // A "ready" behind it passes the inbox: once that pass has run, the event before it was handled.
      mail_.send_event("mb1", "ready", json::object());
      ASSERT_TRUE(test::eventually([&] { return lists("inbox") >= 1; })) << c.name;
    } else {
      ASSERT_TRUE(test::eventually([&] { return lists(c.folder) >= 1; })) << c.name;
    }
    EXPECT_EQ(lists("inbox"), c.folder == "archive" ? 0u : 1u) << c.name;
    EXPECT_EQ(lists("archive"), c.folder == "archive" ? 1u : 0u) << c.name;
  }
}

// A flood of deliveries while a pass runs waits unread and then costs one following pass per
// folder and read of the backlog, not one pass per event; the stream goes on.
TEST_F(LiveTest, AFloodOfDeliveriesCoalescesIntoFollowingPasses) {
  view::set_view(engine(), {.focused = true, .account_id = std::nullopt, .folder = "archive"});
  follow();
  ASSERT_TRUE(test::eventually([&] { return lists("inbox") == 1; }));
  fake_.clear_log();
  auto held = mail_.hold(test::FakeMailRoute::List);
  mail_.send_event("mb1", "message.received", {{"id", "m0"}});
  ASSERT_TRUE(held->wait_held());
  std::string flood;
  for (int i = 1; i <= 2'000; ++i) {
    flood += fake::sse("message.received", json({{"id", "m" + std::to_string(i)}}).dump());
  }
  // Behind the flood, one delivery to the folder on screen: once its pass ran, all were read. The
  // inbox's following pass may still be under way then (or run first), so both are waited for.
  flood += fake::sse("message.received", json({{"id", "a1"}, {"folder", "archive"}}).dump());
  mail_.send_raw("mb1", flood);
  held->release();
  ASSERT_TRUE(test::eventually([&] { return lists("archive") == 1 && lists("inbox") >= 2; },
                               std::chrono::seconds(30)))  // the one held, and at least one after it
      << "archive passes " << lists("archive") << ", inbox passes " << lists("inbox");
  EXPECT_LE(lists("inbox"), 10u) << "2,001 deliveries";
  EXPECT_EQ(opened(), 0u);  // the same connection
  const std::size_t before = lists("inbox");
  mail_.deliver("mb1", {.from = "cy@y.test", .subject = "After"});
  ASSERT_TRUE(test::eventually([&] { return lists("inbox") == before + 1; }));
  EXPECT_TRUE(is_connected("mb1"));
}

// ---- The manager --------------------------------------------------------------------------

TEST_F(LiveTest, ManagerFollowsTheModeTheFocusAndTheActiveAccounts) {
  ASSERT_TRUE(auth::sign_in(engine(), "bo@x.test", "pw", false));
  auto tasks = [&] {
    std::vector<std::string> out;
    for (const auto& [id, t] : state(engine()).live.lock()->tasks) out.push_back(id);
    return out;
  };
  const std::vector<std::string> both{"mb1", "mb2"};
  sweep(engine());
  EXPECT_EQ(tasks(), both);
  ASSERT_TRUE(test::eventually([&] { return connected(engine()) == both; }));

  // Mode Focused: losing focus stops every stream within one sweep and wakes the sync loop.
  sync::state(engine()).wake.try_take();
  view::set_view(engine(), {.focused = false, .account_id = std::nullopt, .folder = "inbox"});
  sweep(engine());
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(connected(engine()).empty());
  EXPECT_TRUE(sync::state(engine()).wake.pending());

  // Mode Always keeps them without focus; a locked account's stream stops at the next sweep.
  set_mode(engine(), LiveMode::Always);
  sweep(engine());
  EXPECT_EQ(tasks(), both);
  ASSERT_TRUE(test::eventually([&] { return connected(engine()) == both; }));
  {
    auto db = engine().db();
    ASSERT_TRUE(db.exec("UPDATE accounts SET state = 'locked' WHERE id = 'mb2'"));
  }
  sweep(engine());
  EXPECT_EQ(tasks(), std::vector<std::string>{"mb1"});
  EXPECT_EQ(connected(engine()), std::vector<std::string>{"mb1"});

  // A task that ended is started again.
  const auto first = state(engine()).live.lock()->tasks.at("mb1");
  first->stop.request_stop();
  first->ended = true;
  sweep(engine());
  EXPECT_NE(state(engine()).live.lock()->tasks.at("mb1"), first);

  set_mode(engine(), LiveMode::Off);
  sweep(engine());
  EXPECT_TRUE(tasks().empty());
}

TEST_F(LiveTest, ManagerSweepsOnAWakeAndOnEventsAndALaggedBusIsNoError) {
  std::jthread manager([this](std::stop_token stop) { run_live_updates(engine(), stop); });
  ASSERT_TRUE(test::eventually([&] { return is_connected("mb1"); }));
  view::set_view(engine(), {.focused = false, .account_id = std::nullopt, .folder = "inbox"});  // wakes it
  ASSERT_TRUE(test::eventually([&] { return !is_connected("mb1") && state(engine()).live.lock()->tasks.empty(); }));
  // Far more events than the bus holds: the manager goes on sweeping.
  for (int i = 0; i < 600; ++i) engine().emit(events::AccountsChanged{});
  set_mode(engine(), LiveMode::Always);
  ASSERT_TRUE(test::eventually([&] { return is_connected("mb1"); }));
}

TEST_F(LiveTest, SetConnectedWakesTheSyncLoopOnlyWhenAConnectedAccountDrops) {
  sync::state(engine()).wake.try_take();
  set_connected(engine(), "never", false);
  EXPECT_FALSE(sync::state(engine()).wake.pending());
  set_connected(engine(), "mb1", true);
  EXPECT_FALSE(sync::state(engine()).wake.pending());
  const std::vector<std::string> one{"mb1"};
  EXPECT_TRUE(all_connected(engine(), one));
  EXPECT_FALSE(all_connected(engine(), std::vector<std::string>{}));
  set_connected(engine(), "mb1", false);
  EXPECT_TRUE(sync::state(engine()).wake.pending());
}

}  // namespace
}  // namespace kw::live
