/*
 * Drives the contacts directory and the workspace request proxy against a fake service that
 * records what it receives. A call goes through the engine, which picks a signed-in account, adds
 * that account's operator token and sends the request under `/v1`. The tests then compare both the
 * answer and the recorded requests, so a refusal can be shown to have sent nothing. Since signing
 * in also makes requests, tests clear the record after it and before the calls they measure.
 * Workspace data, stored accounts and the rate-limit state live in the fixture and its engine, so
 * a test's steps build on one another.
 */
#include "contacts/contacts.hpp"

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "captured_log.hpp"
#include "kw_base/base64.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "state/engine_internal.hpp"
#include "workspace/workspace.hpp"

namespace kw::contacts {
namespace {

namespace fake = test::fake;
using nlohmann::json;

constexpr std::int64_t NOW_MS = 1'800'000'000'000;

// Each test gets its own fixture with a clock set to `NOW_MS` and with three mailboxes and two
// operators known to the service. Nobody is signed in at the start; a test chooses its own
// sign-ins.
class ContactsTest : public test::SignedInTest {
 protected:
  ContactsTest() : SignedInTest(NOW_MS) {}
  void SetUp() override {
    serve_mail();
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw-ann", .display_name = "Ann", .color = ""});
    boxes_.add({.id = "mb2", .address = "bob@x.test", .password = "pw-bob", .display_name = "Bob", .color = ""});
    boxes_.add({.id = "mb3", .address = "cy@x.test", .password = "pw-cy", .display_name = "Cy", .color = ""});
    boxes_.add_operator({.email = "one@x.test", .password = "pw-one", .code = "", .addresses = {"ann@x.test"}});
    boxes_.add_operator({.email = "two@x.test", .password = "pw-two", .code = "", .addresses = {"bob@x.test"}});
    // Workspace tokens good for a day: handed out without a renewal.
    boxes_.set_workspace_exp(NOW_MS / 1000 + 86'400);
    workspace().set_info("one@x.test", {.name = "One Team", .user_name = "Una", .role = "owner"});
    workspace().add_audience("one@x.test", {.id = "au1", .name = "Customers", .color = "#0a0"});
    workspace().add_company("one@x.test", {.id = "co1", .name = "Acme", .domain = "acme.test"});
    // Linked to the audience and the company above through their ids, so the reads below can check
    // the joined data.
    workspace().add_contact(
        "one@x.test",
        {.id = "c1", .name = "Ada", .email = "ada@acme.test", .audience_ids = {"au1"}, .company_id = "co1"});
    open_engine();
  }
  test::FakeWorkspace& workspace() { return mail_->workspace(); }

  // Signs in the workspace of `email` (its mailboxes become accounts in the order signed in).
  void sign_in_workspace(const std::string& email, const std::string& password) {
    // A failed ASSERT in a helper returns from the helper only. The calling test runs on, with the
    // failure recorded.
    auto views = workspace::sign_in_workspace(engine(), email, password, std::nullopt, false);
    ASSERT_TRUE(views) << views.error().message;
  }
  // The order matters: `mb1` gets position 0 and is therefore the account used when a call names
  // none. Clearing the record last lets `sent()` start out empty for the test.
  void both_workspaces() {
    sign_in_workspace("one@x.test", "pw-one");  // mb1, position 0
    sign_in_workspace("two@x.test", "pw-two");  // mb2, position 1
    fake_.clear_log();
  }
  // Changes the engine's own database directly, to reach states such as a locked account without
  // going through the service. The text is run as it stands, so callers do their own quoting.
  void run(const std::string& sql) {
    auto db = engine().db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  // Goes through the method table by name with JSON arguments, so argument parsing and its
  // refusals are tested along with the work itself. Some tests call the typed functions directly
  // instead.
  Result<Json> call(const std::string& method, const Json& args) { return rpc::call(engine(), method, args); }
  // Reads the stored secret of an account that must already have a workspace sign-in. The first
  // `value()` unwraps the read, the second the optional secret.
  std::string operator_token(const std::string& account) {
    auto db = engine().db();
    return auth::read_secret(db, account, "operator_token").value().value();
  }
  // "METHOD path?query" of every request the fake received.
  std::vector<std::string> sent() {
    // Paths and queries are kept as they arrived, still percent-encoded, so tests can check the
    // encoding. The question mark is added only where there is a query.
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }
};

// ---- The account choice --------------------------------------------------------------------

TEST_F(ContactsTest, TheAccountIsThePreferredActiveOneElseTheFirstByPosition) {
  // A preference counts only if that account is active and has a workspace sign-in. Otherwise the
  // choice falls to the first account by position that meets both conditions.
  both_workspaces();
  ASSERT_TRUE(auth::sign_in(engine(), "cy@x.test", "pw-cy", false));  // no workspace sign-in
  fake_.clear_log();
  struct Case {
    std::string name;
    std::optional<std::string> preferred;
    std::string locked;  // an account locked first ("" none)
    std::optional<std::string> email;
  };
  const std::vector<Case> cases = {
      {"no preference: position 0", std::nullopt, "", "one@x.test"},
      {"the second preferred", "mb2", "", "two@x.test"},
      {"an unknown id", "mb9", "", "one@x.test"},
      {"a mailbox without a workspace sign-in", "mb3", "", "one@x.test"},
      {"the preferred one locked", "mb1", "mb1", "two@x.test"},
      {"both locked", "mb2", "mb1','mb2", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case starts from all accounts active, so a lock made by one row does not carry over
    // into the next.
    run("UPDATE accounts SET state = 'active'");
    // The value is spliced between quotes, so the row `mb1','mb2` becomes `IN ('mb1','mb2')` and
    // locks both accounts.
    if (!c.locked.empty()) run("UPDATE accounts SET state = 'locked' WHERE id IN ('" + c.locked + "')");
    auto chosen = contacts_account(engine(), c.preferred);
    ASSERT_TRUE(chosen) << c.name;
    // Having no usable account is a success with an empty optional, not an error. The email
    // compared is the operator's, not the mailbox address.
    EXPECT_EQ(chosen->has_value() ? std::optional((*chosen)->email) : std::nullopt, c.email) << c.name;
  }
  EXPECT_TRUE(sent().empty());  // the choice asks nothing of the service
}

TEST_F(ContactsTest, WithoutAWorkspaceSignInTheDirectoryAsksForOneAndSendsNothing) {
  ASSERT_TRUE(auth::sign_in(engine(), "ann@x.test", "pw-ann", false));  // a password sign-in
  fake_.clear_log();
  auto account = call("contactsAccount", {{"accountId", "mb1"}});
  ASSERT_TRUE(account);
  // Asking which account is in use answers null here, whereas the directory calls below refuse. A
  // caller can therefore probe for a sign-in without handling an error.
  EXPECT_EQ(*account, Json());
  // Every method that needs the operator token is tried, the proxy with a route that is allowed,
  // so that the missing sign-in is the reason for each refusal.
  for (const auto& [method, args] : std::vector<std::pair<std::string, Json>>{
           {"contactAudiences", {{"accountId", "mb1"}}},
           {"contacts", {{"accountId", "mb1"}}},
           {"companies", {{"q", "a"}}},
           {"company", {{"id", "co1"}}},
           {"workspaceRequest", {{"request", {{"method", "GET"}, {"path", "/auth/me"}}}}}}) {
    auto answer = call(method, args);
    ASSERT_FALSE(answer) << method;
    EXPECT_EQ(answer.error().kind, ErrorKind::Refused) << method;
    EXPECT_EQ(answer.error().code, "workspace_signin_required") << method;
    EXPECT_EQ(answer.error().message, "Contacts come from your Kestrelwing account. Sign in with it to see them here.");
  }
  EXPECT_TRUE(sent().empty());
}

// ---- The directory reads -------------------------------------------------------------------

TEST_F(ContactsTest, ReadsSendTheQueryRulesWithTheOperatorToken) {
  both_workspaces();
  struct Case {
    std::string method;
    Json args;
    std::string request;
  };
  // The rows show the rules for the query. `q` is trimmed and left out when blank; `audienceId` is
  // left out when empty but otherwise sent untrimmed, with blanks written as `+`. Page 0 becomes
  // 1, and a page size of 500 is cut to 200, with 100 as the default. A company id stays one path
  // segment, so its slash is sent as `%2F`.
  const std::vector<Case> cases = {
      {"contacts", Json::object(), "GET /v1/contacts?page=1&pageSize=100"},
      {"contacts", {{"query", nullptr}}, "GET /v1/contacts?page=1&pageSize=100"},
      {"contacts",
       {{"query", {{"q", "  ada  "}, {"page", 0u}, {"pageSize", 500u}}}},
       "GET /v1/contacts?q=ada&page=1&pageSize=200"},
      {"contacts", {{"query", {{"audienceId", ""}, {"q", "R&D"}}}}, "GET /v1/contacts?q=R%26D&page=1&pageSize=100"},
      {"contacts", {{"query", {{"audienceId", " x "}}}}, "GET /v1/contacts?audienceId=+x+&page=1&pageSize=100"},
      {"companies", {{"q", "   "}}, "GET /v1/companies"},
      {"companies", {{"q", "R&D"}}, "GET /v1/companies?q=R%26D"},
      {"company", {{"id", "a/b"}}, "GET /v1/companies/a%2Fb"},
      {"company", {{"id", "co1"}}, "GET /v1/companies/co1"},
      {"contactAudiences", {{"accountId", nullptr}}, "GET /v1/audiences"},
  };
  // No row names an account, so the token expected is that of `mb1`, the one at position 0.
  const std::string token = operator_token("mb1");
  for (const auto& c : cases) {
    fake_.clear_log();
    auto answer = call(c.method, c.args);
    // Comparing the whole list also proves that each call makes exactly one request.
    ASSERT_EQ(sent(), std::vector<std::string>{c.request})
        << c.method << " " << c.args.dump() << ": " << (answer ? answer->dump() : answer.error().message);
    EXPECT_EQ(fake_.last().header("authorization"), "Bearer " + token);
    // No company `a/b` was set up, so for that row only the form of the request is checked.
    if (c.request != "GET /v1/companies/a%2Fb") {
      EXPECT_TRUE(answer) << c.request;
    }
  }

  // What the workspace answered, as its records write it.
  auto detail = call("company", {{"id", "co1"}});
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["name"], "Acme");
  // The company's people come from the contacts that carry its id, here Ada alone. Details not set
  // up for her are present as null.
  EXPECT_EQ((*detail)["people"], json::parse(R"([{"email":"ada@acme.test","id":"c1","name":"Ada","phone":null,
                                                   "role":null,"status":"subscribed"}])"));
  auto page = call("contacts", {{"query", {{"audienceId", "au1"}}}});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["items"][0]["company"]["name"], "Acme");
  // This is the fixture's clock written as a UTC time: 1'800'000'000 seconds after the epoch.
  EXPECT_EQ((*page)["items"][0]["createdAt"], "2027-01-15T08:00:00Z");

