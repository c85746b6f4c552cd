/*
 * Checks how one workspace sign-in creates, renews, locks and ends a group of mailbox accounts,
 * using a fake service. The fixture fills the fake with mailboxes and operators, installs an
 * after-sign-in step that notes account ids in globals, and then opens the engine. Tests sign in
 * through the workspace functions, the general account functions or the rpc method, and read back
 * stored secrets, account states and cached sessions. The renewal tests first sign in with a
 * chosen expiry and empty the session cache, so the next renewal must fall back on the stored
 * workspace token or password.
 */
#include "workspace/workspace.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/auth_internal.hpp"
#include "kw_base/redact.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "workspace/workspace_internal.hpp"

namespace kw::workspace {
namespace {

namespace fake = test::fake;
using nlohmann::json;

// Ids the after-sign-in task ran for (its first step), in the order they ran.
std::mutex g_mu;
std::condition_variable g_cv;
// The step installed in SetUp captures nothing and reaches this list as a global, guarded by g_mu.
// The list grows through a whole test and is emptied only in SetUp.
std::vector<std::string> g_started;

class WorkspaceTest : public test::SignedInTest {
 protected:
  // This start time is in milliseconds; the expiry values below are the same instant in seconds,
  // 1'800'000'000.
  WorkspaceTest() : SignedInTest(1'800'000'000'000) {}
  void SetUp() override {
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw-ann", .display_name = "Ann", .color = ""});
    boxes_.add({.id = "mb2", .address = "bob@x.test", .password = "pw-bob", .display_name = "", .color = "#00ff00"});
    boxes_.add_operator(
        {.email = "op@x.test", .password = "pw-op", .code = "", .addresses = {"ann@x.test", "bob@x.test"}});
    boxes_.add_operator({.email = "two@x.test", .password = "pw-two", .code = "123456", .addresses = {"ann@x.test"}});
    {
      std::lock_guard l(g_mu);
      g_started.clear();
    }
    // The assignment replaces whatever steps the list held, and it comes before the engine opens,
    // so no sign-in can run without the recording step.
    auth::after_sign_in_steps() = {[](Engine&, const std::string& id, std::stop_token) {
      std::lock_guard l(g_mu);
      g_started.push_back(id);
      g_cv.notify_all();
    }};
    open_engine();
  }
  // An empty optional means that no such secret is stored, while a failed read ends in value() and
  // fails the test.
  std::optional<std::string> secret(std::string_view id, std::string_view kind) {
    auto db = engine().db();
    return auth::read_secret(db, id, kind).value();
  }
  std::vector<std::string> ids(const Result<std::vector<auth::AccountView>>& views) {
    std::vector<std::string> out;
    // Reads the list without a check, so callers must first assert that the result holds one. The
    // order is kept, which lets tests compare the order of the returned accounts too.
    for (const auto& v : *views) out.push_back(v.id);
    return out;
  }
  std::vector<std::string> started(std::size_t n) {
    std::unique_lock l(g_mu);
    // Waits in real time, because the tasks may run after the sign-in has returned. After 5 s it
    // gives back whatever is there, so a missing task shows up as a failed comparison and not as a
    // hang.
    g_cv.wait_for(l, std::chrono::seconds(5), [&] { return g_started.size() >= n; });
    auto out = g_started;
    // The order in which tasks for different accounts run is not part of what is tested, so the
    // ids are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WorkspaceTest, PasswordSignsInEveryGrantedMailboxWithTheWorkspaceValues) {
  // The email is trimmed and lower-cased, and a code of blanks counts as no code. Taken as a real
  // code, it would look for a held challenge and fail.
  auto views = sign_in_workspace(engine(), " OP@x.test ", "pw-op", std::string("  "), false);
  ASSERT_TRUE(views) << views.error().message;
  EXPECT_EQ(ids(views), (std::vector<std::string>{"mb1", "mb2"}));
  EXPECT_EQ((*views)[1].color, "#00ff00");
  // Each mailbox gets its own copy of the workspace's values. Five days are 5 * 86'400 = 432'000
  // s, so the stored expiry reads 1800432000.
  for (const std::string id : {"mb1", "mb2"}) {
    EXPECT_EQ(secret(id, "operator_email"), "op@x.test");
    EXPECT_TRUE(secret(id, "operator_token"));
    // The fake's workspace tokens carry no "exp" claim: five days from now.
    EXPECT_EQ(secret(id, "operator_exp"), std::to_string(1'800'000'000 + 432'000));
    EXPECT_EQ(secret(id, "operator_password"), "pw-op");
    // These accounts hold no refresh token or password of their own; they are renewed through the
    // workspace.
    EXPECT_FALSE(secret(id, "refresh"));
    EXPECT_FALSE(secret(id, "password"));
    // Asks the fake whose token this is, which would show sessions cached under the wrong account.
    EXPECT_EQ(boxes_.mailbox_of_token(auth::cached_session(engine(), id).value().token), id);
  }
  EXPECT_EQ(started(2), (std::vector<std::string>{"mb1", "mb2"}));
  EXPECT_EQ(account_by_operator_email(engine(), "op@x.test").value(), (std::vector<std::string>{"mb1", "mb2"}));
  // The lookup matches the stored lower-case form exactly, so callers must normalise the email
  // first.
  EXPECT_TRUE(account_by_operator_email(engine(), "OP@x.test").value().empty());

  // Signing in again with askPassword on drops the kept password; the readable claim is stored.
  boxes_.set_workspace_exp(1'800'100'000);
  ASSERT_TRUE(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, true));
  EXPECT_FALSE(secret("mb1", "operator_password"));
  EXPECT_EQ(secret("mb1", "operator_exp"), "1800100000");
}

TEST_F(WorkspaceTest, SecondFactorTakesTwoCallsAndTheChallengeOnce) {
  auto first = sign_in_workspace(engine(), "two@x.test", "pw-two", std::nullopt, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "mfa_required");
  EXPECT_EQ(first.error().message, "Enter the 6-digit code from your authenticator app.");
  // The first call leaves its challenge in the engine's state, where the second call picks it up.
  ASSERT_TRUE(state(engine()).mfa_challenge.lock()->has_value());

  // The code alone (empty email) continues the held sign-in, with the first call's password.
  auto second = sign_in_workspace(engine(), "", "", std::string(" 123456 "), false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(ids(second), (std::vector<std::string>{"mb1"}));
  EXPECT_EQ(secret("mb1", "operator_password"), "pw-two");
  // Using the challenge consumes it, so the same code can't finish a second sign-in.
  EXPECT_FALSE(state(engine()).mfa_challenge.lock()->has_value());
  EXPECT_EQ(started(1), (std::vector<std::string>{"mb1"}));

  // The challenge, the workspace token and the password never reach a log line.
  const std::string line = "challenge-1 " + *secret("mb1", "operator_token") + " pw-two";
  // The three values stand in the line without key names, so redaction has to know them by value.
  const std::string redacted = redact_text(line);
  EXPECT_EQ(redacted.find("challenge-1"), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find(*secret("mb1", "operator_token")), std::string::npos) << redacted;
  EXPECT_EQ(redacted.find("pw-two"), std::string::npos) << redacted;
}

// A code works only with a held challenge for the same email, and one attempt uses that challenge
// up whether or not it succeeds.
TEST_F(WorkspaceTest, CodesThatCannotContinue) {
  struct Case {
    const char* name;
    bool challenge_first;
    std::string email;
    std::string code;
    std::string error;
  };
  const Case cases[] = {
      {"code for another email", true, "op@x.test", "123456", "mfa_expired"},
      {"code without a challenge", false, "two@x.test", "123456", "mfa_expired"},
      {"empty email without a challenge", false, "", "123456", "validation"},
      {"wrong code", true, "two@x.test", "000000", "invalid_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *state(engine()).mfa_challenge.lock() = std::nullopt;
    // The cases share one engine, so the held challenge was cleared just above; only this call can
    // put one back.
    if (c.challenge_first) {
      ASSERT_FALSE(sign_in_workspace(engine(), "two@x.test", "pw-two", std::nullopt, false));
    }
    auto failed = sign_in_workspace(engine(), c.email, "", c.code, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.error);
    // Whatever happened, the challenge is gone: the right code now comes too late.
    auto late = sign_in_workspace(engine(), "two@x.test", "", std::string("123456"), false);
    // The late call names the challenge's own email and the right code, so a missing challenge is
    // the only thing left to refuse it.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "mfa_expired");
  }
  EXPECT_TRUE(auth::accounts(engine()).value().empty());
}

TEST_F(WorkspaceTest, RefusalsBeforeAndAfterTheWorkspaceLogin) {
  EXPECT_EQ(sign_in_workspace(engine(), "op", "pw-op", std::nullopt, false).error().message,
            "Enter the email you sign in to Kestrelwing with.");
  EXPECT_EQ(sign_in_workspace(engine(), "op@x.test", "", std::nullopt, false).error().message,
            "Enter the password for your Kestrelwing account.");
  // Both refusals above come from checking the input, before any request is sent.
  EXPECT_EQ(fake_.request_count(), 0u);

  boxes_.set_granted("op@x.test", {});
  // The login itself succeeds here; with no mailbox granted and no known accounts there is nothing
  // to sign in, so it is an error.
  EXPECT_EQ(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, false).error().code, "no_addresses");

  fake_.on("POST", "/v1/mailbox-auth/operator", fake::error(404, "not_found", "Not Found"));
  // A 404 from the mailbox step gets a code of its own, so callers can tell a service that doesn't
  // offer this sign-in from other failures.
  auto unavailable = sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, false);
  EXPECT_EQ(unavailable.error().code, "workspace_signin_unavailable");

  fake_.on("POST", "/v1/auth/login", fake::json({{"mfaRequired", true}}));
  // The answer asks for a code but brings no challenge token, so a later call would have nothing
  // to continue with.
  EXPECT_EQ(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, false).error().code, "unexpected_answer");
  EXPECT_TRUE(auth::accounts(engine()).value().empty());
}

TEST_F(WorkspaceTest, SignInAnyFollowsAWorkspaceAnswerAndItsCode) {
  auto first = auth::sign_in_any(engine(), "two@x.test", "pw-two", std::nullopt, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "mfa_required");
  // The email alone leads back to the challenge held by the first call; the password may be left
  // empty.
  auto views = auth::sign_in_any(engine(), "two@x.test", "", std::string("123456"), false);
  ASSERT_TRUE(views) << views.error().message;
  EXPECT_EQ(ids(views), (std::vector<std::string>{"mb1"}));

  // A service without the combined sign-in: the workspace login's answer is followed.
  fake_.on("POST", "/v1/auth/sign-in", fake::error(404, "not_found", "Not Found"));
  views = auth::sign_in_any(engine(), "op@x.test", "pw-op", std::nullopt, false);
  ASSERT_TRUE(views) << views.error().message;
  EXPECT_EQ(ids(views), (std::vector<std::string>{"mb1", "mb2"}));
}

TEST_F(WorkspaceTest, KnownAccountsNoLongerGrantedAreLocked) {
  ASSERT_TRUE(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, false));
  // Waits for the first two tasks, so that what the list gains later comes from the calls below.
  ASSERT_EQ(started(2).size(), 2u);
  // A locked account listed again comes back active; the one dropped is locked; only a new
  // mailbox gets the after-sign-in task.
  auth::set_account_state(engine(), "mb1", auth::TargetState::Locked);
  boxes_.add({.id = "mb3", .address = "cy@x.test", .password = "pw-cy", .display_name = "", .color = ""});
  // Against the known mb1 and mb2 this grant keeps mb1, drops mb2 and brings in mb3, which covers
  // all three outcomes in one call.
  boxes_.set_granted("op@x.test", {"ann@x.test", "cy@x.test"});
  auto token = *secret("mb1", "operator_token");
  // The list names the accounts the caller already knows. Comparing it with the grant decides
  // which to reactivate, lock or create, and only the granted ids are returned.
  auto signed_in = sign_in_operator_mailboxes(engine(), "op@x.test", token, std::nullopt,
                                              std::vector<std::string>{"mb1", "mb2"}, false);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(*signed_in, (std::vector<std::string>{"mb1", "mb3"}));
  EXPECT_EQ(auth::account_by_id(engine(), "mb1")->state, "active");
  // Coming back to active also clears the time of the lock.
  EXPECT_EQ(auth::account_by_id(engine(), "mb1")->locked_since, std::nullopt);
  EXPECT_EQ(auth::account_by_id(engine(), "mb2")->state, "locked");
  // The list covers the whole test: mb1 and mb2 are there from the first sign-in and mb3 is the
  // only addition, so reactivating mb1 ran no second task.
  EXPECT_EQ(started(3), (std::vector<std::string>{"mb1", "mb2", "mb3"}));

