/*
 * Exercises recurring sends from the bare argument checks up to the RPC methods, against a fake
 * service. The checks run without an engine; the other tests sign in one account, seed a template
 * and a recurring send, and then call through rpc::call. They compare the answer with the requests
 * the fake has logged, so the log is cleared once the setup is done. Where a test scripts an
 * answer, it does so before the call, and later calls to that route in the same test meet the same
 * answer.
 */
#include "recurring/recurring.hpp"

#include <future>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "state/engine_internal.hpp"
#include "test_support.hpp"

namespace kw::recurring {
namespace {

namespace fake = test::fake;
using nlohmann::json;

const json WELCOME = {{"id", "tpl-1"}, {"name", "Welcome"}, {"available", true}};
// startsOn is also the day of the seeded nextRunAt, so one weekly step leads to 2026-01-12.
const json WEEKLY = {
    {"frequency", "weekly"}, {"weekday", 1}, {"time", "09:00"}, {"timezone", "UTC"}, {"startsOn", "2026-01-05"}};

// Builds the error as the service client would hand it over, with fields and detail chosen
// separately, since the function under test reads one to fill the other.
ApiError refusal(std::string code, std::vector<std::string> fields, std::optional<json> detail) {
  ApiError e = ApiError::new_(std::move(code), "Refused.");
  e.kind = ErrorKind::Validation;
  e.fields = std::move(fields);
  e.detail = std::move(detail);
  return e;
}

TEST(RecurringChecks, IdsObjectsAndMissingVariables) {
  EXPECT_EQ(check_send_id("  3F2a-77  ").value(), "3F2a-77");
  // Trimming covers Unicode blanks too: U+3000 is a wide space and U+0085 a line break.
  EXPECT_EQ(check_send_id("\u3000ab\u0085").value(), "ab");
  // 64 characters is the longest id accepted; the list below starts with 65.
  EXPECT_EQ(check_send_id(std::string(64, 'f')).value(), std::string(64, 'f'));
  // Besides length, these fail for being empty or blank, or for a character that is no hex digit:
  // a slash, a dot, a g, an inner space. The id becomes part of the request path, where a slash or
  // dots would point to another resource.
  for (const std::string& bad : {std::string(65, 'f'), std::string(), std::string("  \t "), std::string("ab/cd"),
                                 std::string("ab.cd"), std::string("abg"), std::string("a b")}) {
    auto refused = check_send_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, "bad_argument");
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
    EXPECT_EQ(refused.error().message, "id: not a recurring send id");
    EXPECT_TRUE(refused.error().fields.empty());
  }

  // mailboxId is dropped from the top level only, and only in this exact spelling; the one under
  // sender and the capitalised one below survive.
  EXPECT_EQ(object_argument(json{{"mailboxId", "m"}, {"sender", {{"mailboxId", "n"}}}, {"a", 1}}, "input").value(),
            (json{{"sender", {{"mailboxId", "n"}}}, {"a", 1}}));
  EXPECT_EQ(object_argument(json{{"MailboxId", "m"}}, "input").value(), (json{{"MailboxId", "m"}}));
  // The message starts with the name passed in, so one check serves input, patch and rule.
  for (const json& bad : {json(nullptr), json::array(), json("x"), json(1)}) {
    EXPECT_EQ(object_argument(bad, "rule").error().message, "rule: expected an object") << bad;
  }

