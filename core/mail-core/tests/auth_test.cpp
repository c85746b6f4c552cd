/*
 * Drives the account code of the engine from sign-in to removal against a fake HTTP service, a
 * store the tests read with plain SQL, and a clock they move by hand. The fixture registers one
 * mailbox on the fake and opens the engine; a test then signs in, changes an answer, a row or the
 * time, and checks the result, the stored rows, the request log and the events. Database handles
 * are mostly kept in short blocks that end before the engine is called again. The AuthRules tests
 * need none of this and check the pure parsing and naming rules with tables of values.
 */
#include "auth/auth.hpp"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth_internal.hpp"
#include "captured_log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "sync/sync_internal.hpp"
#include "test_support.hpp"
#include "workspace/workspace.hpp"

namespace kw::auth {
namespace {

namespace fs = std::filesystem;
namespace fake = test::fake;
using nlohmann::json;

// 24 * 60 * 60 * 1000 milliseconds, used to date locks several days back.
constexpr std::int64_t DAY_MS = 86'400'000;

// The next event waiting for the receiver, when it is an account-list change.
template <class Receiver>
bool next_is_accounts_changed(Receiver& receiver) {
  // Taking the event consumes it, whatever it is, so a second call looks at the one behind it. The
  // sign-out test relies on this to read the following event itself.
  auto got = receiver.try_recv();
  if (!got || !std::holds_alternative<EngineEvent>(*got)) return false;
  return std::holds_alternative<events::AccountsChanged>(std::get<EngineEvent>(*got));
}

// Fixture with one mailbox on the service and an empty local store. Its helpers look past the
// public calls into the rows, the cached session and the request log, so a test can tell a correct
// answer from correct stored state.
class AuthTest : public test::SignedInTest {
 protected:
  // The mailbox must be known to the fake before a test signs in, and adding it creates no local
  // account. Tests that need a session call sign_in or signed_in_token themselves.
  void SetUp() override {
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw-ann", .display_name = "Ann", .color = ""});
    open_engine();
  }

