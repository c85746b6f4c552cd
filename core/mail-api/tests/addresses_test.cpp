/*
 * Tests the address, alias, inbox and usage records and the endpoints that read or change them.
 * The record tests compare each reader's outcome with an exact reason and then check one full view
 * value by value. The endpoint tests make their calls first and go through the fake's request log
 * afterwards, where the entries stand in call order. The last test checks how refusals and
 * unreadable answers come back as errors.
 */
#include "mail_api/addresses.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// A member without the outer braces, so that rows can add further members after it. The address
// has mixed case to show that it comes back as it was sent.
const std::string MAILBOX = R"("mailbox":{"id":"mb1","address":"Ann@X.test"})";

TEST(AddressRecords, ReadersFollowTheReadingRules) {
  struct Case {
    std::string name;
    std::string (*read)(const std::string&);
    std::string input;
    std::string expected;
  };
  // Null is accepted for `usage`, `displayName` and an alias's `active`, but refused for
  // `canManage`, `aliases` and an inbox's flags. For the counts, 18446744073709551615 is the
  // largest u64 and is read, -1 is an integer out of range, and 2.5 is a wrong type, so the last
  // two are worded differently.
  const std::vector<Case> cases = {
      {"mailbox alone", outcome<AddressesView>, "{" + MAILBOX + "}", "ok"},
      {"no mailbox", outcome<AddressesView>, R"({"canManage":true})", "missing field `mailbox`"},
      {"null answer", outcome<AddressesView>, "null", "invalid type: found null, expected struct AddressesView"},
      {"usage null", outcome<AddressesView>, "{" + MAILBOX + R"(,"usage":null,"x":{"y":1}})", "ok"},
      {"canManage null", outcome<AddressesView>, "{" + MAILBOX + R"(,"canManage":null})",
       "invalid type: found null, expected a boolean"},
      {"aliases null", outcome<AddressesView>, "{" + MAILBOX + R"(,"aliases":null})",
       "invalid type: found null, expected a sequence"},
      {"mailbox without id", outcome<AddressesView>, R"({"mailbox":{"address":"a"}})", "missing field `id`"},
      {"displayName null", outcome<AddressMailbox>, R"({"id":"a","address":"b","displayName":null})", "ok"},
      {"alias nulls", outcome<AliasView>, R"({"id":"a","address":"b","localPart":null,"domain":null,"active":null})",
       "ok"},
      {"alias without address", outcome<AliasView>, R"({"id":"a"})", "missing field `address`"},
      {"alias active text", outcome<AliasView>, R"({"id":"a","address":"b","active":"no"})",
       "invalid type: found a string, expected a boolean"},
      {"inbox flags", outcome<InboxView>, R"({"id":"i","address":"b","loginEnabled":true,"unknown":1})", "ok"},
      {"inbox flag null", outcome<InboxView>, R"({"id":"i","address":"b","isMe":null})",
       "invalid type: found null, expected a boolean"},
      {"usage big", outcome<AddressUsage>, R"({"domain":"d","used":18446744073709551615,"max":null})", "ok"},
      {"usage negative", outcome<AddressUsage>, R"({"domain":"d","used":-1})",
       "invalid value: found an integer out of range, expected u64"},
      {"usage fraction", outcome<AddressUsage>, R"({"domain":"d","used":1,"max":2.5})",
       "invalid type: found a floating-point number, expected u64"},
      {"usage without used", outcome<AddressUsage>, R"({"domain":"d"})", "missing field `used`"},
      {"usage used text", outcome<AddressUsage>, R"({"domain":"d","used":"4"})",
       "invalid type: found a string, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;

  // A member given twice keeps its last value, at every depth.
  auto view = AddressesView::deserialize(*kw::json::parse(
      R"({"mailbox":{"id":"a","address":"x","address":"y","displayName":"N"},"canManage":false,"canManage":true,
          "aliases":[{"id":"1","address":"s@y","active":false}],
          "inboxes":[{"id":"i","address":"i@y","catchAll":true}],"usage":{"domain":"Y","used":3,"max":9}})",
      kw::json::Repeats::Noted));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->mailbox, (AddressMailbox{"a", "y", "N"}));
  EXPECT_TRUE(view->can_manage);
  // The alias left out `localPart` and `domain`, which read as no value and not as empty text.
  EXPECT_EQ(view->aliases, (std::vector<AliasView>{{"1", "s@y", std::nullopt, std::nullopt, false}}));
  // Inbox flags that are left out read as false, so only the one given, `catchAll`, is true.
  EXPECT_EQ(view->inboxes.at(0), (InboxView{"i", "i@y", std::nullopt, false, true, false}));
  EXPECT_EQ(view->usage, (AddressUsage{"Y", 3, 9}));
}