  // The arms' own refusals come before any request.
  fake_.clear_log();
  auto no_id = call("company", Json::object());
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().code, "bad_argument");
  // A negative page is refused, unlike page 0, which is raised to 1.
  auto bad_page = call("contacts", {{"query", {{"page", -1}}}});
  ASSERT_FALSE(bad_page);
  EXPECT_EQ(bad_page.error().code, "bad_argument");
  EXPECT_TRUE(sent().empty());
}

// An argument that would take the request line or a header past the client's bound is refused
// here, naming it, with nothing sent; so is a number out of range, naming its field.
TEST_F(ContactsTest, OverLongArgumentsAreRefusedHereByName) {
  both_workspaces();
  // The two sizes, 200,000 characters and 2 MiB (2 << 20 bytes), are both far past what may be
  // sent. The shorter one is used for ids, the path and the idempotency key, the longer one for
  // search text and the accept header.
  const std::string huge_id(200'000, 'c');
  const std::string huge_text(2u << 20, 'q');
  const struct {
    std::string method;
    Json args;
    std::string message;
  } cases[] = {
      {"company", {{"id", huge_id}}, "id: too long to send to Kestrelwing"},
      {"companies", {{"q", huge_text}}, "q: too long to send to Kestrelwing"},
      {"contacts", {{"query", {{"q", huge_text}}}}, "q: too long to send to Kestrelwing"},
      {"workspaceRequest",
       {{"request", {{"method", "GET"}, {"path", "/contacts/" + huge_id}}}},
       "path: too long to send to Kestrelwing"},
      {"workspaceRequest",
       {{"request", {{"method", "GET"}, {"path", "/contacts"}, {"accept", huge_text}}}},
       "accept: too long to send to Kestrelwing"},
      {"workspaceRequest",
       {{"request", {{"method", "POST"}, {"path", "/contacts"}, {"idempotencyKey", huge_id}}}},
       "idempotencyKey: too long to send to Kestrelwing"},
      {"contacts",
       {{"query", {{"page", -1}}}},
       "query: invalid value: found an integer out of range in field `page`, expected u32"},
  };
  // A field inside `query` or `request` is named by itself, as in `q:`, when it is too long. The
  // negative page fails earlier, while the query is being read, so its message starts with the
  // argument `query` and then names the field.
  for (const auto& c : cases) {
    fake_.clear_log();
    auto refused = call(c.method, c.args);
    ASSERT_FALSE(refused) << c.method;
    EXPECT_EQ(refused.error().code, "bad_argument") << c.method;
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_TRUE(sent().empty()) << c.method << ": nothing is sent";
  }
  // Just within the bound still goes.
  fake_.clear_log();
  (void)call("company", {{"id", std::string(7000, 'c')}});
  // The answer is discarded because no company has that id. One recorded request is enough to show
  // that 7000 characters were not refused.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ContactsTest, AnAuthFailureRenewsTheWorkspaceOnceAndTriesOnceMore) {
  both_workspaces();
  // Counts the visits to the faked route, so the first can fail and the next succeed. The handler
  // holds it by reference, so it must stay alive while the handler is in use.
  int asked = 0;
  fake_.on("GET", "/v1/audiences", [&](const test::FakeRequest&) {
    return ++asked == 1 ? fake::error(401, "unauthorized", "Sign in again.")
                        : fake::json({{"audiences", json::array()}, {"totalContacts", 7}});
  });
  // Compared as a difference, so renewals made before this point do not matter.
  const int renewals = boxes_.workspace_renewals();
  auto answer = contact_audiences(engine(), std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->total_contacts, 7);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(boxes_.workspace_renewals(), renewals + 1);

  // Refused again after the renewal: that second failure is the call's.
  fake_.on("GET", "/v1/audiences", fake::error(401, "unauthorized", "Sign in again."));
  fake_.clear_log();
  auto twice = contact_audiences(engine(), std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::Auth);
  // Two requests are the first try and the one after the renewal; a third would mean that the
  // retry repeats itself. Counting this route alone leaves out any other request in the record,
  // such as the renewal.
  EXPECT_EQ(std::ranges::count(sent(), std::string("GET /v1/audiences")), 2);
}

// The single request shows that a rate limit is not retried, even though the answer names a delay
// of 30 seconds.
TEST_F(ContactsTest, ARateLimitIsReturnedAndLeavesTheBackOffGateAlone) {
  both_workspaces();
  fake_.on("GET", "/v1/companies", fake::error(429, "rate_limited", "Slow down.").retry_after("30"));
  auto answer = companies(engine(), std::nullopt, std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::RateLimited);
  EXPECT_EQ(sent().size(), 1u);
  // The back-off state belongs to the engine and not to this call, so a limit on the directory
  // must leave no wait behind in it.
  EXPECT_EQ(engine().state().rate_limit.wait_ms(), 0);
  EXPECT_FALSE(engine().state().rate_limit.slow_mode_active());
}

// ---- The request proxy ---------------------------------------------------------------------

TEST_F(ContactsTest, TheProxyForwardsOnlyItsRoutesAndMethods) {
  struct Case {
    std::string method;
    std::string path;
    bool allowed;
  };
  // Methods match in any letter case, paths only exactly. A route covers itself and what lies
  // below it at a slash, so `/contacts/42/notes` passes and `/contactsx` does not. Some routes are
  // read-only, such as `/mailboxes`. Dot segments, also percent-encoded, double slashes and
  // backslashes are refused even where the path would end on an allowed route. What follows `?` or
  // `#` is not judged as path, so `/contacts?next=/a/../b` passes.
  const std::vector<Case> cases = {
      {"get", "/auth/me", true},
      {"post", "/auth/me", false},
      {"GET", "/contacts", true},
      {"DELETE", "/contacts/42/notes", true},
      {"GET", "/contactsx", false},
      {"GET", "/Contacts", false},
      {"GET", "contacts", false},
      {"GET", "", false},
      {"GET", "/auth/meow", false},
      {"GET", "/auth/me/x", true},
      {"PUT", "/auth/me/x", false},
      {"GET", "/contacts/../auth/me", false},
      {"GET", "/contacts/%2E%2E/x", false},
      {"GET", "/contacts/%2e", false},
      {"GET", "/contacts//x", false},
      {"GET", "/contacts\\x", false},
      {"GET", "//contacts", false},
      {"GET", "//127.0.0.1:9/contacts", false},
      {"GET", "/contacts?next=/a/../b", true},
      {"GET", "/contacts#../x", true},
      {"Patch", "/templates/7", true},
      {"HEAD", "/templates/7", false},
      {"OPTIONS", "/contacts", false},
      {"GET ", "/workspace", false},
      {"gEt", "/site-logo", true},
      {"POST", "/personalized-emails", true},
      {"PATCH", "/company-offers/1", true},
      {"PUT", "/company-research/2", true},
      {"POST", "/sandboxes", true},
      {"GET", "/audiences", true},
      {"GET", "/companies/9", true},
      {"GET", "/mailboxes", true},
      {"POST", "/mailboxes", false},
      {"GET", "/mailbox/messages", false},
      {"GET", "/workspace/../contacts", false},
  };
  // `check_route` needs only the method and the path, so this runs without any sign-in. A wrong
  // method and a wrong path give the same code and message.
  for (const auto& c : cases) {
    auto checked = check_route(c.method, c.path);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.method << " " << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "workspace_route_not_allowed");
      EXPECT_EQ(checked.error().message, "Kestrelwing Mail can't do that here. Open the dashboard to do it.");
    }
  }
}