  struct Case {
    std::string name;
    ApiError failure;
    std::vector<std::string> fields;
  };
  // Names are adopted only if the code matches, fields is still empty and detail is an object with
  // a list under missing. In the first case the number 3 is skipped and the two strings are kept
  // in order. Every other shape leaves fields as it was.
  const std::vector<Case> cases = {
      {"names and a number",
       refusal("template_variables_missing", {}, json{{"missing", {"first_name", 3, "month"}}}),
       {"first_name", "month"}},
      {"fields already", refusal("template_variables_missing", {"given"}, json{{"missing", {"a"}}}), {"given"}},
      {"missing not a list", refusal("template_variables_missing", {}, json{{"missing", "a"}}), {}},
      {"detail a list", refusal("template_variables_missing", {}, json::array({"a"})), {}},
      {"no detail", refusal("template_variables_missing", {}, std::nullopt), {}},
      {"another code", refusal("validation", {}, json{{"missing", {"a"}}}), {}},
  };
  for (const auto& c : cases) {
    const ApiError adopted = adopt_missing_variables(c.failure);
    EXPECT_EQ(adopted.fields, c.fields) << c.name;
    // Putting the old fields back into the copy lets one comparison cover all the other members.
    ApiError rest = adopted;
    rest.fields = c.failure.fields;
    EXPECT_EQ(rest, c.failure) << c.name;  // nothing else changes
  }
}

// Gives every test one account with a template that needs first_name and an active weekly send
// based on it.
class RecurringTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    serve_mail();
    boxes_.add(ann());
    open_signed_in();
    // The required variable is what makes the service refuse a create or an update that leaves it
    // unfilled.
    mail_->templates().add_template("mb1", {.id = "tpl-1",
                                            .name = "Welcome",
                                            .subject = "Hi {{ first_name }}",
                                            .html = "<p>Hi</p>",
                                            .required = {"first_name"}});
    // The fake assigns the id, so it is kept for the calls that follow.
    send_id_ = mail_->templates().add_recurring("mb1", {{"name", "Monday"},
                                                        {"status", "active"},
                                                        {"template", WELCOME},
                                                        {"rule", WEEKLY},
                                                        {"end", {{"kind", "never"}}},
                                                        {"recipients", {{{"email", "bo@y.test"}}}},
                                                        {"nextRunAt", "2026-01-05T09:00:00Z"}});
    fake_.clear_log();
  }
  Result<Json> call(const std::string& method, json args) {
    // args is a copy, so the tables the tests loop over are not changed.
    args["accountId"] = "mb1";
    return rpc::call(engine(), method, args);
  }
  // The requests to the recurring sends, as "METHOD path".
  std::vector<std::string> sent() {
    // Other traffic, such as the renewal of a sign-in, is filtered out and does not disturb the
    // counts.
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path.starts_with("/v1/mailbox/recurring-sends")) out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  std::string send_id_;
};

