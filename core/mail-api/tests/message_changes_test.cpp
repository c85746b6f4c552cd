/*
 * Tests of the calls that change messages: flags, snooze, delete, bulk actions, emptying the trash
 * and cancelling a schedule. The body builders are checked first on their own, where key order and
 * time limits are easiest to see. The fixture tests then send each change to the loopback fake,
 * comparing method, path, key and body. The last test covers ids refused before sending and the
 * answers that must decode.
 */
#include "mail_api/message_changes.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// Every call in these tests takes this key, and each request checked for it must carry it
// unchanged.
constexpr std::string_view KEY = "0b1c2d3e-4f50-4617-8283-949596979899";

using MessageChangeRequests = EndpointTest;

TEST(MessageChangeBodies, FlagsKeepTheirOrderSnoozeTimesAndBulkKeysAreSorted) {
  struct FlagsCase {
    // An unset member is left out, but false is a value and is written. An empty patch therefore
    // gives {} and not a list of defaults.
    FlagsPatch patch;
    const char* body;
  } flags[] = {
      {{}, "{}"},
      {{.folder = "archive"}, R"({"folder":"archive"})"},
      {{.unread = false, .starred = true, .folder = "trash"}, R"({"unread":false,"starred":true,"folder":"trash"})"},
      {{.unread = true, .folder = "inbox"}, R"({"unread":true,"folder":"inbox"})"},
  };
  for (const auto& c : flags) EXPECT_EQ(flags_body(c.patch), c.body);

  // Milliseconds since 1970 become UTC text with three decimals. -1 must round down into 1969 and
  // give .999, which division towards zero would get wrong. Times outside the years 0000 to 9999
  // become null, as the four-digit form cannot hold them; INT64_MAX checks the far end of the
  // range.
  struct SnoozeCase {
    std::optional<std::int64_t> until;
    json value;
  } snoozes[] = {
      {std::nullopt, nullptr},
      {1'700'000'000'000, "2023-11-14T22:13:20.000Z"},
      {1'700'000'000'007, "2023-11-14T22:13:20.007Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, nullptr},  // before year 0
      {253'402'300'800'000, nullptr},  // after year 9999
      {INT64_MAX, nullptr},
  };
  // value_or(0) only labels a failure; the missing time itself is passed on as none.
  for (const auto& c : snoozes) EXPECT_EQ(snooze_until_value(c.until), c.value) << c.until.value_or(0);

  const std::vector<std::string> ids{"m1"};
  // These keys come out in alphabetical order, unlike the flags body, which keeps its declared
  // order. fromFolder appears only when given.
  EXPECT_EQ(bulk_body("archive", ids, std::nullopt).dump(), R"({"action":"archive","conversation":true,"ids":["m1"]})");
  EXPECT_EQ(bulk_body("delete", ids, "trash").dump(),
            R"({"action":"delete","conversation":true,"fromFolder":"trash","ids":["m1"]})");
}

TEST_F(MessageChangeRequests, EachRequestCarriesItsMethodPathKeyAndBody) {
  // The answers differ on purpose: no content, unrelated JSON and an empty 200 all count as
  // success for the first three routes. The bulk route needs a body that fits its record.
  fake_.on("PATCH", "/v1/mailbox/messages/:id", fake::status(204));
  fake_.on("DELETE", "/v1/mailbox/messages/:id", fake::json({{"deleted", true}}));
  fake_.on("POST", "/v1/mailbox/trash/empty", fake::status(200));
  fake_.on("POST", "/v1/mailbox/messages/bulk", fake::json({{"done", 2}, {"failed", json::array()}}));
  const std::vector<std::string> ids{"m1"};
  struct Case {
    const char* name;
    std::function<bool()> send;
    const char* method;
    const char* path;
    // No value means an empty body. Snoozing with no time is not such a case: it sends an explicit
    // null. The id "a/b?c" must become a%2Fb%3Fc, or the question mark would start a query.
    std::optional<std::string> body;
  } cases[] = {
      {"flags", [&] { return update_flags(*client_, "t", KEY, "a/b?c", {.starred = true}).has_value(); }, "PATCH",
       "/v1/mailbox/messages/a%2Fb%3Fc", R"({"starred":true})"},
      {"snooze", [&] { return patch_message(*client_, "t", KEY, "m1", std::nullopt).has_value(); }, "PATCH",
       "/v1/mailbox/messages/m1", R"({"snoozeUntil":null})"},
      {"delete", [&] { return delete_message(*client_, "t", KEY, "m1").has_value(); }, "DELETE",
       "/v1/mailbox/messages/m1", std::nullopt},
      {"empty trash", [&] { return empty_trash(*client_, "t", KEY).has_value(); }, "POST", "/v1/mailbox/trash/empty",
       std::nullopt},
      {"bulk", [&] { return bulk(*client_, "t", KEY, "archive", ids, "inbox").has_value(); }, "POST",
       "/v1/mailbox/messages/bulk", R"({"action":"archive","conversation":true,"fromFolder":"inbox","ids":["m1"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must cause exactly one request, so earlier ones are dropped from the log first.
    fake_.clear_log();
    EXPECT_TRUE(c.send());
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto sent = fake_.last();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.header("idempotency-key"), std::string(KEY));
    EXPECT_EQ(sent.header("authorization"), "Bearer t");
    if (c.body) {
      EXPECT_EQ(sent.body, *c.body);
      EXPECT_EQ(sent.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(sent.body, "");
    }
  }
}

TEST_F(MessageChangeRequests, EmptyIdsAreRefusedAndAnswersDecodeAsTheirRecords) {
  // The whole error is compared, not just its code. No routes are registered yet, and the zero
  // count below confirms that nothing reached the service.
  for (auto refused :
       {update_flags(*client_, "t", KEY, "", {}).error(), patch_message(*client_, "t", KEY, "", 1).error(),
        delete_message(*client_, "t", KEY, "").error()}) {
    EXPECT_EQ(refused, ServiceError::empty_id());
  }
  EXPECT_EQ(cancel_schedule(*client_, "t", KEY, "").error(), ServiceError::empty_id());
  EXPECT_EQ(fake_.request_count(), 0u);

  // A bulk answer must be a BulkResult; the other changes take any answer.
  fake_.on("POST", "/v1/mailbox/messages/bulk", fake::status(204));
  const std::vector<std::string> ids{"m1"};
  // A 204 that would satisfy the other changes is an error here, because there is no result to
  // decode. It is classed as the server's fault.
  const auto empty = bulk(*client_, "t", KEY, "trash", ids, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "unexpected_response");
  EXPECT_EQ(empty.error().kind, ErrorKind::Server);

  // A small message without subject or body text, which the reader must still accept.
  const json detail = {{"id", "m1"},
                       {"folder", "drafts"},
                       {"from", "a@x.test"},
                       {"unread", false},
                       {"starred", false},
                       {"receivedAt", "2024-05-01T12:00:00Z"},
                       {"attachments", json::array()}};
  // The answer is marked as replayed and must decode like a first one.
  fake_.on("DELETE", "/v1/mailbox/messages/:id/schedule", fake::json(detail).replayed());
  const auto cancelled = cancel_schedule(*client_, "t", KEY, "m1");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->row.folder, "drafts");
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/messages/m1/schedule");
  EXPECT_EQ(fake_.last().header("idempotency-key"), std::string(KEY));

  // The same route now refuses, and the service's own code must survive.
  fake_.on("DELETE", "/v1/mailbox/messages/:id/schedule", fake::error(404, "not_found", "Gone."));
  EXPECT_EQ(cancel_schedule(*client_, "t", KEY, "m1").error().code, "not_found");
}

}  // namespace
}  // namespace kw::api