using AddressEndpoints = EndpointTest;

// Makes five calls and then checks the log by index, so the order of the calls and of the entries
// below must stay in step.
TEST_F(AddressEndpoints, RequestsCarryTheTokenAndNoKeyOrAccept) {
  fake_.on("GET", "/v1/mailbox/addresses", fake::json(json::parse("{" + MAILBOX + "}")));
  fake_.on("POST", "/v1/mailbox/aliases", fake::json({{"id", "al1"}, {"address", "sales@x.test"}}, 201));
  fake_.on("DELETE", "/v1/mailbox/aliases/:id", fake::status(204));
  // A 200 with an empty body counts as success here, just as a 204 does.
  fake_.on("DELETE", "/v1/mailbox/me", fake::status(200));

  auto view = addresses(*client_, "tok");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->mailbox.address, "Ann@X.test");
  auto alias = create_alias(*client_, "tok", " Sales ");
  ASSERT_TRUE(alias) << alias.error().message;
  EXPECT_EQ(alias->id, "al1");
  EXPECT_TRUE(remove_alias(*client_, "tok", "a/b"));
  EXPECT_TRUE(delete_mailbox(*client_, "tok", "a b"));
  // An empty confirmation is still sent, as `confirm=`. Leaving the parameter out would hide from
  // the service that the text was empty.
  EXPECT_TRUE(delete_mailbox(*client_, "tok", ""));

  const auto log = fake_.requests();
  // Asserted and not merely expected, because the lines below index the log up to entry 4.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method + " " + log[0].path, "GET /v1/mailbox/addresses");
  EXPECT_EQ(log[1].method + " " + log[1].path, "POST /v1/mailbox/aliases");
  EXPECT_EQ(log[1].body, R"({"localPart":" Sales "})");
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  // In the path the slash becomes %2F, while in the query the blank of "a b" becomes a plus sign:
  // the two parts of a URL are encoded by different rules.
  EXPECT_EQ(log[2].method + " " + log[2].path, "DELETE /v1/mailbox/aliases/a%2Fb");
  EXPECT_EQ(log[3].path + "?" + log[3].query, "/v1/mailbox/me?confirm=a+b");
  EXPECT_EQ(log[4].query, "confirm=");
  for (const auto& r : log) {
    EXPECT_EQ(r.header("authorization"), "Bearer tok") << r.path;
    EXPECT_FALSE(r.header("idempotency-key")) << r.path;
    // No Accept of its own: at most the HTTP client's default.
    EXPECT_EQ(r.header("accept").value_or("*/*"), "*/*") << r.path;
  }
}

TEST_F(AddressEndpoints, FailuresComeBackAsTheServiceErrors) {
  // An answer without its mailbox: unexpected, with the body's first 300 bytes as detail.
  const std::string body = R"({"canManage":true,"pad":")" + std::string(400, 'x') + R"("})";
  fake_.on("GET", "/v1/mailbox/addresses", fake::status(200, body, "application/json"));
  auto view = addresses(*client_, "tok");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, "unexpected_response");
  EXPECT_EQ(view.error().message,
            "Kestrelwing answered in a way this app does not understand (missing field `mailbox`).");
  EXPECT_EQ(view.error().detail, json(body.substr(0, 300)));

  // A refused alias: 400 with field messages is Validation with those fields.
  fake_.on("POST", "/v1/mailbox/aliases",
           fake::json({{"message", {"That address is already taken."}}, {"statusCode", 400}}, 400));
  auto alias = create_alias(*client_, "tok", "sales");
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().kind, ErrorKind::Validation);
  EXPECT_EQ(alias.error().fields, std::vector<std::string>{"That address is already taken."});

  fake_.on("DELETE", "/v1/mailbox/aliases/:id", fake::error(404, "not_found", "No such alias."));
  auto gone = remove_alias(*client_, "tok", "al9");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
  // Setting the route again replaces the 404. A 200 with plain text is an error even though
  // removing an alias returns nothing.
  fake_.on("DELETE", "/v1/mailbox/aliases/:id", fake::status(200, "done", "text/plain"));
  auto plain = remove_alias(*client_, "tok", "al9");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "unexpected_response");

  // An empty id is refused before anything is sent.
  fake_.clear_log();
  auto empty = remove_alias(*client_, "tok", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "empty_id");
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace kw::api