  // With known accounts an empty grant is no error: every one is locked.
  boxes_.set_granted("op@x.test", {});
  signed_in = sign_in_operator_mailboxes(engine(), "op@x.test", token, std::nullopt,
                                         std::vector<std::string>{"mb1", "mb3"}, false);
  // The same empty grant gives no_addresses in a first sign-in, where no accounts are known.
  ASSERT_TRUE(signed_in);
  EXPECT_TRUE(signed_in->empty());
  EXPECT_EQ(auth::account_by_id(engine(), "mb3")->state, "locked");
}

TEST_F(WorkspaceTest, AnAccountSignedOutDuringARenewalStaysGone) {
  ASSERT_TRUE(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, false));
  ASSERT_EQ(started(2).size(), 2u);
  const auto token = *secret("mb1", "operator_token");
  // The renewal read the workspace's accounts before the sign-out removed one of them.
  ASSERT_TRUE(auth::remove_account(engine(), "mb2"));
  // The fake still grants mb2, and it is in the known list but no longer stored. That combination
  // marks it as signed out meanwhile; an id outside the known list, like mb3 in the test before,
  // would be created as new.
  auto signed_in = sign_in_operator_mailboxes(engine(), "op@x.test", token, std::nullopt,
                                              std::vector<std::string>{"mb1", "mb2"}, false);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(*signed_in, std::vector<std::string>{"mb1"});
  EXPECT_EQ(auth::account_by_id(engine(), "mb2").error().code, "account_not_found");
  // Neither a secret nor a session may be written for the removed account, or parts of it would
  // come back without the account itself.
  EXPECT_FALSE(secret("mb2", "operator_token"));
  EXPECT_FALSE(auth::cached_session(engine(), "mb2").has_value());
  EXPECT_EQ(started(2).size(), 2u);
}

