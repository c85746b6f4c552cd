// Google and Apple sign-in against the fake service, on a manual clock.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "kw_base/base64.hpp"
#include "kw_base/redact.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "test_support.hpp"
#include "workspace/workspace.hpp"
#include "workspace/workspace_internal.hpp"

namespace kw::workspace {
namespace {

namespace fake = test::fake;
using nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

// Encodes with the ordinary alphabet, strips the '=' padding, then swaps the two characters that
// differ in URLs. The single byte 0xFB, for example, goes from "+w==" to "+w" to "-w".
std::string base64url(std::string_view bytes) {
  std::string out = base64::encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token with these claims, in the shape the service gives.
std::string token_with(const json& claims) {
  // The header and signature are fixed text, so the claims in the middle part are all that differs
  // between two tokens.
  return base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".sig";
}

// Gives each test an open engine and a fake service with two mailboxes and two operators.
// google_finish blocks on the manual clock, so a test either prepares an answer that ends the
// first poll or runs the call on another thread and moves the clock itself.
class GoogleSignInTest : public test::SignedInTest {
 protected:
  GoogleSignInTest() : SignedInTest(1'800'000'000'000) {}
  void SetUp() override {
    open_engine();
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw-ann", .display_name = "", .color = ""});
    boxes_.add({.id = "mb2", .address = "bob@x.test", .password = "pw-bob", .display_name = "", .color = ""});
    boxes_.add_operator(
        {.email = "op@x.test", .password = "pw-op", .code = "", .addresses = {"ann@x.test", "bob@x.test"}});
    boxes_.add_operator({.email = "two@x.test", .password = "pw-two", .code = "123456", .addresses = {"ann@x.test"}});
  }
  // Returns a copy, so the lock is released before the caller looks at the value.
  std::optional<std::string> verifier() { return *state(engine()).google_verifier.lock(); }
  std::optional<std::string> secret(std::string_view id, std::string_view kind) {
    auto db = engine().db();
    return auth::read_secret(db, id, kind).value();
  }
  // Takes everything after the marker, whose length is 5. The URL must therefore contain "?app=",
  // and the challenge must be its last parameter.
  static std::string challenge_of(const std::string& url) { return url.substr(url.find("?app=") + 5); }

  std::future<Result<std::vector<auth::AccountView>>> finish_async(bool ask_password = false) {
    // A future from std::async waits for its thread when destroyed, so a test must bring the
    // sign-in to an end before it returns.
    return std::async(std::launch::async, [this, ask_password] { return google_finish(engine(), ask_password); });
  }
  // The poll answers given by `answer`, numbered from 1; counted.
  void script_polls(std::function<test::FakeAnswer(int)> answer) {
    // The count goes up when a request is handled, before its answer is sent, so polls_ already
    // includes a poll that is still hanging. It is atomic because the test thread reads it
    // meanwhile.
    fake_.on("POST", "/v1/auth/google/app-session",
             [this, answer = std::move(answer)](const test::FakeRequest&) { return answer(++polls_); });
  }
  // Nothing arrives in a short while of real time.
  void expect_polls_stay(int n) {
    // The absence of a request can't be waited for, so a short real sleep gives an unwanted poll
    // time to reach the fake.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(polls_.load(), n);
  }
  // Waits until `ready` holds, moving the clock 2 s on at each wait that begins.
  void drive_until(const std::function<bool()>& ready) {
    // `seen` is the number of waits already acted on, so one wait gets one step of 2 s at most.
    // That ends a pause exactly but falls well short of a poll's 15 s limit, so here a poll ends
    // by its answer. Requiring a sleeper keeps the clock still while nobody is waiting on it.
    std::size_t seen = 0;
    while (!ready()) {
      if (clock_.waits() > seen && clock_.sleepers() > 0) {
        seen = clock_.waits();
        clock_.advance(2'000);
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
  }
  // Waits for `done` the same way.
  template <class T>
  T drive(std::future<T>& done) {
    // A zero wait only asks whether the result is there, so the loop stays free to move the clock.
    drive_until([&] { return done.wait_for(0s) == std::future_status::ready; });
    return done.get();
  }
  std::atomic<int> polls_{0};
};

TEST(Pkce, ChallengeOfTheS256Method) {
  // The verifier and challenge of the method's own example.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Both providers share one verifier slot and one provider slot, so a later start replaces whatever
// an earlier one left.
TEST_F(GoogleSignInTest, StartsHoldAFreshVerifierAndGiveTheSignInPage) {
  const std::string base = fake_.url("/v1");
  const std::string url = google_start(engine());
  ASSERT_TRUE(url.starts_with(base + "/auth/google?app=")) << url;
  const std::string challenge = challenge_of(url);
  // A 32-byte digest is 256 bits; at 6 bits a character that needs 43 characters once the padding
  // is gone.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  ASSERT_TRUE(verifier());
  EXPECT_EQ(verifier()->size(), 43u);
  EXPECT_EQ(pkce_challenge(*verifier()), challenge);
  // The text is the bare verifier with no key name beside it, so redaction has to recognise the
  // value itself.
  EXPECT_EQ(redact_text(*verifier()).find(*verifier()), std::string::npos);
  EXPECT_EQ(*state(engine()).google_provider.lock(), "google");

  const std::string first_verifier = *verifier();
  const std::string apple = apple_start(engine());
  ASSERT_TRUE(apple.starts_with(base + "/auth/apple?app=")) << apple;
  EXPECT_NE(*verifier(), first_verifier);
  EXPECT_EQ(pkce_challenge(*verifier()), challenge_of(apple));
  EXPECT_EQ(*state(engine()).google_provider.lock(), "apple");
  (void)google_start(engine());
  EXPECT_EQ(*state(engine()).google_provider.lock(), "google");
  // Starting only builds a URL and keeps state; the service hears nothing until the page is opened
  // or the finish polls.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(GoogleSignInTest, FinishSignsInTheWorkspaceAndRecordsTheProvider) {
  const std::string url = apple_start(engine());
  boxes_.complete_browser_sign_in(challenge_of(url), "op@x.test");
  auto views = google_finish(engine(), false);
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 2u);
  for (const auto& view : *views) {
    EXPECT_TRUE(view.via_apple) << view.id;
    EXPECT_FALSE(view.via_google) << view.id;
    EXPECT_EQ(secret(view.id, "operator_via"), "apple");
    EXPECT_EQ(secret(view.id, "operator_email"), "op@x.test");
    // No password was typed, so none is stored even though ask_password is false.
    EXPECT_FALSE(secret(view.id, "operator_password"));
  }
  // Success empties both slots, which is why a second finish reports google_cancelled at once
  // instead of polling.
  EXPECT_FALSE(verifier());
  EXPECT_FALSE(state(engine()).google_provider.lock()->has_value());
  // Nothing is under way any more.
  EXPECT_EQ(google_finish(engine(), false).error().code, "google_cancelled");

  // A later password sign-in of the workspace keeps the recorded provider.
  ASSERT_TRUE(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, false));
  EXPECT_EQ(secret("mb1", "operator_via"), "apple");
}

TEST_F(GoogleSignInTest, ACodeAskedForEndsInTheWorkspaceSignIn) {
  const std::string url = google_start(engine());
  boxes_.complete_browser_sign_in(challenge_of(url), "two@x.test");
  auto asked = google_finish(engine(), true);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().code, "mfa_required");
  EXPECT_FALSE(verifier());
  {
    auto held = state(engine()).mfa_challenge.lock();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->email, "two@x.test");
    // A browser sign-in has no password to hold, so finishing with the code has none to store
    // either.
    EXPECT_EQ((*held)->password, "");
    // This is the flag given to google_finish, held until the code arrives.
    EXPECT_TRUE((*held)->ask_password);
  }
  auto views = sign_in_workspace(engine(), "", "", std::string("123456"), false);
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 1u);
  EXPECT_FALSE(secret("mb1", "operator_via"));
  EXPECT_FALSE(secret("mb1", "operator_password"));
}

TEST_F(GoogleSignInTest, FinalAnswers) {
  // The same mailbox answer serves all the cases, so the stored email can differ only through the
  // app-session answer. The lifetime is given as text, not as a number.
  const json one_mailbox = {{"mailboxes", json::array({{{"token", "access-g"},
                                                        {"expiresIn", "3600"},
                                                        {"mailbox", {{"id", "mb1"}, {"address", "ann@x.test"}}}}})}};
  struct Case {
    const char* name;
    test::FakeAnswer answer;
    std::string error;      // empty: signs in
    std::string workspace;  // the operator_email stored
  };
  const Case cases[] = {
      {"email claim, lower-cased", fake::json({{"token", token_with({{"email", "Op@X.Test"}})}, {"email", "z@x.test"}}),
       "", "op@x.test"},
      {"no claim: the answer's email as received",
       fake::json({{"token", token_with({{"sub", "1"}})}, {"email", "Op@X.Test"}}), "", "Op@X.Test"},
      {"neither", fake::json({{"token", token_with({{"email", 7}})}}), "", ""},
      {"code asked without an email", fake::json({{"mfaRequired", true}, {"challengeToken", "ch-1"}}),
       "unexpected_answer", ""},
      {"nothing", fake::json(json::object()), "unexpected_answer", ""},
      {"refused", fake::error(401, "unauthorized", "Sign in again."), "unauthorized", ""},
      {"invalid", fake::error(400, "validation", "Bad verifier."), "validation", ""},
  };
  fake_.on("POST", "/v1/mailbox-auth/operator", fake::json(one_mailbox));
  // google_finish runs on the test thread with nobody moving the clock, so each answer has to end
  // the sign-in at the first poll. That includes 400 and 401, unlike the 500 that is polled again
  // in the next test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("POST", "/v1/auth/google/app-session", c.answer);
    (void)google_start(engine());
    auto result = google_finish(engine(), false);
    EXPECT_FALSE(verifier());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(secret("mb1", "operator_email"), c.workspace);
      EXPECT_EQ(secret("mb1", "operator_via"), "google");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.error);
    }
  }
}