TEST_F(ContactsTest, RefusalsOfTheProxyComeBeforeTheAccountIsLookedUp) {
  // No workspace sign-in at all: the route and the body are judged first.
  auto refused = contacts::workspace_request(engine(), std::nullopt, {.method = "GET", .path = "/auth/meow"});
  // If the account were looked up first, these calls would fail with `workspace_signin_required`
  // instead.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "workspace_route_not_allowed");
  // The route is allowed, so it is the body that is refused. It has a blank in the middle and
  // lacks its padding; the padded form of the same data is `YWJjZA==`.
  auto unpadded =
      contacts::workspace_request(engine(), std::nullopt, {.method = "POST", .path = "/contacts", .body = "YWJj ZA"});
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().code, "bad_argument");
  EXPECT_EQ(unpadded.error().message, "body: not base64");
  // The request has no `method`, so it already fails while its arguments are being read.
  auto missing = call("workspaceRequest", {{"request", {{"path", "/contacts"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "bad_argument");
  EXPECT_TRUE(sent().empty());
}

TEST_F(ContactsTest, TheProxyAddsTheTokenAndHandsBackTheRawAnswer) {
  both_workspaces();
  const std::string token = operator_token("mb1");
  // The method is given in lower case and reaches the service as `GET`, as checked below.
  auto me = call("workspaceRequest", {{"request", {{"method", "get"}, {"path", "/auth/me"}}}});
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ((*me)["status"], 200);
  // The body is decoded and then compared as JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(base64::decode((*me)["body"].get<std::string>()).value()),
            json::parse(R"({"user":{"email":"one@x.test","name":"Una","role":"owner"}})"));
  EXPECT_EQ(fake_.last().method, "GET");
  EXPECT_EQ(fake_.last().header("authorization"), "Bearer " + token);

  // A body goes as the bytes it decodes to; the answer's body comes back in base64.
  auto created = call("workspaceRequest", {{"request",
                                            {{"method", "POST"},
                                             {"path", "/contacts"},
                                             {"contentType", "application/json"},
                                             {"idempotencyKey", "key-7"},
                                             {"body", base64::encode(R"({"email":"new@x.test"})")}}}});
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["status"], 201);
  EXPECT_EQ(fake_.last().body, R"({"email":"new@x.test"})");
  EXPECT_EQ(fake_.last().header("idempotency-key"), "key-7");
  // Ada from the setup plus the new contact: the POST really took effect in the workspace.
  EXPECT_EQ(workspace().contacts("one@x.test").size(), 2u);

  struct Case {
    std::string name;
    test::FakeAnswer answer;
    std::string expected;
  };
  // An HTTP error status is still a successful call here: the caller gets the status, the body in
  // base64 and a few chosen headers, with null for those that are absent. `abc` becomes `YWJj`.
  // The lone byte `\xE9` is not valid UTF-8, and that header is handed back as null.
  const std::vector<Case> cases = {
      {"404 with JSON", fake::error(404, "not_found", "Not Found"),
       R"({"body":"eyJlcnJvciI6eyJjb2RlIjoibm90X2ZvdW5kIiwibWVzc2FnZSI6Ik5vdCBGb3VuZCJ9fQ==",
           "contentDisposition":null,"contentType":"application/json","retryAfter":null,"status":404})"},
      {"429 with Retry-After", fake::status(429).retry_after("30"),
       R"({"body":"","contentDisposition":null,"contentType":null,"retryAfter":"30","status":429})"},
      {"500 of abc", fake::status(500, "abc", "text/plain").header("Content-Disposition", "x\xE9"),
       R"({"body":"YWJj","contentDisposition":null,"contentType":"text/plain","retryAfter":null,"status":500})"},
  };
  for (const auto& c : cases) {
    // Registering the same route again replaces its answer, so each row is served its own.
    fake_.on("GET", "/v1/templates/1", c.answer);
    auto answer = call("workspaceRequest", {{"request", {{"method", "GET"}, {"path", "/templates/1"}}}});
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, json::parse(c.expected)) << c.name;
  }
  // The 429 among the rows was handed to the caller as data and must not have slowed down the
  // engine.
  EXPECT_EQ(engine().state().rate_limit.wait_ms(), 0);
  EXPECT_FALSE(engine().state().rate_limit.slow_mode_active());
}