TEST_F(WorkspaceTest, EndsOfAWorkspaceSession) {
  ASSERT_TRUE(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, false));
  // Takes every account of the workspace at once: each loses the token and becomes sessionExpired,
  // so none is left active without one.
  clear_operator_token(engine(), {"mb1", "mb2"});
  EXPECT_FALSE(secret("mb1", "operator_token"));
  EXPECT_EQ(auth::account_by_id(engine(), "mb2")->state, "sessionExpired");
  EXPECT_EQ(sign_in_ended_error("op@x.test", "google").message,
            "Your Kestrelwing sign-in ended — continue with Google as op@x.test to keep reading.");
  // Without a recorded provider the message asks for the password; with one it names the provider
  // to continue with.
  EXPECT_EQ(sign_in_ended_error("op@x.test", std::nullopt).message,
            "Your Kestrelwing sign-in ended — enter the password for op@x.test to continue.");
  EXPECT_EQ(sign_in_ended_error("op@x.test", "apple").code, "session_expired");
}

TEST_F(WorkspaceTest, UnlockOfAWorkspaceAccountSignsInThroughTheWorkspace) {
  // With ask_password on no workspace password is stored, so the unlock below depends on the one
  // passed to it.
  ASSERT_TRUE(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, true));
  auth::set_account_state(engine(), "mb1", auth::TargetState::Locked);
  // Kept to show that a failed unlock leaves the original time of the lock alone.
  const auto locked_since = auth::account_by_id(engine(), "mb1")->locked_since;
  const std::string old_token = *secret("mb1", "operator_token");

  auto wrong = auth::unlock(engine(), "mb1", "not-it");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::Auth);
  EXPECT_EQ(auth::account_by_id(engine(), "mb1")->state, "locked");
  EXPECT_EQ(auth::account_by_id(engine(), "mb1")->locked_since, locked_since);
  // A wrong password must not cost the account its stored token.
  EXPECT_EQ(secret("mb1", "operator_token"), old_token);

  // The fake counts logins from the start of the test, so only the difference belongs to this
  // unlock.
  const int logins = boxes_.operator_logins();
  auto view = auth::unlock(engine(), "mb1", "pw-op");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->id, "mb1");
  EXPECT_EQ(view->state, "active");
  EXPECT_EQ(boxes_.operator_logins(), logins + 1);
  EXPECT_NE(secret("mb1", "operator_token"), old_token);
  // The account's ask-password flag holds: the workspace password is not kept.
  EXPECT_FALSE(secret("mb1", "operator_password"));

  // A workspace that asks for its code answers the unlock with mfa_required.
  boxes_.set_granted("two@x.test", {"bob@x.test"});
  ASSERT_FALSE(sign_in_workspace(engine(), "two@x.test", "pw-two", std::nullopt, false));
  ASSERT_TRUE(sign_in_workspace(engine(), "", "", std::string("123456"), false));
  EXPECT_EQ(auth::unlock(engine(), "mb2", "pw-two").error().code, "mfa_required");
}