// Each poll and each pause is one wait on the clock, in turn: waits 1, 3, 5 and 7 belong to polls
// 1 to 4, and waits 2, 4, 6 and 8 to the pauses after them. The wait_for_waits numbers below
// follow from this.
TEST_F(GoogleSignInTest, PollsAreLimitedPausedWokenAndCancelled) {
  test::CapturedLog log;
  // 1 and 3 hang; the others fail with a server error, which is polled again.
  script_polls([](int n) {
    if (n == 1 || n == 3) return fake::json({{"pending", true}}).slow(60'000);
    return fake::error(500, "server_error", "Try again.");
  });
  (void)google_start(engine());
  auto done = finish_async();

  // A poll is given up after 15 s, then the loop pauses for 2 s.
  ASSERT_TRUE(clock_.wait_for_waits(1));
  // Wait 1 shows that the time limit is running and this shows that the request has arrived; the
  // clock may move only once both hold.
  ASSERT_TRUE(eventually([&] { return polls_ == 1; }));
  clock_.advance(14'999);
  std::this_thread::sleep_for(30ms);
  // At 14'999 ms the poll is still on its first wait; the next millisecond ends it and begins the
  // pause.
  EXPECT_EQ(clock_.waits(), 1u);
  clock_.advance(1);
  ASSERT_TRUE(clock_.wait_for_waits(2));
  EXPECT_TRUE(log.contains("google sign-in: poll timed out, asking again"));
  clock_.advance(1'999);
  expect_polls_stay(1);
  clock_.advance(1);
  ASSERT_TRUE(eventually([&] { return polls_ == 2; }));

  // The server error is logged and followed by a pause, which a wake ends at once.
  ASSERT_TRUE(clock_.wait_for_waits(4));
  EXPECT_TRUE(eventually([&] { return log.contains("google sign-in: no answer yet, asking again code=server_error"); }))
      << ::testing::PrintToString(log.lines());
  // The clock has not moved since the pause began, so poll 3 can only come from the wake.
  google_wake(engine());
  ASSERT_TRUE(eventually([&] { return polls_ == 3; }));

  // A wake during a poll abandons that request; a full pause follows.
  ASSERT_TRUE(clock_.wait_for_waits(5));
  // Poll 3 is hanging here. The wake is used up by abandoning it, so the pause that follows still
  // lasts its full 2'000 ms.
  google_wake(engine());
  ASSERT_TRUE(clock_.wait_for_waits(6));
  clock_.advance(1'999);
  expect_polls_stay(3);
  clock_.advance(1);
  ASSERT_TRUE(eventually([&] { return polls_ == 4; }));

  // Cancelling during the next pause ends the sign-in.
  ASSERT_TRUE(clock_.wait_for_waits(8));
  google_cancel(engine());
  // These 5 s are real time; the manual clock stands still, so the cancel alone must end the
  // pause.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "google_cancelled");
  EXPECT_EQ(result.error().message, "Sign-in with Google was cancelled.");
  EXPECT_FALSE(verifier());
  EXPECT_EQ(polls_.load(), 4);
}

TEST_F(GoogleSignInTest, EndsOnceMoreThanFiveMinutesPassed) {
  script_polls([](int) { return fake::json({{"pending", true}}); });
  (void)google_start(engine());
  // Read before the thread starts, so the measured time can't be shorter than what the sign-in
  // itself counts.
  const std::int64_t started = clock_.mono_ms();
  auto done = finish_async();
  auto result = drive(done);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "google_timeout");
  EXPECT_EQ(result.error().message, "Sign-in with Google took too long. Try again.");
  const std::int64_t waited = clock_.mono_ms() - started;
  // The clock moves in steps of 2'000, so it reads 300'000 and then 302'000; this bound rejects an
  // end at exactly five minutes.
  EXPECT_GE(waited, 301'000);
  // A last poll may begin just inside the five minutes, then use its whole limit and a pause, plus
  // one step of the clock.
  EXPECT_LE(waited, 300'000 + GOOGLE_POLL_LIMIT_MS + GOOGLE_PAUSE_MS + 2'000);
  EXPECT_FALSE(verifier());
}

TEST_F(GoogleSignInTest, Methods) {
  auto url = rpc::call(engine(), "googleStart", json::object());
  ASSERT_TRUE(url && url->is_string());
  EXPECT_TRUE(url->get<std::string>().find("/auth/google?app=") != std::string::npos);
  auto apple = rpc::call(engine(), "appleStart", json::object());
  ASSERT_TRUE(apple && apple->is_string());
  EXPECT_TRUE(apple->get<std::string>().find("/auth/apple?app=") != std::string::npos);
  EXPECT_EQ(rpc::call(engine(), "googleWake", json::object()).value(), json());
  // Text in place of a boolean is refused outright, not taken as true.
  EXPECT_EQ(rpc::call(engine(), "googleFinish", json{{"askPassword", "yes"}}).error().code, "bad_argument");
  EXPECT_EQ(rpc::call(engine(), "googleCancel", json::object()).value(), json());
  // The Apple start above was still under way, so it is the cancel that makes this finish return
  // at once.
  EXPECT_EQ(rpc::call(engine(), "googleFinish", json::object()).error().code, "google_cancelled");

  // The browser page of the fake signs its operator in; the poll then finishes. The wake of the
  // cancel is still kept: the first poll is abandoned and asked again after a pause. The page is
  // visited once the fake has answered a poll (not merely received one): the service hands a
  // sign-in out once, and the abandoned poll, whose answer is dropped, must not be the one that
  // takes it.
  boxes_.set_browser_operator("op@x.test");
  const std::string page = rpc::call(engine(), "googleStart", json::object())->get<std::string>();
  // Read before the finish starts, so that an answer counted beyond it belongs to this sign-in.
  const int answered = boxes_.app_sessions_answered();
  auto done = std::async(std::launch::async, [&] { return rpc::call(engine(), "googleFinish", json::object()); });
  drive_until([&] { return boxes_.app_sessions_answered() > answered; });
  auto client = api::ApiClient::create(fake_.url("/v1")).value();
  api::QueryWriter query;
  query.add("app", challenge_of(page));
  // Plays the browser: opening the page with the challenge signs in the operator chosen above.
  ASSERT_TRUE(client->fetch(client->unauthenticated(api::Method::Get, "/auth/google").query(query)));
  auto views = drive(done);
  ASSERT_TRUE(views) << views.error().message;
  EXPECT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0]["viaGoogle"], true);
}

}  // namespace
}  // namespace kw::workspace
