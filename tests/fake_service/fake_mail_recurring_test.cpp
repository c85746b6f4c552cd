/*
 * Checks the recurring sends at two levels. The first test calls recurring_times directly with a
 * table of rules and compares UTC texts, covering clock changes, working days and rules that do
 * not read. The second starts a fake service and drives it through the API client: it logs in,
 * creates a send, pauses, resumes, skips and runs it. That test is one sequence in which each step
 * relies on the state the previous one left, under a clock set by hand.
 */
#include "fake_mail_recurring.hpp"

#include <gtest/gtest.h>

#include "fake_mail.hpp"
#include "kw_base/time.hpp"
#include "mail_api/client.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

// Throws on a text that does not parse, so a mistyped time in a test fails at once.
std::int64_t at(const char* text) { return time::parse_rfc3339_ms(text).value(); }

// Comparing texts instead of numbers lets a failed check show readable times.
std::vector<std::string> texts(const std::vector<std::int64_t>& times) {
  std::vector<std::string> out;
  for (const auto t : times) out.push_back(time::utc_seconds_text(t));
  return out;
}

TEST(FakeRecurringSchedule, EveryFrequencyInTheRulesZone) {
  struct Case {
    const char* name;
    json rule;
    const char* after;
    std::vector<std::string> want;
  };
  // The wanted times are in UTC, so a change of offset shows in them: New York's 02:30 is 07:30Z
  // on 8 March and 06:30Z on 10 March. An empty list is wanted where the rule does not read.
  const std::vector<Case> cases = {
      {"daily across New York's spring change: 02:30 is 03:30",
       {{"frequency", "daily"}, {"time", "02:30"}, {"timezone", "America/New_York"}, {"startsOn", "2025-03-08"}},
       "2025-03-01T00:00:00Z",
       {"2025-03-08T07:30:00Z", "2025-03-09T07:30:00Z", "2025-03-10T06:30:00Z"}},
      {"daily across Berlin's autumn change: the later 02:30",
       {{"frequency", "daily"}, {"time", "02:30"}, {"timezone", "Europe/Berlin"}, {"startsOn", "2025-10-25"}},
       "2025-10-01T00:00:00Z",
       {"2025-10-25T00:30:00Z", "2025-10-26T01:30:00Z", "2025-10-27T01:30:00Z"}},
      {"weekly Sunday on working days: the Friday before, the start day when that is earlier",
       {{"frequency", "weekly"},
        {"weekday", 7},
        {"time", "09:00"},
        {"timezone", "UTC"},
        {"startsOn", "2025-01-04"},
        {"businessDaysOnly", true}},
       "2025-01-01T00:00:00Z",
       {"2025-01-04T09:00:00Z", "2025-01-10T09:00:00Z", "2025-01-17T09:00:00Z"}},
      {"every 30 days from 31 January, working days",
       {{"frequency", "every_30_days"},
        {"time", "09:00"},
        {"timezone", "UTC"},
        {"startsOn", "2025-01-31"},
        {"businessDaysOnly", true}},
       "2025-01-01T00:00:00Z",
       {"2025-01-31T09:00:00Z", "2025-02-28T09:00:00Z", "2025-04-01T09:00:00Z"}},
      {"month end on working days",
       {{"frequency", "month_end"},
        {"time", "18:30"},
        {"timezone", "Europe/Oslo"},
        {"startsOn", "2025-05-01"},
        {"businessDaysOnly", true}},
       "2025-05-01T00:00:00Z",
       {"2025-05-30T16:30:00Z", "2025-06-30T16:30:00Z", "2025-07-31T16:30:00Z"}},
      {"an unknown zone",
       {{"frequency", "daily"}, {"time", "09:00"}, {"timezone", "Mars/Olympus"}, {"startsOn", "2025-01-01"}},
       "2025-01-01T00:00:00Z",
       {}},
      {"an unknown frequency",
       {{"frequency", "monthly"}, {"time", "09:00"}, {"timezone", "UTC"}, {"startsOn", "2025-01-01"}},
       "2025-01-01T00:00:00Z",
       {}},
      {"a one-digit hour",
       {{"frequency", "daily"}, {"time", "9:00"}, {"timezone", "UTC"}, {"startsOn", "2025-01-01"}},
       "2025-01-01T00:00:00Z",
       {}},
  };
  // Asks for three times per rule; the case's name is printed with a failure, as all cases share
  // this line.
  for (const auto& c : cases) EXPECT_EQ(texts(recurring_times(c.rule, at(c.after), 3)), c.want) << c.name;
}