TEST_F(ContactsTest, TheProxyRenewsOnceOnA401) {
  both_workspaces();
  // A 401 is the exception to handing back raw answers: the first one renews the token and repeats
  // the request, so the caller sees only the final 200.
  int asked = 0;
  fake_.on("GET", "/v1/workspace", [&](const test::FakeRequest&) {
    return ++asked == 1 ? fake::error(401, "unauthorized", "Sign in again.") : fake::json({{"name", "One"}});
  });
  const int renewals = boxes_.workspace_renewals();
  auto answer = call("workspaceRequest", {{"request", {{"method", "GET"}, {"path", "/workspace"}}}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["status"], 200);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(boxes_.workspace_renewals(), renewals + 1);

  // A second 401 after the renewal becomes an error of kind `Auth` that keeps the service's own
  // code, and not an answer with status 401.
  fake_.on("GET", "/v1/workspace", fake::error(401, "session_ended", "Your session ended."));
  fake_.clear_log();
  auto twice = call("workspaceRequest", {{"request", {{"method", "GET"}, {"path", "/workspace"}}}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::Auth);
  EXPECT_EQ(twice.error().code, "session_ended");
  EXPECT_EQ(std::ranges::count(sent(), std::string("GET /v1/workspace")), 2);
}

TEST_F(ContactsTest, TheOperatorTokenGoesOnlyToTheServiceAndIsNeverShownOrLogged) {
  both_workspaces();
  // Capturing at debug level brings the most detailed lines under the check as well. It has to
  // begin before the requests whose lines are searched at the end.
  test::CapturedLog log(log::Level::Debug);
  const std::string token = operator_token("mb1");
  // A second server that would gladly answer. Its routes match the paths tried below, so a request
  // that strayed there would succeed and be counted.
  test::FakeService elsewhere;
  elsewhere.on("GET", "/contacts", fake::json({{"stolen", true}}));
  elsewhere.on("GET", "/x", fake::json({{"stolen", true}}));
  const std::string host = "127.0.0.1:" + std::to_string(elsewhere.port());

  // A host named inside an allowed path is only a path of the service.
  auto inside = call("workspaceRequest", {{"request", {{"method", "GET"}, {"path", "/contacts/@" + host + "/x"}}}});
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ((*inside)["status"], 404);
  EXPECT_EQ(fake_.last().path, "/v1/contacts/@" + host + "/x");
  // A redirect is handed back, not followed.
  fake_.on("GET", "/v1/companies", fake::status(302).header("Location", elsewhere.url("/x")));
  auto moved = call("workspaceRequest", {{"request", {{"method", "GET"}, {"path", "/companies"}}}});
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["status"], 302);
  // Another host as the whole path is refused.
  auto other = call("workspaceRequest", {{"request", {{"method", "GET"}, {"path", "//" + host + "/contacts"}}}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "workspace_route_not_allowed");
  // Covers all three attempts above: the host inside a path, the redirect and the host in place of
  // a path.
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // CR LF in a header value or in the path breaks the request before anything leaves.
  fake_.clear_log();
  // A line break would end the header or request line early and let the rest pass as a header of
  // its own. The rows cover a header and the path with CR LF, and a header with a lone LF. The
  // routes are allowed, so the failure comes from building the request and is reported as a
  // network error.
  for (const Json& request :
       {Json{{"method", "POST"}, {"path", "/contacts"}, {"contentType", "text/plain\r\nX-Evil: 1"}},
        Json{{"method", "GET"}, {"path", "/contacts/x\r\nHost: y"}},
        Json{{"method", "GET"}, {"path", "/contacts"}, {"accept", "a\nb"}}}) {
    auto broken = call("workspaceRequest", {{"request", request}});
    ASSERT_FALSE(broken) << request.dump();
    EXPECT_EQ(broken.error().code, "network");
    EXPECT_EQ(broken.error().kind, ErrorKind::Network);
  }
  EXPECT_TRUE(sent().empty());

  // Neither the operator token nor the mailbox's reaches a result or a log line.
  auto me = call("workspaceRequest", {{"request", {{"method", "GET"}, {"path", "/auth/me"}}}});
  ASSERT_TRUE(me);
  // The mailbox session has a token of its own, separate from the operator's; the proxy must use
  // only the latter.
  const std::string mailbox_token = auth::cached_session(engine(), "mb1").value().token;
  // Searches the results as serialized text, so a token would be found in whichever field it
  // appeared, and then every line logged since the capture began.
  for (const auto& secret : {token, mailbox_token}) {
    EXPECT_EQ(me->dump().find(secret), std::string::npos);
    EXPECT_EQ(inside->dump().find(secret), std::string::npos);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // The record was cleared before the malformed requests, so this looks at what was sent since
  // then, including the `/auth/me` call.
  for (const auto& r : fake_.requests()) EXPECT_NE(r.header("authorization"), "Bearer " + mailbox_token);
}

}  // namespace
}  // namespace kw::contacts