TEST_F(RecurringTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string method;
    json args;
    std::string message;
  };
  // The row with "../x" has a bad patch as well, and the id is reported first. The next one has a
  // valid id, so the check gets as far as the patch. A missing input is treated like any value
  // that is not an object, while a missing id is already refused as a null where a string is
  // expected.
  const std::vector<Case> cases = {
      {"recurringGet", {{"id", std::string(65, 'a')}}, "id: not a recurring send id"},
      {"recurringGet", {{"id", ""}}, "id: not a recurring send id"},
      {"recurringDelete", {{"id", "   "}}, "id: not a recurring send id"},
      {"recurringSkip", {{"id", "ab/cd"}}, "id: not a recurring send id"},
      {"recurringRun", {{"id", "ab.cd"}}, "id: not a recurring send id"},
      {"recurringUpdate", {{"id", "../x"}, {"patch", "no object"}}, "id: not a recurring send id"},
      {"recurringUpdate", {{"id", "ab"}, {"patch", json::array()}}, "patch: expected an object"},
      {"recurringCreate", json::object(), "input: expected an object"},
      {"recurringPreview", {{"rule", json::array()}}, "rule: expected an object"},
      {"recurringGet", json::object(), "id: invalid type: found null, expected a string"},
  };
  for (const auto& c : cases) {
    auto refused = call(c.method, c.args);
    ASSERT_FALSE(refused) << c.method << " " << c.args;
    EXPECT_EQ(refused.error().code, "bad_argument") << c.method;
    EXPECT_EQ(refused.error().message, c.message) << c.method << " " << c.args;
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(RecurringTest, MethodsRelayToTheService) {
  // A trimmed id goes into the path as it is (the fake has no such send).
  EXPECT_EQ(call("recurringGet", {{"id", "  3F2a-77  "}}).error().code, "not_found");
  // The blanks are gone and the capital F is kept: the id is trimmed but not changed to lower
  // case.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/recurring-sends/3F2a-77"}));

  auto listed = call("recurringList", json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size(), 20u);
  EXPECT_EQ((*listed)[0]["sender"]["address"], "ann@x.test");

  // Skip moves the next time on by one period; run adds a run; neither sends a body.
  auto skipped = call("recurringSkip", {{"id", send_id_}});
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ((*skipped)["nextRunAt"], "2026-01-12T09:00:00Z");
  auto started = call("recurringRun", {{"id", send_id_}});
  ASSERT_TRUE(started) << started.error().message;
  // Only the skip and the run have used POST so far, so the loop looks at just those two.
  for (const auto& r : fake_.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.body, "") << r.path;
    EXPECT_FALSE(r.header("content-type")) << r.path;
    EXPECT_FALSE(r.header("idempotency-key")) << r.path;
  }
  // The fake's run reads "running" for two reads of the send, then it is sent.
  for (int read = 0; read < 2; ++read) {
    auto running = call("recurringGet", {{"id", send_id_}});
    ASSERT_TRUE(running) << running.error().message;
    EXPECT_EQ((*running)["runs"][0]["status"], "running");
  }
  // This is the third read since the run started, so the run is over.
  auto detail = call("recurringGet", {{"id", send_id_}});
  ASSERT_TRUE(detail) << detail.error().message;
  // One field more than an entry of the list has.
  EXPECT_EQ(detail->size(), 21u);
  EXPECT_EQ((*detail)["runCount"], 1);
  ASSERT_EQ((*detail)["runs"].size(), 1u);
  // The id returned when the run was started is the one under which it is later found.
  EXPECT_EQ((*detail)["runs"][0]["id"], (*started)["runId"]);
  EXPECT_EQ((*detail)["runs"][0]["results"][0].size(), 3u);  // email, status, messageId

  // The preview sends the rule itself; the fake reads daily and weekly rules only.
  auto preview = call("recurringPreview", {{"rule",
                                            {{"frequency", "daily"},
                                             {"time", "07:30"},
                                             {"timezone", "UTC"},
                                             {"startsOn", "2026-03-01"},
                                             {"mailboxId", "mb1"}}}});
  ASSERT_TRUE(preview) << preview.error().message;
  // The keys come out in alphabetical order because nlohmann's json sorts its objects, so startsOn
  // moves ahead of time. mailboxId has been dropped.
  EXPECT_EQ(fake_.last().body, R"({"frequency":"daily","startsOn":"2026-03-01","time":"07:30","timezone":"UTC"})");
  EXPECT_EQ((*preview)["summary"], "Every day at 07:30");
  EXPECT_EQ((*preview)["upcoming"].size(), 3u);
  EXPECT_EQ((*preview)["problem"], nullptr);
  // A rule the service cannot read is still a successful preview: the reason is in problem and the
  // list of upcoming times is empty.
  auto monthly = call("recurringPreview", {{"rule", {{"frequency", "monthly"}}}});
  ASSERT_TRUE(monthly);
  EXPECT_TRUE((*monthly)["problem"].is_string());
  EXPECT_EQ((*monthly)["upcoming"], json::array());

  // Create: mailboxId leaves the top level only; a missing variable is named in the fields.
  const json input = {{"name", "Daily"},      {"templateId", "tpl-1"},
                      {"mailboxId", "mb1"},   {"recipients", {{{"email", "cy@y.test"}, {"mailboxId", "keep"}}}},
                      {"frequency", "daily"}, {"time", "08:00"},
                      {"timezone", "UTC"},    {"startsOn", "2026-03-01"},
                      {"endKind", "never"},   {"status", "active"}};
  // The input has no variables, while tpl-1 requires first_name.
  auto refused = call("recurringCreate", {{"input", input}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "template_variables_missing");
  EXPECT_EQ(refused.error().fields, (std::vector<std::string>{"first_name"}));
  // The refusal came from the service, so the request did go out and its body can be inspected.
  const json body = json::parse(fake_.last().body);
  EXPECT_FALSE(body.contains("mailboxId"));
  EXPECT_EQ(body["recipients"][0]["mailboxId"], "keep");

  json filled = input;
  filled["variables"] = {{"first_name", "Cy"}};
  auto made = call("recurringCreate", {{"input", filled}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)["name"], "Daily");
  EXPECT_EQ((*made)["variables"], (json{{"first_name", "Cy"}}));
  const std::string made_id = (*made)["id"];

  auto paused = call("recurringUpdate", {{"id", made_id}, {"patch", {{"status", "paused"}}}});
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ((*paused)["status"], "paused");
  EXPECT_EQ(fake_.last().method, "PATCH");
  // An empty object replaces the stored variables, so first_name is missing again and the update
  // names it just as the create did.
  auto emptied = call("recurringUpdate", {{"id", made_id}, {"patch", {{"variables", json::object()}}}});
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().fields, (std::vector<std::string>{"first_name"}));

  auto deleted = call("recurringDelete", {{"id", made_id}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, (json{{"deleted", true}}));
}

TEST_F(RecurringTest, OnlyCreateAndUpdateAdoptTheMissingNames) {
  // The names are only in detail.missing and not in a fields list, so fields can be filled only by
  // adopting them.
  const test::FakeAnswer missing = fake::json(
      {{"error",
        {{"code", "template_variables_missing"}, {"message", "Fill them in."}, {"detail", {{"missing", {"a"}}}}}}},
      422);
  // All three routes give the same answer, so a difference in fields can come only from the method
  // called.
  fake_.on("POST", "/v1/mailbox/recurring-sends/preview", missing);
  fake_.on("POST", "/v1/mailbox/recurring-sends/:id/skip", missing);
  fake_.on("PATCH", "/v1/mailbox/recurring-sends/:id", missing);
  EXPECT_TRUE(call("recurringPreview", {{"rule", json::object()}}).error().fields.empty());
  EXPECT_TRUE(call("recurringSkip", {{"id", "ab"}}).error().fields.empty());
  EXPECT_EQ(call("recurringUpdate", {{"id", "ab"}, {"patch", json::object()}}).error().fields,
            (std::vector<std::string>{"a"}));
}

TEST_F(RecurringTest, AnswersWithoutABodyAreNoRecords) {
  // Status 204 carries no body. Both methods need a record to return, so even this successful
  // status becomes an error and not an empty result.
  fake_.on("DELETE", "/v1/mailbox/recurring-sends/:id", fake::status(204));
  fake_.on("POST", "/v1/mailbox/recurring-sends/:id/run", fake::status(204));
  EXPECT_EQ(call("recurringDelete", {{"id", "ab"}}).error().code, "unexpected_response");
  EXPECT_EQ(call("recurringRun", {{"id", "ab"}}).error().code, "unexpected_response");
}

TEST_F(RecurringTest, AnAuthFailureAfterTheRenewalIsFinal) {
  fake_.on("GET", "/v1/mailbox/recurring-sends", fake::error(401, "unauthorized", "Sign in again."));
  // Read before the call, because signing in may already have renewed the session.
  const int refreshes = boxes_.refreshes();
  auto listed = call("recurringList", json::object());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ErrorKind::Auth);
  // The first request, then one repeat after the renewal. The second 401 ends the call with no
  // third attempt.
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(boxes_.refreshes(), refreshes + 1);
}