TEST(FakeRecurringSends, ScheduleFromTheRuleAndARunThatRunsForTwoReads) {
  time::ManualClock clock;
  time::ScopedClock scoped{clock};
  // Set before the service and the send exist, because the schedule is worked out from the current
  // time. From 10 March the first month end is 31 March.
  clock.set_wall_ms(at("2025-03-10T08:00:00Z"));
  FakeService fake;
  FakeMailboxes boxes{fake};
  FakeMail mail{fake, boxes};
  boxes.add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "", .color = ""});
  // The send below names t1, and creating it would be refused if the mailbox had no such template.
  mail.templates().add_template("mb1", {.id = "t1", .name = "Monthly", .subject = "News", .html = "<p>x</p>"});
  auto client = api::ApiClient::create(fake.url("/v1")).value();
  auto login = client->send(client->unauthenticated(Method::Post, "/mailbox-auth/login")
                                .json_body({{"address", "ann@x.test"}, {"password", "pw"}}));
  ASSERT_TRUE(login);
  const std::string token = (*login)["token"].get<std::string>();
  // Sends a body only when one is given. A failed call is recorded with its path and yields a null
  // json, so the missing answer is never dereferenced.
  const auto call = [&](Method method, const std::string& path, const json& body = nullptr) {
    auto request = client->request(method, path, token);
    auto answer = client->send(body.is_null() ? std::move(request) : std::move(request).json_body(body));
    EXPECT_TRUE(answer) << path;
    return answer ? *answer : json();
  };

  const json created = call(Method::Post, "/mailbox/recurring-sends",
                            {{"name", "End of month"},
                             {"templateId", "t1"},
                             {"recipients", {{{"email", "bo@y.test"}}, {{"email", "cy@y.test"}}}},
                             {"frequency", "month_end"},
                             {"time", "09:00"},
                             {"timezone", "America/New_York"},
                             {"startsOn", "2025-03-01"},
                             {"endKind", "never"},
                             {"status", "active"}});
  // New York is four hours behind UTC by the end of March, so 09:00 there is 13:00Z.
  EXPECT_EQ(created["nextRunAt"], "2025-03-31T13:00:00Z");
  EXPECT_EQ(created["upcoming"][1], "2025-04-30T13:00:00Z");
  EXPECT_EQ(created["summary"], "Last day of every month at 09:00");
  const std::string id = created["id"].get<std::string>();
  const std::string path = "/mailbox/recurring-sends/" + id;

  // Pausing clears only the next run. Resuming works it out again from the rule, and as the clock
  // has not moved the same time returns.
  EXPECT_EQ(call(Method::Patch, path, {{"status", "paused"}})["nextRunAt"], nullptr);
  EXPECT_EQ(call(Method::Patch, path, {{"status", "active"}})["nextRunAt"], "2025-03-31T13:00:00Z");
  // Skipping moves on from the run that was due, so the second upcoming time becomes the next.
  EXPECT_EQ(call(Method::Post, path + "/skip")["nextRunAt"], "2025-04-30T13:00:00Z");

  const json started = call(Method::Post, path + "/run");
  // The run starts with two reads left to show as running, and each GET uses one up. The third GET
  // finds none left and finishes the run, so an extra read before this loop would break the
  // expectations.
  for (int read = 0; read < 2; ++read) {
    const json running = call(Method::Get, path);
    EXPECT_EQ(running["runs"][0]["status"], "running") << read;
    EXPECT_EQ(running["lastRunStatus"], "running");
  }
  const json sent = call(Method::Get, path);
  EXPECT_EQ(sent["runs"][0]["id"], started["runId"]);
  EXPECT_EQ(sent["runs"][0]["status"], "sent");
  // One result is made for each of the two recipients given at creation.
  EXPECT_EQ(sent["runs"][0]["sentCount"], 2);
  EXPECT_EQ(sent["runs"][0]["results"].size(), 2u);
  // The count goes up when a run finishes, not when it starts.
  EXPECT_EQ(sent["runCount"], 1);
  EXPECT_EQ(sent["lastRunStatus"], "sent");
}

}  // namespace
}  // namespace kw::test
