/*
 * Tests how the core keeps one push token and registers it with the mail service for signed-in
 * mailboxes. Calls go in through the RPC methods or the push functions directly, and the results
 * are read in three places: the secrets in the engine's database, the registration held by the
 * fake mailbox service, and the fake's request log. The token is kept under the empty id, and the
 * copy last sent for a mailbox under that mailbox's id as push_sent. Because the request log grows
 * until it is cleared, counts are only meaningful relative to the last clear. Time comes from the
 * fixture's clock, so retry waits are checked to the millisecond.
 */
#include "push/push.hpp"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "kw_base/redact.hpp"
#include "mail_core/rpc.hpp"
#include "push/push_internal.hpp"
#include "signed_in_test.hpp"
#include "test_support.hpp"

namespace kw::push {
namespace {

namespace fake = test::fake;
using nlohmann::json;

// Reading tolerates outer whitespace, another key order and unknown keys, but a repeated key gives
// nothing even when both values agree. A missing or non-string token, text after the object, an
// empty text and an array also give nothing.
TEST(PushRecord, WrittenCompactAndReadLeniently) {
  EXPECT_EQ(push_token_record({"fcm", "a\"b"}), R"({"platform":"fcm","token":"a\"b"})");
  const PushToken want{"apns", "t1"};
  struct Case {
    std::string text;
    std::optional<PushToken> want;
  } cases[] = {
      {R"({"platform":"apns","token":"t1"})", want},
      {" \t\r\n{ \"token\" : \"t1\", \"platform\":\"apns\", \"x\": [1] }\n", want},
      {R"({"platform":"apns","platform":"apns","token":"t1"})", std::nullopt},
      {R"({"platform":"apns"})", std::nullopt},
      {R"({"platform":"apns","token":7})", std::nullopt},
      {R"({"platform":"apns","token":"t1"} x)", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_push_token(c.text), c.want) << c.text;
}

class PushTest : public test::SignedInTest {
 protected:
  // The mailbox is added to the fake before the engine opens, but nobody is signed in; tests that
  // need an account call sign_in() themselves.
  void SetUp() override {
    serve_mail();
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw-ann", .display_name = "", .color = ""});
    open_engine();
  }
  // The ASSERT ends only this helper when it fails, so the calling test carries on after a failed
  // sign-in.
  void sign_in() { ASSERT_TRUE(auth::sign_in(engine(), "ann@x.test", "pw-ann", false)); }
  // An empty optional means that no such secret is stored; value() is for the outer result, so a
  // failed read does not pass for an absent secret.
  std::optional<std::string> secret(std::string_view id, std::string_view kind) {
    auto db = engine().db();
    return auth::read_secret(db, id, kind).value();
  }
  // Compares the whole path and counts from the last clear_log(), adding one for each match.
  std::size_t sent(std::string_view method) {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == method && r.path == "/v1/mailbox/devices";
    return n;
  }
};

// The platform must match exactly, so " fcm" is refused, while the token is trimmed first. The
// limit is 512 characters: 513 is refused, and so are blanks inside the token or a token of blanks
// alone.
TEST_F(PushTest, SetPushTokenRefusesBadArgumentsAndStoresNothing) {
  struct Case {
    std::string platform, token, message;
  } cases[] = {
      {"APNS", "t", "platform: expected apns or fcm, got APNS"},
      {" fcm", "t", "platform: expected apns or fcm, got  fcm"},
      {"fcm", std::string(513, 'a'), "token: not a push token"},
      {"fcm", "a b", "token: not a push token"},
      {"fcm", "a\u00a0b", "token: not a push token"},
      {"fcm", " \u2028 ", "token: not a push token"},
  };
  for (const auto& c : cases) {
    auto r = rpc::call(engine(), "setPushToken", {{"platform", c.platform}, {"token", c.token}});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, "bad_argument");
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(secret("", "push_token"));

  const std::string longest(512, 'a');
  // The line feed, space and ideographic space around the token are cut before its length is
  // judged, so 512 letters still pass. With no account signed in the count is 0, yet the token is
  // stored for later.
  EXPECT_EQ(rpc::call(engine(), "setPushToken", {{"platform", "fcm"}, {"token", "\n " + longest + "\u3000"}}),
            json({{"registered", 0}}));
  EXPECT_EQ(read_push_token(secret("", "push_token").value()), (PushToken{"fcm", longest}));
}

TEST_F(PushTest, TokenIsRegisteredOnceAndWithdrawnWhenCleared) {
  sign_in();
  EXPECT_EQ(rpc::call(engine(), "setPushToken", {{"platform", "fcm"}, {"token", "tok-123456"}}),
            json({{"registered", 1}}));
  EXPECT_EQ(boxes_.push_registration("mb1"), "fcm:tok-123456");
  EXPECT_EQ(secret("mb1", "push_sent"), R"({"platform":"fcm","token":"tok-123456"})");
  // Setting the token also makes it known to the log redaction, which then replaces it in any
  // text.
  EXPECT_EQ(redact_text("tok-123456"), "<token>");

  // In step: counted, but nothing sent.
  EXPECT_EQ(set_push_token(engine(), "fcm", "tok-123456"), 1u);
  EXPECT_EQ(sent("POST"), 1u);

  // Clearing withdraws the registration at the service and removes both the sent copy and the
  // device's token.
  EXPECT_EQ(rpc::call(engine(), "clearPushToken", json::object()), json());
  EXPECT_EQ(sent("DELETE"), 1u);
  EXPECT_EQ(boxes_.push_registration("mb1"), "");
  EXPECT_FALSE(secret("mb1", "push_sent"));
  EXPECT_FALSE(secret("", "push_token"));

  // A locked account is left alone.
  ASSERT_TRUE(set_push_token(engine(), "fcm", "tok-2"));
  auth::set_account_state(engine(), "mb1", auth::TargetState::Locked);
  // Drops the requests made for tok-2, so the zero below speaks only for the call on the locked
  // account.
  fake_.clear_log();
  EXPECT_EQ(register_push_device(engine(), "mb1"), false);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(PushTest, FailedRegistrationWaitsBeforeTheNextTry) {
  sign_in();
  std::atomic<bool> failing = true;
  test::FakeAnswer refusal;
  // The handler reads both variables by reference at each request, so the loop can switch the
  // answer without installing it again.
  fake_.on("POST", "/v1/mailbox/devices", [&](const test::FakeRequest&) {
    return failing ? refusal
                   : fake::json({{"deviceId", "d"}, {"platform", "fcm"}, {"registeredAt", "2026-01-01T00:00:00Z"}});
  });
  struct Case {
    test::FakeAnswer answer;
    std::int64_t wait_ms;
  } cases[] = {
      {fake::error(500, "internal", "Broken."), RETRY_MS},
      {fake::status(200), RETRY_MS},  // an answer that is no registration
      {fake::error(404, "not_found", "No push here."), NOT_FOUND_RETRY_MS},
  };
  int round = 0;
  for (const auto& c : cases) {
    refusal = c.answer;
    failing = true;
    const std::int64_t start = clock_.wall_ms();
    // A new token clears every mark, so each case starts afresh.
    EXPECT_EQ(set_push_token(engine(), "fcm", "tok-" + std::to_string(++round)), 0u);
    // The mark holds the time from which a new try is allowed, not the time of the failure.
    EXPECT_EQ(backoff_lock(engine())->at("mb1"), start + c.wait_ms);
    const auto posts = sent("POST");
    // One millisecond before the mark nothing is sent; exactly on it the POST goes out, and
    // success removes the mark.
    clock_.advance(c.wait_ms - 1);
    EXPECT_EQ(register_push_device(engine(), "mb1"), false);
    EXPECT_EQ(sent("POST"), posts);
    clock_.advance(1);
    failing = false;
    EXPECT_EQ(register_push_device(engine(), "mb1"), true);
    EXPECT_EQ(sent("POST"), posts + 1);
    EXPECT_FALSE(backoff_lock(engine())->contains("mb1"));
  }
}

TEST_F(PushTest, PushReceivedRefreshesTheNamedAccountOrEveryActiveOne) {
  boxes_.add({.id = "mb2", .address = "bo@x.test", .password = "pw-bo", .display_name = "", .color = ""});
  sign_in();
  ASSERT_TRUE(auth::sign_in(engine(), "bo@x.test", "pw-bo", false));
  // The mailboxes whose feed was asked for since the last look.
  auto refreshed = [&] {
    // Turns the bearer token of each feed request back into its mailbox; substr(7) skips "Bearer
    // ". The set hides repeated requests, and clearing the log starts the next look afresh.
    std::set<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path == "/v1/mailbox/changes") out.insert(boxes_.mailbox_of_token(r.header("authorization")->substr(7)));
    }
    fake_.clear_log();
    return out;
  };
  const std::set<std::string> one{"mb1"}, every{"mb1", "mb2"};
  struct Case {
    json args;
    json account;
    std::set<std::string> refreshed;
  } cases[] = {
      {{{"data", {{"kw", {{"mailboxId", "mb1"}}}}}}, "mb1", one},
      {{{"data", {{"mailboxId", "mb1"}}}}, "mb1", one},
      {{{"data", {{"kw", "x"}, {"mailboxId", "mb1"}}}}, "mb1", one},
      {{{"data", {{"kw", json::object()}, {"mailboxId", "mb1"}}}}, nullptr, every},
      {{{"data", {{"mailboxId", 1}}}}, nullptr, every},
      {{{"data", {{"mailboxId", "other"}}}}, nullptr, every},
      {{{"data", "mb1"}}, nullptr, every},
      {json::object(), nullptr, every},
  };
  // An object under "kw" wins even when it is empty, so the mailboxId beside it is ignored; a "kw"
  // that is no object is passed over. An id that is unknown or not a string refreshes every active
  // account and answers null.
  for (const auto& c : cases) {
    fake_.clear_log();
    EXPECT_EQ(rpc::call(engine(), "pushReceived", c.args), json({{"accountId", c.account}})) << c.args.dump();
    EXPECT_EQ(refreshed(), c.refreshed) << c.args.dump();
  }

  // The refresh's failure is the call's.
  fake_.on("GET", "/v1/mailbox/changes", fake::error(503, "unavailable", "Down for a moment."));
  // The message list fails as well as the change feed, so the refresh cannot succeed by way of the
  // other request.
  fake_.on("GET", "/v1/mailbox/messages", fake::error(503, "unavailable", "Down for a moment."));
  const auto failed = rpc::call(engine(), "pushReceived", {{"data", {{"mailboxId", "mb1"}}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "unavailable");
}

TEST_F(PushTest, SignInRegistersTheTokenAfterwards) {
  // Stored while no account is signed in, so the registration can only come from the sign-in
  // below.
  ASSERT_TRUE(set_push_token(engine(), "apns", "tok-after"));
  auth::after_sign_in_steps() = saved_steps_;
  sign_in();
  ASSERT_TRUE(fake_.wait_for_requests(2));
  // The request can arrive before the core has handled its answer, so the stored record is polled
  // instead of read once.
  EXPECT_TRUE(test::eventually([&] { return secret("mb1", "push_sent") != std::nullopt; }));
  EXPECT_EQ(boxes_.push_registration("mb1"), "apns:tok-after");
}

}  // namespace
}  // namespace kw::push