TEST_F(RecurringTest, TheRateGateIsWaitedOutAndMovedOnlyByRequests) {
  // Closes the gate for 1,500 ms directly, without a request to the service.
  ApiError limited;
  limited.kind = ErrorKind::RateLimited;
  limited.retry_after_ms = 1'500;
  engine().state().rate_limit.note(limited);
  // The count is taken before the thread starts. Waiting for one more makes sure the call is
  // already held at the gate when the clock moves; otherwise the advance could come too early and
  // the call would wait for time that never passes.
  const std::size_t waits = clock_.waits();
  // The call blocks until the clock moves, so it needs a thread of its own.
  auto listed = std::async(std::launch::async, [&] { return call("recurringList", json::object()); });
  ASSERT_TRUE(clock_.wait_for_waits(waits + 1));
  // One millisecond short of the 1,500, and still nothing may have been sent.
  clock_.advance(1'499);
  EXPECT_TRUE(sent().empty());
  clock_.advance(1);
  auto done = listed.get();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(sent().size(), 1u);

  // A refusal to slow down closes the gate; a missing account does not touch it.
  fake_.on("GET", "/v1/mailbox/recurring-sends", fake::error(429, "rate_limited", "Slow down.").retry_after("2"));
  EXPECT_EQ(call("recurringList", json::object()).error().kind, ErrorKind::RateLimited);
  // The Retry-After header counts in seconds, so "2" closes the gate for 2,000 ms.
  EXPECT_EQ(engine().state().rate_limit.wait_ms(), 2'000);
  // Lets the gate run out, so that the 0 at the end shows the next failure did not close it again.
  clock_.advance(2'000);
  // Goes to rpc::call directly because the helper would overwrite accountId with mb1.
  auto nobody = rpc::call(engine(), "recurringList", {{"accountId", "nobody"}});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code, "account_not_found");
  EXPECT_EQ(engine().state().rate_limit.wait_ms(), 0);
}

}  // namespace
}  // namespace kw::recurring