// Renewal: the workspace signed in with a token whose stored expiry leaves `left` seconds, the
// mailbox tokens dropped from memory so the next request renews.
class WorkspaceRenewTest : public WorkspaceTest {
 protected:
  // `left` is in seconds from the fixture's start time. A failed ASSERT leaves this helper only,
  // and the calling test goes on.
  void signed_in_leaving(std::int64_t left, bool ask_password = false) {
    boxes_.set_workspace_exp(1'800'000'000 + left);
    ASSERT_TRUE(sign_in_workspace(engine(), "op@x.test", "pw-op", std::nullopt, ask_password));
    started(2);
    // Clears the mailbox tokens held in memory only; the workspace token and any kept password
    // stay stored, and those are what a renewal works from.
    auth::state(engine()).sessions.lock()->clear();
  }
};

TEST_F(WorkspaceRenewTest, StoredExpiryDecidesRenewalAndPasswordFallback) {
  struct Case {
    std::int64_t left;
    int renewals;
    int password_logins;
  };
  // 600 s left: not renewed, and too short to use, so the stored password signs in again.
  const Case cases[] = {{600, 0, 1}, {601, 1, 0}, {519'423, 1, 0}, {519'424, 0, 0}};
  // Two limits meet here. With 600 s or less the stored token is neither renewed nor used, and
  // with 601 to 519'423 s it is renewed first. From 519'424 s it is used as it stands, with no
  // renewal and no login.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    signed_in_leaving(c.left);
    // The counters run on through all the cases, so each case compares against its own starting
    // values.
    const int renewals = boxes_.workspace_renewals();
    const int logins = boxes_.operator_logins();
    auto token = auth::renew_session(engine(), "mb1", std::nullopt);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(boxes_.mailbox_of_token(*token), "mb1");
    EXPECT_EQ(boxes_.workspace_renewals() - renewals, c.renewals);
    EXPECT_EQ(boxes_.operator_logins() - logins, c.password_logins);
    // The whole workspace was signed in again: the other mailbox needs no request of its own.
    ASSERT_TRUE(auth::cached_session(engine(), "mb2").has_value());
  }
}