  // A kind that is not stored comes back as an empty optional, so a false result means the secret
  // is absent. A failed read is kept apart from that by the outer result.
  std::optional<std::string> secret(std::string_view id, std::string_view kind) {
    auto db = engine().db();
    return read_secret(db, id, kind).value();
  }
  // Reads the first column of the first row, so it serves for a single number of any kind, not
  // just a count. A query that yields no row fails the expectation.
  std::int64_t count(const std::string& sql) {
    auto db = engine().db();
    auto st = db.query(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value());
    return st->integer(0).value();
  }
  // The assertion leaves this helper alone: after a failed statement the calling test is marked as
  // failed but goes on.
  void run(const std::string& sql) {
    auto db = engine().db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  // Gives the token as it was cached by the sign-in, so a test can later tell whether a renewal
  // has replaced it. It costs one login request, and on a fresh fake this device becomes dev-1.
  std::string signed_in_token() {
    auto view = sign_in(engine(), "ann@x.test", "pw-ann", false);
    EXPECT_TRUE(view) << view.error().message;
    return cached_session(engine(), "mb1").value().token;
  }

  // Requests of one method and path, oldest first.
  std::vector<test::FakeRequest> sent(std::string_view method, std::string_view path) {
    // Paths are compared as sent, so callers pass the real device id and not the :id pattern that
    // routes are registered with.
    std::vector<test::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(AuthTest, SignInStoresTheAccountAndListsIt) {
  // Subscribed before the sign-in so that the event it causes is there to be read afterwards.
  auto events = engine().subscribe();
  auto view = sign_in(engine(), "  Ann@X.test ", "pw-ann", false);
  ASSERT_TRUE(view) << view.error().message;
  // The typed address has outer spaces and capitals; the request must already carry the trimmed,
  // lower-case form. This reads the newest request, so it has to come before the engine sends
  // another.
  EXPECT_EQ(fake_.last().json()["address"], "ann@x.test");
  EXPECT_EQ(view->state, "active");
  EXPECT_EQ(view->display_name, "Ann");
  EXPECT_EQ(view->color, "#1795cf");
  EXPECT_TRUE(next_is_accounts_changed(events));

  EXPECT_TRUE(secret("mb1", "token"));
  EXPECT_TRUE(secret("mb1", "refresh"));
  EXPECT_EQ(secret("mb1", "device_id"), "dev-1");
  EXPECT_FALSE(secret("mb1", "password"));  // a refresh token replaces the password
  // The expiry is stored as text in whole seconds, the current time plus the 3600 s lifetime of
  // the fake's tokens. The exact match needs the test clock to stand still since the sign-in.
  EXPECT_EQ(secret("mb1", "token_exp"), std::to_string(clock_.wall_ms() / 1000 + 3600));
  // Signing in also registers the typed password for masking, so later text that contains it is
  // redacted.
  EXPECT_EQ(redact_text("pw-ann"), "<password>");

  auto listed = rpc::call(engine(), "accounts", json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const json& one = (*listed)[0];
  // The size together with the fifteen names below fixes the exact key set: an added key fails
  // here and a renamed one fails in the loop.
  EXPECT_EQ(one.size(), 15u);
  for (const char* key : {"id", "address", "displayName", "color", "state", "lockedSince", "askPassword", "notify",
                          "unread", "lastSyncAt", "aliases", "lockMessage", "viaAccount", "viaGoogle", "viaApple"}) {
    EXPECT_TRUE(one.contains(key)) << key;
  }
  EXPECT_EQ(one["lockMessage"], nullptr);

  // The count is taken before the second attempt, because the refusal has to come from local state
  // without a request reaching the service.
  const auto sent = fake_.request_count();
  auto again = sign_in(engine(), "ann@x.test", "pw-ann", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "already_signed_in");
  EXPECT_EQ(again.error().message, "You're already signed in to ann@x.test.");
  EXPECT_EQ(fake_.request_count(), sent);
}

TEST_F(AuthTest, SignInRefusesIncompleteInputBeforeAnyRequest) {
  // The address is checked before the password: the first case lacks both and gets the address
  // message. The third has a complete address, so the password is what is missing.
  struct Case {
    std::string address, password, message;
  } cases[] = {
      {"", "", "That address looks incomplete — use you@example.com."},
      {"ann", "pw", "That address looks incomplete — use you@example.com."},
      {"ann@x.test", "", "Enter the password for this address."},
  };
  for (const auto& c : cases) {
    auto r = sign_in(engine(), c.address, c.password, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
    EXPECT_EQ(r.error().message, c.message);
  }
  auto any = sign_in_any(engine(), "nobody", "pw", std::nullopt, false);
  EXPECT_EQ(any.error().message, "Enter your email address — you@example.com.");
  any = sign_in_any(engine(), "a@b.c", "", std::nullopt, false);
  EXPECT_EQ(any.error().message, "Enter your password.");
  // Covers all five refused calls above, since the log has not been cleared in between.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AuthTest, WrongPasswordStoresNothing) {
  auto r = sign_in(engine(), "ann@x.test", "wrong", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_credentials");
  // The store starts empty, so zero rows in both tables shows that the refused login left neither
  // an account nor a credential.
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM secrets"), 0);
}

TEST_F(AuthTest, AServiceErrorEchoingThePasswordReachesThePageWithoutIt) {
  // The answer repeats the typed password in the message and again inside the nested detail
  // object, so masking has to reach JSON values as well as the message text.
  fake_.on("POST", "/v1/mailbox-auth/login", [](const test::FakeRequest& r) {
    const std::string typed = r.json()["password"].get<std::string>();
    return fake::json({{"error",
                        {{"code", "invalid_credentials"},
                         {"message", "ann@x.test: " + typed + " was refused"},
                         {"detail", {{"tried", typed}}}}}},
                      401);
  });
  // Goes through the page's entry point instead of sign_in, because the masked error value that
  // the page receives is what matters here.
  auto out = rpc::mail(
      engine(), json{{"method", "signIn"}, {"args", {{"address", "ann@x.test"}, {"password", "pw-typed-wrong"}}}});
  ASSERT_EQ(out.kind, rpc::MailAnswer::Kind::Err);
  EXPECT_EQ(out.value["message"], "ann@x.test: <password> was refused");
  EXPECT_EQ(out.value["detail"], json({{"tried", "<password>"}}));
}

TEST_F(AuthTest, SignInFailingAfterItsFirstWriteLeavesNoAccount) {
  // A TEMP trigger belongs to the SQLite connection that created it, so this works only while the
  // engine writes through that same connection. RAISE(ABORT) undoes just the failing insert;
  // account rows written earlier in the transaction disappear only if the sign-in rolls back.
  run("CREATE TEMP TRIGGER no_secrets BEFORE INSERT ON secrets BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto events = engine().subscribe();
  auto r = sign_in(engine(), "ann@x.test", "pw-ann", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM addresses"), 0);
  // A failed sign-in must not announce a changed list, and it must leave no session in memory that
  // the store does not know.
  EXPECT_FALSE(events.try_recv());
  EXPECT_FALSE(cached_session(engine(), "mb1").has_value());

  // The same call succeeds once the trigger is gone, which shows that the failed attempt left no
  // row or open transaction in the way.
  run("DROP TRIGGER no_secrets");
  EXPECT_TRUE(sign_in(engine(), "ann@x.test", "pw-ann", false));
}

// A sign-in answer whose access token no request could carry (a line break in it, or 10 MB of
// it) is refused before anything is stored: such a token would fail every later request while
// the account looked signed in.
TEST_F(AuthTest, SignInWithATokenNoRequestCanCarryStoresNothing) {
  // Everything except the token is a valid login answer, so a refusal can only be due to the
  // token.
  const auto answer = [](std::string token) {
    return json{{"token", std::move(token)},
                {"expiresIn", "1h"},
                {"mailbox", {{"id", "mb1"}, {"address", "ann@x.test"}, {"displayName", "Ann"}, {"color", nullptr}}},
                {"refreshToken", "refresh-ann"},
                {"device", {{"id", "dev-1"}, {"name", "Linux computer"}}}};
  };
  // The cases are a line break with a header-like tail, 10 * 1,048,576 bytes, a space inside the
  // token, and an empty token.
  for (std::string token :
       {std::string("tok\r\nX-Injected: 1"), std::string(10 << 20, 't'), std::string("tok en"), std::string()}) {
    // Registering the route again replaces its earlier answer, so each round gets its own token.
    fake_.on("POST", "/v1/mailbox-auth/login", fake::json(answer(token)));
    auto refused = sign_in(engine(), "ann@x.test", "pw-ann", false);
    ASSERT_FALSE(refused) << token.size();
    EXPECT_EQ(refused.error().code, "unexpected_response");
    EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM secrets"), 0);
    EXPECT_FALSE(cached_session(engine(), "mb1").has_value());
  }
  // The longest token a header line takes still signs in.
  fake_.on("POST", "/v1/mailbox-auth/login", fake::json(answer(std::string(api::MAX_BEARER_TOKEN_BYTES, 't'))));
  // The limit is inclusive: a token of exactly MAX_BEARER_TOKEN_BYTES is accepted.
  EXPECT_TRUE(sign_in(engine(), "ann@x.test", "pw-ann", false));
}

TEST_F(AuthTest, SignInAgainReactivatesAndKeepsPlace) {
  ASSERT_TRUE(sign_in(engine(), "ann@x.test", "pw-ann", false));
  // Gives the row values that a new insert would not produce, so the checks below can tell an
  // updated row from a replaced one.
  run("UPDATE accounts SET state = 'locked', locked_since = 5, position = 7, added_at = 9 WHERE id = 'mb1'");
  // An account that is not active may sign in again with the same address; already_signed_in
  // applies to active ones. This time the password is to be asked for on each new session.
  auto view = sign_in(engine(), "ann@x.test", "pw-ann", true);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->state, "active");
  EXPECT_EQ(view->locked_since, std::nullopt);
  EXPECT_TRUE(view->ask_password);
  // Packs two columns into one number: position 7 and added_at 9 give 7 * 100 + 9 = 709 when both
  // were kept.
  EXPECT_EQ(count("SELECT position * 100 + added_at FROM accounts"), 709);
  EXPECT_FALSE(secret("mb1", "refresh"));  // ask-password keeps no credential
}

// The combined route is tried first, and a 404 from it leads to the workspace login. A 401 there
// moves on to the mailbox login, but a 500 is reported as it is.
TEST_F(AuthTest, SignInAnyFallsBackOnlyAfterA404) {
  // 404, then the workspace login refuses: the mailbox login signs in.
  fake_.on("POST", "/v1/auth/sign-in", fake::error(404, "not_found", "No."));
  fake_.on("POST", "/v1/auth/login", fake::error(401, "unauthorized", "No."));
  // The blank fourth argument must not get in the way; the address is again trimmed and lowered,
  // and the sign-in ends as a normal mailbox login.
  auto listed = sign_in_any(engine(), " ANN@x.test", "pw-ann", std::string("  "), false);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "mb1");
  EXPECT_EQ(fake_.last().path, "/v1/mailbox-auth/login");

  // 404, then a server error of the workspace login: that error.
  ASSERT_TRUE(remove_account(engine(), "mb1"));
  // The 404 of the combined route is still registered, so only the workspace login's answer
  // changes between the two attempts.
  fake_.on("POST", "/v1/auth/login", fake::error(500, "boom", "The workspace broke."));
  auto failed = sign_in_any(engine(), "ann@x.test", "pw-ann", std::nullopt, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Server);
  EXPECT_EQ(failed.error().message, "The workspace broke.");

  // A 401 of the combined sign-in fails at once.
  fake_.on("POST", "/v1/auth/sign-in", fake::error(401, "invalid_credentials", "Wrong."));
  // The log is emptied so that the count of one below proves that no fallback request followed the
  // 401.
  fake_.clear_log();
  failed = sign_in_any(engine(), "ann@x.test", "pw-ann", std::nullopt, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "invalid_credentials");
  EXPECT_EQ(fake_.request_count(), 1u);
}

// Unlike sign_in, the combined call contacts the service before it finds that the mailbox is
// already active. By then the service has created dev-2, which has to be revoked or it would stay
// listed as a device nobody uses.
TEST_F(AuthTest, SignInAnyOfAnActiveMailboxRevokesTheFreshDevice) {
  ASSERT_TRUE(sign_in_any(engine(), "ann@x.test", "pw-ann", std::nullopt, false));
  auto again = sign_in_any(engine(), "ann@x.test", "pw-ann", std::nullopt, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "already_signed_in");
  // Two sign-ins and the revoke make three. The revoke is waited for because it may still be on
  // its way when the call returns.
  ASSERT_TRUE(fake_.wait_for_requests(3));
  const auto revoke = fake_.last();
  EXPECT_EQ(revoke.method, "DELETE");
  EXPECT_EQ(revoke.path, "/v1/mailbox-auth/devices/dev-2");
  // The log holds a request before the fake has handled it.
  EXPECT_TRUE(test::eventually([&] { return boxes_.device_ids("mb1") == std::vector<std::string>{"dev-1"}; }));

  // A workspace answer goes on to the workspace's mailboxes with its token.
  fake_.on("POST", "/v1/auth/sign-in", fake::json({{"kind", "account"}, {"token", "w"}}));
  // The answer's kind decides the next step: with "account" the token "w" is carried to the
  // operator route as a bearer token. The call then ends with unauthorized, and only that
  // hand-over is checked.
  auto workspace = sign_in_any(engine(), "boss@x.test", "pw", std::nullopt, false);
  EXPECT_EQ(workspace.error().code, "unauthorized");
  EXPECT_EQ(fake_.last().path, "/v1/mailbox-auth/operator");
  EXPECT_EQ(fake_.last().header("authorization"), "Bearer w");
}

TEST_F(AuthTest, TokensAreServedUntilTheMarginThenRenewedOnce) {
  const std::string first = signed_in_token();
  // 2999 s of the 3600 s lifetime pass, which leaves 601 s. That is one second above the margin,
  // so the cached token is still served without a refresh.
  clock_.advance((3600 - 601) * 1000LL);
  EXPECT_EQ(access_token(engine(), "mb1"), first);
  EXPECT_EQ(boxes_.refreshes(), 0);

  clock_.advance(1000);  // 600 s left
  // One slot for each caller, sized up front so that the references the threads hold stay valid
  // and no two threads write the same string.
  std::vector<std::string> got(10);
  {
    // The vector of jthreads joins all callers when this block ends, so the slots can be read
    // afterwards without a lock.
    std::vector<std::jthread> callers;
    for (auto& slot : got) {
      callers.emplace_back([&] { slot = access_token(engine(), "mb1").value_or("failed"); });
    }
  }
  // With exactly 600 s left the token counts as due. Ten callers ask at once but must share one
  // refresh, and all of them get the token it brought.
  EXPECT_EQ(boxes_.refreshes(), 1);
  EXPECT_NE(got[0], first);
  EXPECT_EQ(boxes_.mailbox_of_token(got[0]), "mb1");
  for (const auto& token : got) EXPECT_EQ(token, got[0]);
}

TEST_F(AuthTest, AuthedSendRepeatsWithTheSameKeyAfterOneRenewal) {
  const std::string first = signed_in_token();
  // Atomic because the handler may run on another thread than the test that owns the counter.
  std::atomic<int> calls = 0;
  // The first attempt is refused as expired and later ones succeed, which forces one renewal and
  // one repeat.
  fake_.on("DELETE", "/v1/mailbox-auth/devices/:id", [&](const test::FakeRequest&) {
    return ++calls == 1 ? fake::error(401, "unauthorized", "Expired.") : fake::status(204);
  });
  // Made outside the callback on purpose: the callback runs once per attempt, and a key created
  // inside it would make the repeat look like a new operation to the service.
  const std::string key = api::new_idempotency_key();
  auto done = authed_send(engine(), "mb1", [&](const std::string& token) {
    return api::revoke_device(engine().api(), token, "dev-x", key);
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(boxes_.refreshes(), 1);
  const auto log = fake_.requests();
  ASSERT_GE(log.size(), 3u);
  // The log ends with the refused DELETE, the refresh and the repeated DELETE, so the first
  // attempt is third from the end.
  const auto& before = log[log.size() - 3];
  const auto& after = log.back();
  EXPECT_EQ(before.header("authorization"), "Bearer " + first);
  EXPECT_NE(after.header("authorization"), before.header("authorization"));
  EXPECT_EQ(after.header("idempotency-key"), key);
  EXPECT_EQ(before.header("idempotency-key"), key);

  // A rate-limited answer of the request itself reaches the back-off gate.
  fake_.on("DELETE", "/v1/mailbox-auth/devices/:id", fake::error(429, "rate_limited", "Slow down.").retry_after("5"));
  auto limited = authed_send(engine(), "mb1", [&](const std::string& token) {
    return api::revoke_device(engine().api(), token, "dev-x", key);
  });
  ASSERT_FALSE(limited);
  // The 429 asks for a pause of 5 s, and the shared gate must now make later requests wait too.
  EXPECT_GT(engine().state().rate_limit.wait_ms(), 0);
}

TEST_F(AuthTest, AuthedSendStoppedDuringTheBackOffWaitSendsNothing) {
  signed_in_token();
  // Closes the gate for an hour directly, without needing a request that is answered with 429.
  ApiError limited;
  limited.kind = ErrorKind::RateLimited;
  limited.retry_after_ms = 3'600'000;
  engine().state().rate_limit.note(limited);
  fake_.clear_log();

  std::stop_source stop;
  // Read before the call starts, so that waiting for one more can be satisfied only by a new wait
  // on the clock.
  const std::size_t waits = clock_.waits();
  // Runs on its own thread because the call blocks in the back-off wait until it is stopped.
  auto call = std::async(std::launch::async, [&] {
    return authed_send(
        engine(), "mb1", [&](const std::string& token) { return api::devices(engine().api(), token); },
        stop.get_token());
  });
  ASSERT_TRUE(clock_.wait_for_waits(waits + 1));
  // 60 s of 3600 s leaves 59 minutes, so the wait cannot end by itself and only the stop request
  // lets the call return.
  clock_.advance(60'000);  // part of the hour
  stop.request_stop();
  auto done = call.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "cancelled");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AuthTest, AuthedSendRenewsOnceWithTheFailedTokenAsStale) {
  const std::string first = signed_in_token();
  // Ends the sessions on the service while the engine still holds its old tokens, so the next
  // request is refused and so is the renewal it triggers.
  boxes_.revoke_sessions("ann@x.test");
  boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw-ann"});
  // The refresh token is gone too, so the renewal locks the account.
  auto listed =
      authed_send(engine(), "mb1", [&](const std::string& token) { return api::devices(engine().api(), token); });
  ASSERT_FALSE(listed);
  // The caller sees the outcome of the renewal, not the 401 of its own request.
  EXPECT_EQ(listed.error().code, "account_locked");
  EXPECT_EQ(listed.error().message, "ann@x.test was signed out on this device. Sign in again to see this mail.");
  // Locking keeps the account's row and notes the time, while both tokens are deleted.
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE state = 'locked' AND locked_since IS NOT NULL"), 1);
  EXPECT_FALSE(secret("mb1", "token"));
  EXPECT_FALSE(secret("mb1", "refresh"));
  EXPECT_EQ(engine().state().rate_limit.wait_ms(), 0);  // a renewal failure is not the request's

  // Locked: no request at all.
  const auto sent = fake_.request_count();
  EXPECT_EQ(access_token(engine(), "mb1").error().code, "account_locked");
  EXPECT_EQ(fake_.request_count(), sent);
  auto views = accounts(engine()).value();
  // The list shows the same sentence as the error did, so the reason is still known after the
  // failed call.
  EXPECT_EQ(views[0].lock_message, "ann@x.test was signed out on this device. Sign in again to see this mail.");
}

TEST_F(AuthTest, PasswordRenewalAndItsEnds) {
  // Without a refresh token from the service the password itself is kept, and a renewal is then a
  // second login.
  boxes_.set_issue_refresh(false);
  signed_in_token();
  EXPECT_EQ(secret("mb1", "password"), "pw-ann");
  // Passes the whole lifetime of one hour, so the cached token cannot be served any more.
  clock_.advance(3600'000);
  ASSERT_TRUE(access_token(engine(), "mb1"));
  // The sign-in and the renewal each count as one login.
  EXPECT_EQ(boxes_.logins(), 2);

  // The password was changed on the service: locked, password gone.
  boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "new"});
  clock_.advance(3600'000);
  auto locked = access_token(engine(), "mb1");
  // The text depends on which credential was refused: a password here, a refresh token in the test
  // above.
  EXPECT_EQ(locked.error().message, "The password for ann@x.test was changed. Sign in again to see this mail.");
  EXPECT_FALSE(secret("mb1", "password"));

  // Ask-password: nothing kept, so the session simply ends.
  ASSERT_TRUE(sign_in(engine(), "ann@x.test", "new", true));
  clock_.advance(3600'000);
  // With no credential stored there is nothing to try, so the account ends as sessionExpired and
  // not as locked.
  auto ended = access_token(engine(), "mb1");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "session_expired");
  EXPECT_EQ(ended.error().message, "Your session ended — enter your password to continue.");
  EXPECT_EQ(accounts(engine()).value()[0].state, "sessionExpired");
}

TEST(AuthRules, LifetimeOfExpiresIn) {
  // A bare number is in seconds, and s, m, h and d scale it: 15m is 15 * 60 = 900. Empty,
  // non-numeric and overflowing texts fall back to 43200 s, which is 12 h. An unknown suffix as in
  // "5mm" is ignored, leaving 5 s.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"3600", 3600}, {"15m", 900},   {"12h", 43200}, {"7d", 604800}, {"90s", 90},
      {"", 43200},    {" 2h ", 7200}, {"5mm", 5},     {"x", 43200},   {"99999999999999999999", 43200},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(lifetime_seconds(text), seconds) << text;
}

TEST(AuthRules, StoredExpiry) {
  // The whole text must be one decimal number with at most one sign. Anything else gives 0,
  // including a leading space or a trailing letter. The two 64-bit limits are still read exactly,
  // and one past the upper limit gives 0 instead of being clamped.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"1700000000", 1700000000},
      {"+12", 12},
      {"-12", -12},
      {"", 0},
      {"+", 0},
      {"+-1", 0},
      {"--1", 0},
      {"1x", 0},
      {" 1", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_stored_expiry(text), seconds) << text;
}

TEST(AuthRules, NamesAndAddresses) {
  // An empty name still needs a usable path part, so it becomes one underscore.
  EXPECT_EQ(safe_file_name(""), "_");
  // Letters, digits and the dash stay. The two-byte character after c becomes a single underscore,
  // so replacement goes by character and not by byte.
  EXPECT_EQ(safe_file_name("a.b+c\xC3\xA9-9"), "a_b_c_-9");
  // Longer names are cut, here from 100 characters to 80.
  EXPECT_EQ(safe_file_name(std::string(100, 'x')).size(), 80u);
  // Outer spaces and case do not matter. A domain that merely contains "agents" further in does
  // not count, and neither does a name without a domain.
  EXPECT_TRUE(is_agent_address("  Agent-7@Agents.example "));
  EXPECT_FALSE(is_agent_address("ann@agent-agents.example"));
  EXPECT_FALSE(is_agent_address("agent-7"));
  // Trimming covers Unicode spaces such as the leading U+2003, but only ASCII letters are lowered:
  // the Ä stays while NN becomes nn.
  EXPECT_EQ(normalize_address("\xE2\x80\x83 ÄNN@X.Test\t"), "Änn@x.test");
}

TEST(AuthRules, TokenClaims) {
  // The header and signature are mere placeholders; the claims are read from the middle part
  // without checking either.
  auto token = [](std::string_view payload) { return "h." + std::string(payload) + ".s"; };
  // {"exp":1700000000,"email":"a@b.c"} in URL-safe base64, without padding.
  const std::string payload = "eyJleHAiOjE3MDAwMDAwMDAsImVtYWlsIjoiYUBiLmMifQ";
  EXPECT_EQ(jwt_claim(token(payload), "email"), json("a@b.c"));
  EXPECT_EQ(workspace::token_exp_claim(token(payload)), 1700000000);
  // The signature part may be missing: after one dot the payload runs to the end of the text.
  EXPECT_EQ(workspace::token_exp_claim("h." + payload), 1700000000);  // one dot
  // Padding is optional, so both the padded and the unpadded form are accepted.
  EXPECT_EQ(workspace::token_exp_claim(token(payload + "==")), 1700000000);
  EXPECT_FALSE(jwt_claim(payload, "exp"));  // no dot
  // {"exp":"9"} ; {"exp":1.5} ; {"exp":-5} ; [1] ; "?>" needs "+"/"/" in standard base64
  EXPECT_FALSE(workspace::token_exp_claim(token("eyJleHAiOiI5In0")));
  EXPECT_FALSE(workspace::token_exp_claim(token("eyJleHAiOjEuNX0")));
  // The claim has to be a JSON integer; its range is not judged. A negative value is therefore
  // returned, while a string or a fraction gives nothing.
  EXPECT_EQ(workspace::token_exp_claim(token("eyJleHAiOi01fQ")), -5);
  EXPECT_FALSE(jwt_claim(token("WzFd"), "exp"));
  EXPECT_FALSE(jwt_claim(token("eyJ+IjoxfQ"), "exp"));
  EXPECT_FALSE(jwt_claim(token("eyJ"), "exp"));  // a lone character in the last group... or not JSON
}

// Fills one row of every table that holds account data, each NOT NULL column without a default
// given a placeholder, so removal is checked against the whole schema.
void seed_rows(store::Db& db, const std::string& account, const std::string& message) {
  // The loop below fills these tables; accounts and messages_fts get their rows by hand at the
  // end. A new table with account data has to be added here and to the lists in the removal test.
  const char* tables[] = {"messages",  "parts",  "bodies",       "allowed_messages", "pending_ops",
                          "outbox",    "drafts", "draft_sync",   "sync_state",       "feed_state",
                          "addresses", "labels", "thread_facts", "secrets"};
  for (const char* table : tables) {
    // Asks SQLite for the columns, so a new required column is filled without a change here. The
    // name notnull is quoted because it is also an SQL keyword.
    auto st = db.query("SELECT name, \"notnull\", dflt_value, pk, type FROM pragma_table_info(?1)", table).value();
    std::vector<std::string> names;
    std::vector<std::string> values;
    while (st.step().value()) {
      const std::string name = st.text(0).value();
      // Primary key columns count as required too, since SQLite does not report them as NOT NULL
      // unless they are declared so.
      const bool required = st.integer(1).value() != 0 || st.integer(3).value() != 0;
      const bool integer = st.text(4).value() == "INTEGER";
      if (integer && st.integer(3).value() != 0) continue;  // the rowid
      // Account and message columns are filled even when they may be null, because the rows must
      // belong to the given account and message for the removal checks to mean anything.
      if (name == "account_id") {
        values.push_back("'" + account + "'");
      } else if (name == "message_id" || (std::string_view(table) == "messages" && name == "id")) {
        values.push_back("'" + message + "'");
      } else if (required && st.is_null(2)) {
        // Text placeholders hold the column and the account, such as 'name-acc-1', so the rows of
        // two accounts do not collide in a unique column.
        values.push_back(integer ? "1" : "'" + name + "-" + account + "'");
      } else {
        // Skipping the rest of the round keeps names and values the same length, which the
        // statement built below depends on.
        continue;
      }
      names.push_back(name);
    }
    std::string sql = std::string("INSERT INTO ") + table + " (";
    for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + names[i];
    sql += ") VALUES (";
    for (std::size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + values[i];
    sql += ")";
    // The values are quoted by hand, so ids passed in must not contain a quote. A failure leaves
    // this function at once, and the calling test continues with the remaining rows missing.
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  // The search table has no account column and is tied to the message alone, which is why removal
  // has to find it through the message id.
  ASSERT_TRUE(db.run("INSERT INTO messages_fts (message_id, subject) VALUES (?1, 's')", message));
  ASSERT_TRUE(db.run("INSERT INTO accounts (id, address, added_at) VALUES (?1, ?2, 1)", account, account + "@x.test"));
}

// Creates missing parent folders first, so a test can name a deep path directly.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  test::write_file(file, "x");
}

TEST_F(AuthTest, RemovalDeletesEveryRowAndTheAccountFolders) {
  const fs::path dir = fx_->data_dir();
  {
    auto db = engine().db();
    // Two accounts with one message each: the first is removed and the second shows that nothing
    // beyond it was deleted.
    seed_rows(db, "acc-1", "m1");
    seed_rows(db, "other", "m2");
    ASSERT_TRUE(
        db.run("UPDATE parts SET cached_path = ?1 WHERE message_id = 'm1'", (dir / "parts" / "acc-1" / "p").string()));
  }
  {
    // In a conversation, so the list views' conversation sizes hold both accounts too.
    auto db = engine().db();
    ASSERT_TRUE(db.run("UPDATE messages SET thread_id = 't1'"));
  }
  touch(dir / "parts" / "acc-1" / "p");
  touch(dir / "outgoing" / "acc-1" / "o");
  touch(dir / "files-cache" / "acc-1" / "f");
  touch(dir / "files-cache" / "other" / "f");

  ASSERT_TRUE(remove_account(engine(), "acc-1"));
  // message_counts and thread_counts are not seeded above; the store fills them itself from the
  // messages, and removal has to clear them as well.
  for (const char* table : {"messages", "pending_ops", "outbox", "drafts", "draft_sync", "sync_state", "feed_state",
                            "addresses", "labels", "thread_facts", "secrets", "message_counts", "thread_counts"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE account_id = 'acc-1'"), 0) << table;
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE account_id = 'other'"), 1) << table;
  }
  // These tables are checked by message id, the key that links them to the account.
  for (const char* table : {"messages_fts", "parts", "bodies", "allowed_messages"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE message_id = 'm1'"), 0) << table;
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE message_id = 'm2'"), 1) << table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 1);
  EXPECT_FALSE(fs::exists(dir / "parts" / "acc-1"));
  EXPECT_FALSE(fs::exists(dir / "outgoing" / "acc-1"));
  EXPECT_FALSE(fs::exists(dir / "files-cache" / "acc-1"));
  EXPECT_TRUE(fs::exists(dir / "files-cache" / "other" / "f"));
  // Removing an id that does not exist succeeds, so a repeated removal is harmless.
  EXPECT_TRUE(remove_account(engine(), "never-there"));
}

TEST_F(AuthTest, RemovalStaysInsideTheDataDirectory) {
  const fs::path dir = fx_->data_dir();
  test::TempDir outside;
  touch(outside / "keep");
  {
    auto db = engine().db();
    // The account id itself is a path step upwards: joined as it stands, parts/.. would be the
    // data directory, and removing that folder would delete everything.
    seed_rows(db, "..", "m1");
    // A cached path that leads out of the data directory, directly and through a link.
    ASSERT_TRUE(db.run("UPDATE parts SET cached_path = ?1", (outside / "keep").string()));
  }
  touch(dir / "parts" / "x");
  touch(dir / "outgoing" / "y");
  // This is the folder that the id ".." maps to, since each dot becomes an underscore in a safe
  // file name.
  touch(dir / "files-cache" / "__" / "f");
  // A link inside the data directory whose target lies outside it, for the second half of the
  // test.
  fs::create_directory_symlink(outside.path(), dir / "files-cache" / "link");

  ASSERT_TRUE(remove_account(engine(), ".."));
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  // The mapped folder goes, while the files of parts and outgoing stay because the raw id was not
  // used as a path.
  EXPECT_FALSE(fs::exists(dir / "files-cache" / "__"));
  EXPECT_TRUE(fs::exists(dir / "parts" / "x"));
  EXPECT_TRUE(fs::exists(dir / "outgoing" / "y"));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  {
    auto db = engine().db();
    seed_rows(db, "acc-2", "m3");
    // This path begins inside the data directory but ends outside once the link is followed, so
    // comparing the text of the path would not be enough to protect the file.
    ASSERT_TRUE(db.run("UPDATE parts SET cached_path = ?1", (dir / "files-cache" / "link" / "keep").string()));
  }
  ASSERT_TRUE(remove_account(engine(), "acc-2"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(AuthTest, OpeningRemovesStaleLockedAccounts) {
  const std::int64_t now = clock_.wall_ms();
  {
    auto db = engine().db();
    auto add = [&](std::string id, std::string address, std::string state, std::optional<std::int64_t> since) {
      ASSERT_TRUE(db.run("INSERT INTO accounts (id, address, state, locked_since, added_at) VALUES (?1, ?2, ?3, ?4, 1)",
                         id, address, state, since));
    };
    // The age limit for locked accounts lies between 6 and 8 days. A locked agent address goes
    // whatever its age, here after one second, while an active one stays.
    add("old", "old@x.test", "locked", now - 8 * DAY_MS);
    add("recent", "recent@x.test", "locked", now - 6 * DAY_MS);
    add("agent", "agent-1@agents.x.test", "locked", now - 1000);
    add("agent-active", "agent-2@agents.x.test", "active", std::nullopt);
  }
  // The cleanup is part of opening, so the rows above are judged when the engine opens again on
  // the same store.
  auto reopened = fx_->reopen();
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto views = accounts(**reopened).value();
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("recent", "agent-active"));
}

TEST_F(AuthTest, AccountSettingsAndTheirArms) {
  ASSERT_TRUE(sign_in(engine(), "ann@x.test", "pw-ann", false));
  {
    auto db = engine().db();
    // The sign-in stored a refresh token but no password, so one is written by hand to show that
    // setAskPassword drops both.
    ASSERT_TRUE(write_secret(db, "mb1", "password", "kept"));
    ASSERT_TRUE(
        db.exec("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, created_at) "
                "VALUES ('o1', 'mb1', 'd', '{\"subject\":\"Hi\"}', 'k1', 'queued', 0, 1), "
                "('o2', 'mb1', 'd', '{\"subject\":\"Gone\"}', 'k2', 'sent', 0, 1), "
                "('o3', 'mb1', 'd', '{}', 'k3', 'refused', 0, 1)"));
    ASSERT_TRUE(db.exec("INSERT INTO addresses (account_id, address, alias_id) VALUES ('mb1', 'b@x.test', 'al1')"));
  }
  // Three messages are in the outbox, but only the queued one is still unsent; those marked sent
  // and refused are left out.
  EXPECT_EQ(rpc::call(engine(), "unsentFor", {{"accountId", "mb1"}}), json::array({"Hi"}));
  // A call without a result answers with JSON null, which is what an empty json() compares equal
  // to.
  EXPECT_EQ(rpc::call(engine(), "setNotify", {{"accountId", "mb1"}, {"on", false}}), json());
  EXPECT_EQ(rpc::call(engine(), "setAskPassword", {{"accountId", "mb1"}, {"ask", true}}), json());
  EXPECT_FALSE(secret("mb1", "password"));
  EXPECT_FALSE(secret("mb1", "refresh"));
  auto view = rpc::call(engine(), "accounts", json::object()).value()[0];
  EXPECT_EQ(view["notify"], false);
  EXPECT_EQ(view["askPassword"], true);
  EXPECT_EQ(view["aliases"], json::parse(R"([{"address":"b@x.test","id":"al1"}])"));

  // signIn needs its password argument to be present, whereas signInAny treats missing arguments
  // as empty and answers with its own message.
  EXPECT_EQ(rpc::call(engine(), "signIn", {{"address", "a@b.c"}}).error().code, "bad_argument");
  EXPECT_EQ(rpc::call(engine(), "signInAny", json::object()).error().message,
            "Enter your email address — you@example.com.");
  EXPECT_EQ(account_for_files(engine(), "nope").error().code, "account_not_found");
  EXPECT_TRUE(account_for_files(engine(), "mb1"));
}

TEST_F(AuthTest, ListShowsUnreadInboxMailAndLockTexts) {
  const std::int64_t now = clock_.wall_ms();
  {
    auto db = engine().db();
    ASSERT_TRUE(
        db.exec("INSERT INTO accounts (id, address, added_at, position) VALUES ('b', 'b@x.test', 1, 1), "
                "('a', 'a@x.test', 2, 0), ('c', 'c@x.test', 0, 2)"));
    // Adds a message to account a; the cases differ in folder, unread flag and snooze time.
    auto add = [&](std::string id, std::string folder, int unread, std::optional<std::int64_t> snoozed) {
      ASSERT_TRUE(
          db.run("INSERT INTO messages (id, account_id, folder, unread, received_at, snoozed_until) "
                 "VALUES (?1, 'a', ?2, ?3, 1, ?4)",
                 id, folder, unread, snoozed));
    };
    add("m1", "inbox", 1, std::nullopt);
    add("m2", "inbox", 1, now - 1);      // snooze over
    add("m3", "inbox", 1, now + 60000);  // still snoozed
    add("m6", "inbox", 1, now + 5000);   // its snooze ends at the very moment of the listing
    add("m4", "inbox", 0, std::nullopt);
    add("m5", "archive", 1, std::nullopt);
    // These rows make c a mailbox reached through a workspace account, which changes its lock text
    // and fills the via fields of its view.
    ASSERT_TRUE(write_secret(db, "c", "operator_email", "boss@x.test"));
    ASSERT_TRUE(write_secret(db, "c", "operator_via", "google"));
    ASSERT_TRUE(write_secret(db, "c", "device_id", "d"));
  }
  set_account_state(engine(), "b", TargetState::Locked);
  set_account_state(engine(), "c", TargetState::Locked);
  // The clock stops exactly at the snooze end of m6, and the same five seconds separate the two
  // locks of c.
  clock_.advance(5000);
  set_account_state(engine(), "c", TargetState::Locked);  // the first lock time stays

  auto views = accounts(engine()).value();
  ASSERT_EQ(views.size(), 3u);
  // The order follows the position column: by added_at the list would be c, b, a.
  EXPECT_EQ(views[0].id, "a");
  // m1, m2 and m6 count. A snooze whose end equals the current time is over, m3 is still hidden,
  // m4 is read and m5 is not in the inbox.
  EXPECT_EQ(views[0].unread, 3u);
  // Reading one and snoozing another changes the figure at once.
  ASSERT_TRUE(engine().db().exec("UPDATE messages SET unread = 0 WHERE id = 'm1'"));
  ASSERT_TRUE(engine().db().run("UPDATE messages SET snoozed_until = ?1 WHERE id = 'm2'", now + 90000));
  // m1 is now read and m2 is snoozed until after the current time, which leaves m6.
  EXPECT_EQ(accounts(engine()).value()[0].unread, 1u);
  EXPECT_EQ(views[1].lock_message, "The password for b@x.test was changed. Sign in again to see this mail.");
  EXPECT_EQ(views[2].lock_message, "c@x.test is no longer part of your Kestrelwing account, or you lost access to it.");
  EXPECT_EQ(views[2].locked_since, now);
  EXPECT_EQ(views[2].via_account, "boss@x.test");
  EXPECT_TRUE(views[2].via_google);
  EXPECT_FALSE(views[2].via_apple);

  // Leaving the locked state clears the lock time, so a later lock starts a new period.
  set_account_state(engine(), "c", TargetState::SessionExpired);
  EXPECT_EQ(accounts(engine()).value()[2].locked_since, std::nullopt);

  // An agent inbox is removed instead of locked.
  {
    auto db = engine().db();
    ASSERT_TRUE(db.exec("INSERT INTO accounts (id, address, added_at) VALUES ('ag', ' Agent-1@Agents.x.test', 3)"));
  }
  // The stored address has a space and capitals and must still be recognised as an agent inbox.
  set_account_state(engine(), "ag", TargetState::Locked);
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = 'ag'"), 0);
}

TEST_F(AuthTest, AfterSignInStepsRunInOrder) {
  // Static, so the steps can reach them without captures and they still exist if a step runs late.
  static std::vector<std::string> ran;
  static std::mutex mu;
  static std::condition_variable cv;
  // Static values survive a repeated run of the test in one process, so the list is emptied first.
  ran.clear();
  // The steps are shared by the whole process and not tied to an engine; this assignment replaces
  // them all.
  after_sign_in_steps() = {
      [](Engine&, const std::string& id, std::stop_token) {
        std::lock_guard l(mu);
        ran.push_back("addresses " + id);
      },
      [](Engine&, const std::string& id, std::stop_token) {
        std::lock_guard l(mu);
        ran.push_back("sync " + id);
      },
      [](Engine&, const std::string& id, std::stop_token) {
        std::lock_guard l(mu);
        ran.push_back("push " + id);
        // Only the last step signals, since the test waits for all three to have run.
        cv.notify_all();
      },
  };
  ASSERT_TRUE(sign_in(engine(), "ann@x.test", "pw-ann", false));
  std::unique_lock l(mu);
  // The condition is checked under the lock before waiting, so a signal sent earlier is not
  // missed. After a timeout the comparison below fails and shows which steps ran.
  cv.wait_for(l, std::chrono::seconds(5), [] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<std::string>{"addresses mb1", "sync mb1", "push mb1"}));
}

TEST_F(AuthTest, AfterSignInStepsEndWhenTheEngineStops) {
  static std::atomic<bool> waiting{false};
  static std::atomic<bool> stopped{false};
  // Only this one step is set; the others keep their defaults.
  after_sign_in_steps() = {.sync_account = [](Engine&, const std::string&, std::stop_token stop) {
    waiting = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The condition is never true, so this wait can end only through the stop token.
    cv.wait(l, stop, [] { return false; });
    stopped = stop.stop_requested();
  }};
  ASSERT_TRUE(sign_in(engine(), "ann@x.test", "pw-ann", false));
  // Without this wait the engine could be destroyed before the step had begun, and the test would
  // prove nothing.
  ASSERT_TRUE(test::eventually([] { return waiting.load(); }));
  fx_.reset();  // joins the task, which only its stop token can end
  EXPECT_TRUE(stopped);
}

TEST_F(AuthTest, DevicesMarkThisDeviceAndKeepTheServiceOrder) {
  signed_in_token();  // this device is dev-1
  // The service's own marks are misleading on purpose: dev-0 is called current and dev-1, this
  // device, is not. The entries also mix a time offset, fractional seconds, a null platform and
  // missing fields.
  fake_.on("GET", "/v1/mailbox-auth/devices",
           fake::json({{"data", json::array({
                                    {{"id", "dev-0"},
                                     {"name", "Phone"},
                                     {"platform", "ios"},
                                     {"createdAt", "2026-03-01T12:00:00+02:00"},
                                     {"lastUsedAt", "2026-03-01T10:00:00.9999Z"},
                                     {"current", true}},
                                    {{"id", "dev-1"},
                                     {"name", "Linux computer"},
                                     {"platform", nullptr},
                                     {"createdAt", "2026-03-01T10:00:00Z"},
                                     {"lastUsedAt", "2026-03-01T10:00:00Z"},
                                     {"current", false}},
                                    {{"id", "dev-2"},
                                     {"name", "Tablet"},
                                     {"createdAt", "2026-03-01T10:00:00Z"},
                                     {"lastUsedAt", "2026-03-01T10:00:00Z"}},
                                })}}));
  auto listed = rpc::call(engine(), "devices", {{"accountId", "mb1"}});
  ASSERT_TRUE(listed) << listed.error().message;
  // The reference time in milliseconds. 12:00 at +02:00 is the same moment, and the fraction .9999
  // is cut to 999 ms, not rounded up.
  const std::int64_t ten = 1'772'359'200'000;  // 2026-03-01T10:00:00Z
  // A device is current if the service says so or if its id is the stored one, hence both dev-0
  // and dev-1. A missing platform reads as null and a missing mark as false.
  const json want = json::array({
      {{"id", "dev-0"},
       {"name", "Phone"},
       {"platform", "ios"},
       {"createdAt", ten},
       {"lastUsedAt", ten + 999},
       {"current", true}},
      {{"id", "dev-1"},
       {"name", "Linux computer"},
       {"platform", nullptr},
       {"createdAt", ten},
       {"lastUsedAt", ten},
       {"current", true}},
      {{"id", "dev-2"},
       {"name", "Tablet"},
       {"platform", nullptr},
       {"createdAt", ten},
       {"lastUsedAt", ten},
       {"current", false}},
  });
  EXPECT_EQ(*listed, want);

  // An empty list is a valid answer and not an error.
  fake_.on("GET", "/v1/mailbox-auth/devices", fake::json({{"data", json::array()}}));
  EXPECT_EQ(rpc::call(engine(), "devices", {{"accountId", "mb1"}}), json::array());
}

TEST_F(AuthTest, DeviceListFailures) {
  signed_in_token();
  // Lacks lastUsedAt, which makes the whole answer unreadable.
  const json row = {{"id", "d"}, {"name", "n"}, {"createdAt", "2026-03-01T10:00:00Z"}};
  struct Case {
    test::FakeAnswer answer;
    std::string code;
  } cases[] = {
      {fake::error(404, "not_found", "Nope."), "devices_unavailable"},
      {fake::status(404, "Not Found", "text/plain"), "devices_unavailable"},
      {fake::json({{"data", json::array({row})}}), "decode"},  // no lastUsedAt: no partial list
      {fake::error(500, "internal", "Broken."), "internal"},
  };
  for (const auto& c : cases) {
    fake_.on("GET", "/v1/mailbox-auth/devices", c.answer);
    auto r = devices(engine(), "mb1");
    ASSERT_FALSE(r) << c.code;
    // Here "decode" only marks the case: the message has to name the missing field, and the error
    // code is not compared.
    if (c.code == "decode") {
      EXPECT_NE(r.error().message.find("lastUsedAt"), std::string::npos) << r.error().message;
      continue;
    }
    EXPECT_EQ(r.error().code, c.code);
    // A 404 means the service has no such route, whether its body is JSON or plain text, so it
    // gets a text of its own. The 500 keeps the service's code.
    if (c.code == "devices_unavailable") {
      EXPECT_EQ(r.error().kind, ErrorKind::Refused);
      EXPECT_EQ(r.error().message, "This server does not list devices yet.");
    }
  }
}

TEST_F(AuthTest, RevokeDeviceRefusesThisDeviceAndEndsOthers) {
  signed_in_token();
  // Logs in on the service directly, past the engine, so dev-2 exists there while the stored
  // device id stays dev-1.
  ASSERT_TRUE(api::login(engine().api(), "ann@x.test", "pw-ann", {"Phone", "ios"}));  // dev-2
  const auto before = fake_.request_count();
  auto own = rpc::call(engine(), "revokeDevice", {{"accountId", "mb1"}, {"deviceId", "dev-1"}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().code, "current_device");
  EXPECT_EQ(own.error().message, "This is the device you're using — use Sign out to sign it out.");
  // The stored device id is enough to refuse this, so no request is sent.
  EXPECT_EQ(fake_.request_count(), before);

  EXPECT_EQ(rpc::call(engine(), "revokeDevice", {{"accountId", "mb1"}, {"deviceId", "dev-2"}}), json());
  // The log holds a request before the fake has handled it.
  EXPECT_TRUE(test::eventually([&] { return boxes_.device_ids("mb1") == std::vector<std::string>{"dev-1"}; }));
  // No not-found mapping for a revocation.
  EXPECT_EQ(revoke_device(engine(), "mb1", "dev-9").error().code, "not_found");
}

TEST_F(AuthTest, RevokeRefusedTwiceSendsTwiceWithOneKey) {
  const std::string first = signed_in_token();
  // Refuses each attempt, including the one made with the renewed token, to show that there is no
  // third.
  fake_.on("DELETE", "/v1/mailbox-auth/devices/:id", fake::error(401, "unauthorized", "Expired."));
  auto r = revoke_device(engine(), "mb1", "dev-7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
  // Filtering by method and path leaves out the refresh that lies between the two attempts.
  const auto deletes = sent("DELETE", "/v1/mailbox-auth/devices/dev-7");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + first);
  EXPECT_NE(deletes[1].header("authorization"), deletes[0].header("authorization"));
  // Checked first, because two missing keys would also compare equal on the next line.
  ASSERT_TRUE(deletes[0].header("idempotency-key"));
  EXPECT_EQ(deletes[1].header("idempotency-key"), deletes[0].header("idempotency-key"));
  EXPECT_EQ(boxes_.refreshes(), 1);
}

TEST_F(AuthTest, SignOutRevokesThisDeviceWithdrawsPushAndRemoves) {
  signed_in_token();
  {
    auto db = engine().db();
    // Records that a push registration was sent to the service, which gives the sign-out something
    // to withdraw.
    ASSERT_TRUE(write_secret(db, "mb1", "push_sent", R"({"platform":"fcm","token":"t"})"));
  }
  auto events = engine().subscribe();
  EXPECT_EQ(rpc::call(engine(), "signOut", {{"accountId", "mb1"}}), json());
  // Two separate requests: one withdraws the push registration, the other ends this device's
  // session. Both need the token, so they have to happen before the local rows go.
  EXPECT_EQ(sent("DELETE", "/v1/mailbox/devices").size(), 1u);
  EXPECT_EQ(sent("DELETE", "/v1/mailbox-auth/devices/dev-1").size(), 1u);
  EXPECT_TRUE(boxes_.device_ids("mb1").empty());
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM secrets"), 0);
  EXPECT_TRUE(next_is_accounts_changed(events));

  // A renewal that finishes after the sign-out stores nothing.
  api::LoginResponse late;
  late.token = "late-token";
  late.expires_in = "3600";
  late.mailbox = {"mb1", "ann@x.test", std::nullopt, std::nullopt};
  // Storing checks that the account still exists. Otherwise a late renewal would leave secrets
  // behind for an account that is gone.
  EXPECT_EQ(store_session_secrets(engine(), "mb1", late, std::nullopt, false).error().code, "account_not_found");
  EXPECT_EQ(count("SELECT count(*) FROM secrets"), 0);
  EXPECT_FALSE(cached_session(engine(), "mb1").has_value());
}

TEST_F(AuthTest, SignOutWithoutAnActiveSessionCallsNobody) {
  signed_in_token();
  // Locking takes the session away, so there is no token to revoke the device with and the
  // sign-out is purely local.
  set_account_state(engine(), "mb1", TargetState::Locked);
  fake_.clear_log();
  ASSERT_TRUE(sign_out(engine(), "mb1"));
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);

  // An unknown id: nothing to delete, both events all the same.
  auto events = engine().subscribe();
  ASSERT_TRUE(sign_out(engine(), "nobody"));
  // This takes the first event off the queue, so the next read gets the second one.
  EXPECT_TRUE(next_is_accounts_changed(events));
  auto second = events.try_recv();
  ASSERT_TRUE(second && std::holds_alternative<EngineEvent>(*second));
  EXPECT_EQ(std::get<EngineEvent>(*second), EngineEvent(events::MessagesChanged{}));
  // The log was cleared before the first of the two sign-outs, so zero covers both.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AuthTest, SignOutAgainstAStalledServiceEndsAfterEightSeconds) {
  signed_in_token();
  // The answer is held back for 600,000 ms, far longer than the sign-out is willing to wait.
  fake_.on("DELETE", "/v1/mailbox-auth/devices/:id", fake::status(204).slow(600'000));
  std::atomic<bool> returned = false;
  Result<void> outcome;
  // The sign-out blocks, so it runs on its own thread while the test moves the clock.
  std::jthread caller([&] {
    outcome = sign_out(engine(), "mb1");
    returned = true;
  });
  ASSERT_TRUE(fake_.wait_for_requests(2));  // the sign-in and the stalled revoke
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // One millisecond short of the limit. The clock may be moved only after the sign-out sleeps on
  // it, which the line above makes sure of.
  clock_.advance(SIGN_OUT_PHASE_MS - 1);
  // A short pause in real time, so that a sign-out that gives up too early has a chance to return
  // and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  clock_.advance(1);
  // The join must come before reading outcome, which is a plain variable written by the other
  // thread.
  caller.join();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
}

TEST_F(AuthTest, UnlockSignsInAgainAndWakesSync) {
  signed_in_token();
  set_account_state(engine(), "mb1", TargetState::Locked);
  const auto locked_since = accounts(engine()).value()[0].locked_since;
  ASSERT_TRUE(locked_since);
  (void)sync::state(engine()).wake.try_take();

  // The wake signal was emptied just above, so a pending one below can come only from an unlock. A
  // wrong password must not raise it, nor change the time of the lock.
  auto wrong = unlock(engine(), "mb1", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "invalid_credentials");
  EXPECT_EQ(accounts(engine()).value()[0].locked_since, locked_since);
  EXPECT_FALSE(sync::state(engine()).wake.pending());

  auto view = rpc::call(engine(), "unlock", {{"accountId", "mb1"}, {"password", "pw-ann"}});
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["state"], "active");
  EXPECT_EQ((*view)["lockedSince"], nullptr);
  EXPECT_TRUE(sync::state(engine()).wake.pending());
  // Unlocking is a new login, so the service hands out a new device id and the old dev-1 has to be
  // revoked there.
  EXPECT_EQ(secret("mb1", "device_id"), "dev-2");
  EXPECT_TRUE(secret("mb1", "refresh"));
  EXPECT_EQ(redact_text("pw-ann"), "<password>");
  // The session of the previous device id ends on the service.
  ASSERT_TRUE(fake_.wait_for_requests(4));  // sign-in, two logins, the revoke
  EXPECT_TRUE(test::eventually([&] { return boxes_.device_ids("mb1") == std::vector<std::string>{"dev-2"}; }));
  const std::string token = access_token(engine(), "mb1").value();
  EXPECT_EQ(boxes_.mailbox_of_token(token), "mb1");
}

// Secrets stored by an earlier run are masked from the engine's open on, before anything reads
// them: a service error that quotes the refresh token reaches neither the log nor the envelope,
// and the workspace and push secrets are masked by their kinds; the token's expiry is no secret.
TEST_F(AuthTest, EveryStoredSecretIsMaskedFromTheOpenOn) {
  signed_in_token();
  // Random for each run, so the values cannot have been registered for masking before the
  // reopening.
  const std::string tag = rt::random_hex(8).value();
  const std::string refresh = "refresh-" + tag;
  const std::string operator_token = "op-token-" + tag;
  const std::string operator_password = "op-pass-" + tag;
  const std::string push_token = "push-" + tag;
  // A number far in the future, so the session does not count as expired. Six hex digits add at
  // most 16,777,215 to it, which also makes it different from run to run.
  const std::string expiry = std::to_string(4'000'000'000 + std::stoull(tag.substr(0, 6), nullptr, 16));
  // Written behind the engine's back, as a store of an earlier run holds them.
  run(fmt::format("UPDATE secrets SET value = '{}' WHERE account_id = 'mb1' AND kind = 'refresh'", refresh));
  run(fmt::format("UPDATE secrets SET value = '{}' WHERE account_id = 'mb1' AND kind = 'token_exp'", expiry));
  // The push token is stored under an empty account id and inside a JSON object, so masking must
  // find the token within that value. The doubled braces are literal ones for the formatter.
  run(
      fmt::format("INSERT INTO secrets (account_id, kind, value) VALUES ('mb1', 'operator_token', '{}'), "
                  "('mb1', 'operator_password', '{}'), ('', 'push_token', '{{\"platform\":\"fcm\",\"token\":\"{}\"}}')",
                  operator_token, operator_password, push_token));
  // The stored values are read at the open, so the masks checked below must come from this step.
  ASSERT_TRUE(fx_->reopen());
  EXPECT_EQ(redact_text(refresh), "<token>");
  EXPECT_EQ(redact_text(operator_token), "<token>");
  EXPECT_EQ(redact_text(operator_password), "<password>");
  EXPECT_EQ(redact_text(push_token), "<token>");
  EXPECT_EQ(redact_text(expiry), expiry);

  // Started before the failing request so that its log lines are captured.
  test::CapturedLog log;
  fake_.on("GET", "/v1/mailbox/messages",
           fake::error(400, "bad_request", fmt::format("refresh token {} is not valid here", refresh)));
  // This is the mail refresh of a folder, not a token renewal; its 400 answer quotes the stored
  // refresh token.
  auto refused = rpc::call(engine(), "refresh", {{"folder", "inbox"}});
  ASSERT_FALSE(refused);
  // The rest of the message must survive, which shows that the service's text got through and only
  // the secret was replaced.
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("is not valid here"));
  EXPECT_EQ(error::envelope(refused.error()).dump().find(refresh), std::string::npos);
  // Makes sure the error was logged at all, as the loop below would also pass on an empty log.
  EXPECT_TRUE(log.contains("is not valid here"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(refresh), std::string::npos) << line;
}

TEST_F(AuthTest, UnlockWhoseSecretsCannotBeWrittenStaysLocked) {
  signed_in_token();
  set_account_state(engine(), "mb1", TargetState::Locked);
  const auto before = accounts(engine()).value()[0];
  // The login itself succeeds on the service; it is the local write afterwards that fails.
  run("CREATE TEMP TRIGGER no_secrets BEFORE INSERT ON secrets BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto r = unlock(engine(), "mb1", "pw-ann");
  ASSERT_FALSE(r);
  const auto after = accounts(engine()).value()[0];
  EXPECT_EQ(after.state, "locked");
  EXPECT_EQ(after.locked_since, before.locked_since);
  // The new login's device id must not be stored on its own: either all of the unlock is written
  // or none of it, so dev-1 stays.
  EXPECT_EQ(secret("mb1", "device_id"), "dev-1");
  EXPECT_FALSE(secret("mb1", "token"));
  EXPECT_FALSE(sync::state(engine()).wake.pending());
  // The engine must also act on the lock in the store and not on the token that the service has
  // just issued.
  EXPECT_EQ(access_token(engine(), "mb1").error().code, "account_locked");
}

}  // namespace
}  // namespace kw::auth