// With 601 s left a renewal is tried but the token is still long enough to use, so the failed
// renewal costs nothing and the mailbox tokens are fetched with the old one.
TEST_F(WorkspaceRenewTest, AFailedRenewalStillUsesTheStoredToken) {
  signed_in_leaving(601);
  fake_.on("POST", "/v1/auth/session/renew", fake::error(500, "boom", "Broken."));
  auto token = auth::renew_session(engine(), "mb1", std::nullopt);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(boxes_.mailbox_of_token(*token), "mb1");
}

// One renewal fetches tokens for the whole workspace. The account that asked gets an error because
// it lost its grant, while mb2 is renewed by the same call.
TEST_F(WorkspaceRenewTest, AMailboxNoLongerGrantedIsLockedWhileTheOthersRenew) {
  signed_in_leaving(86'400);
  boxes_.set_granted("op@x.test", {"bob@x.test"});
  auto token = auth::renew_session(engine(), "mb1", std::nullopt);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "account_locked");
  EXPECT_EQ(token.error().message, "This address was removed from your Kestrelwing account.");
  EXPECT_EQ(auth::account_by_id(engine(), "mb1")->state, "locked");
  EXPECT_EQ(auth::account_by_id(engine(), "mb2")->state, "active");
  EXPECT_EQ(boxes_.mailbox_of_token(auth::cached_session(engine(), "mb2").value().token), "mb2");
}

TEST_F(WorkspaceRenewTest, NothingLeftToRenewWithEndsEveryWorkspaceAccount) {
  struct Case {
    const char* name;
    bool ask_password;  // on: no workspace password kept
    std::optional<std::string> via;
    std::optional<std::string> password;  // written over the kept one
    std::string message;
  };
  const Case cases[] = {
      {"no password", true, std::nullopt, std::nullopt,
       "Your Kestrelwing sign-in ended — enter the password for op@x.test to continue."},
      {"google, no password", true, "google", std::nullopt,
       "Your Kestrelwing sign-in ended — continue with Google as op@x.test to keep reading."},
      {"password refused", false, std::nullopt, "changed",
       "Your Kestrelwing sign-in ended — enter the password for op@x.test to continue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 300 s left the token can be neither renewed nor used, so everything depends on the
    // password. Signing in anew also brings back the accounts that the previous case ended.
    signed_in_leaving(300, c.ask_password);
    {
      // The database handle lasts for this block only and is gone before the renewal reads the
      // same secrets.
      auto db = engine().db();
      if (c.via) {
        ASSERT_TRUE(auth::write_secret(db, "mb1", "operator_via", *c.via));
      }
      if (c.password) {
        ASSERT_TRUE(auth::write_secret(db, "mb1", "operator_password", *c.password));
      }
    }
    auto token = auth::renew_session(engine(), "mb1", std::nullopt);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code, "session_expired");
    EXPECT_EQ(token.error().message, c.message);
    // Only mb1 was renewed, yet both accounts end. In the last case mb2 still held the right
    // password, and it is removed all the same.
    for (const std::string id : {"mb1", "mb2"}) {
      EXPECT_EQ(auth::account_by_id(engine(), id)->state, "sessionExpired");
      EXPECT_FALSE(secret(id, "operator_token"));
      EXPECT_FALSE(secret(id, "operator_password"));
    }
  }
}

TEST_F(WorkspaceRenewTest, ServiceFailuresChangeNothing) {
  signed_in_leaving(86'400);
  // The renewal of the workspace token still works; it is the following step, fetching the mailbox
  // tokens, that fails.
  fake_.on("POST", "/v1/mailbox-auth/operator", fake::error(503, "unavailable", "Try later."));
  auto token = auth::renew_session(engine(), "mb1", std::nullopt);
  ASSERT_FALSE(token);
  // A server error says nothing about the sign-in itself, so the account stays active and keeps
  // its token for another try.
  EXPECT_EQ(token.error().kind, ErrorKind::Server);
  EXPECT_EQ(auth::account_by_id(engine(), "mb1")->state, "active");
  EXPECT_TRUE(secret("mb1", "operator_token"));
}

// A token for the directory may be used until 60 s before its expiry, not 600 s as for mailboxes:
// 61 s left is handed out as stored, 60 s is not.
TEST_F(WorkspaceRenewTest, TheDirectoryTokenIsRenewedWhenShortOrForced) {
  struct Case {
    std::int64_t left;
    bool force;
    bool same_token;  // handed out as stored, no request
    int renewals;
    int logins;
  };
  const Case cases[] = {
      {61, false, true, 0, 0},
      {60, false, false, 0, 1},  // too short to renew or use: the kept password signs in again
      {86'400, true, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    signed_in_leaving(c.left);
    const std::string stored = *secret("mb1", "operator_token");
    const int renewals = boxes_.workspace_renewals();
    const int logins = boxes_.operator_logins();
    // The sign-in above made requests of its own; clearing the log leaves only those of the call
    // under test.
    fake_.clear_log();
    auto token = operator_token_for_contacts(engine(), "mb1", "op@x.test", c.force);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token == stored, c.same_token);
    // Whichever way the token was obtained, the one handed out must be the one stored, or the next
    // caller would use a different one.
    EXPECT_EQ(*token, secret("mb1", "operator_token"));
    EXPECT_EQ(fake_.request_count() == 0, c.same_token);
    EXPECT_EQ(boxes_.workspace_renewals() - renewals, c.renewals);
    EXPECT_EQ(boxes_.operator_logins() - logins, c.logins);
  }
  // A renewal that fails is handed on unchanged.
  signed_in_leaving(30, true);
  // With 30 s left and no kept password there is nothing to sign in with again, so the error of
  // the renewal comes through.
  auto ended = operator_token_for_contacts(engine(), "mb1", "op@x.test", false);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "session_expired");
}

TEST_F(WorkspaceTest, MethodSignInWorkspace) {
  auto listed = rpc::call(engine(), "signInWorkspace", json{{"email", "op@x.test"}, {"password", "pw-op"}});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "mb1");
  // The call names no email and there is no held challenge to supply one, so it is refused.
  EXPECT_FALSE(rpc::call(engine(), "signInWorkspace", json{{"password", "pw-op"}}));
}

}  // namespace
}  // namespace kw::workspace
