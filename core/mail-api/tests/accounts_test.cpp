/*
 * Tests the account records and endpoints at two levels. The record tests hand JSON to a type's
 * deserialize and compare the outcome with "ok" or the exact reason. The endpoint tests set a
 * route on the fake service, call the endpoint function through the fixture's client, and then
 * check the result and the request that the fake received. Repeated members are tested through the
 * client and not on parsed values, because a plain parse has already dropped them.
 */
#include "mail_api/accounts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
using test::FakeService;
namespace fake = test::fake;

// Reduces a decode to one string, "ok" or the reason. Each record type gets a function of the same
// signature, which lets one table hold readers of different types as plain function pointers.
template <class T>
std::string outcome(const json& value) {
  auto decoded = T::deserialize(value);
  return decoded ? "ok" : decoded.error();
}

// A login answer without the optional device and refresh token. It serves both as an accepted row
// in the table below and as the fake's answer in the login test.
const json LOGIN = json::parse(R"({"token":"t","expiresIn":"3600",
  "mailbox":{"id":"a1","address":"a@x.test"}})");

// Checks the wording of each refusal exactly, then reads two full records to check the values. The
// inputs go through a plain parse, so this test says nothing about members given twice.
TEST(AccountRecords, ReadersFollowTheStrictRules) {
  struct Case {
    std::string name;
    std::string (*read)(const json&);
    std::string input;
    std::string expected;
  };
  // Null is not treated alike everywhere: a null `device` counts as none, while a null
  // `mfaRequired` is refused as a wrong type. Where several members are absent only one is named,
  // so `{"expiresIn":"1"}` reports `token` although `mailbox` is absent too. Undeclared members
  // such as `x` are skipped.
  const std::vector<Case> cases = {
      {"login ok", outcome<LoginResponse>, LOGIN.dump(), "ok"},
      {"expiresIn number", outcome<LoginResponse>,
       R"({"token":"t","expiresIn":3600,"mailbox":{"id":"a","address":"b"}})",
       "invalid type: found an integer, expected a string"},
      {"mailbox lacks address", outcome<LoginResponse>, R"({"token":"t","expiresIn":"1","mailbox":{"id":"a"}})",
       "missing field `address`"},
      {"first missing named", outcome<LoginResponse>, R"({"expiresIn":"1"})", "missing field `token`"},
      {"null device is none", outcome<LoginResponse>,
       R"({"token":"t","expiresIn":"1","mailbox":{"id":"a","address":"b"},"device":null,"x":[1]})", "ok"},
      {"device not object", outcome<LoginResponse>,
       R"({"token":"t","expiresIn":"1","mailbox":{"id":"a","address":"b"},"device":"d"})",
       "invalid type: found a string, expected struct DeviceRef"},
      {"null answer", outcome<LoginResponse>, "null", "invalid type: found null, expected struct LoginResponse"},
      {"kind capital", outcome<SignInAnswer>, R"({"kind":"Mailbox"})",
       "unknown variant `Mailbox`, expected `account` or `mailbox`"},
      {"kind only account", outcome<SignInAnswer>, R"({"kind":"account"})", "ok"},
      {"account mfa null", outcome<SignInAnswer>, R"({"kind":"account","mfaRequired":null})",
       "invalid type: found null, expected a boolean"},
      {"no kind", outcome<SignInAnswer>, R"({"token":"t"})", "missing field `kind`"},
      {"sign-in null", outcome<SignInAnswer>, "null",
       "invalid type: found null, expected internally tagged enum SignInAnswer"},
      {"operator empty", outcome<OperatorLogin>, "{}", "ok"},
      {"operator mfa null", outcome<OperatorLogin>, R"({"mfaRequired":null})",
       "invalid type: found null, expected a boolean"},
      {"mailboxes empty", outcome<OperatorMailboxes>, R"({"mailboxes":[]})", "ok"},
      {"mailboxes missing", outcome<OperatorMailboxes>, "{}", "missing field `mailboxes`"},
      {"mailboxes map", outcome<OperatorMailboxes>, R"({"mailboxes":{}})",
       "invalid type: found a map, expected a sequence"},
      {"mailbox element lacks token", outcome<OperatorMailboxes>,
       R"({"mailboxes":[{"expiresIn":"1","mailbox":{"id":"a","address":"b"}}]})", "missing field `token`"},
      {"google pending", outcome<GoogleAppSession>, R"({"pending":true})", "ok"},
      {"device row", outcome<DeviceRow>,
       R"({"id":"d","name":"n","createdAt":"2024-01-01T00:00:00Z","lastUsedAt":"2024-01-02T00:00:00+02:00"})", "ok"},
      {"device row current null", outcome<DeviceRow>,
       R"({"id":"d","name":"n","createdAt":"2024-01-01T00:00:00Z","lastUsedAt":"2024-01-01T00:00:00Z","current":null})",
       "invalid type: found null, expected a boolean"},
      {"push missing", outcome<PushRegistration>, R"({"deviceId":"d","platform":"p"})", "missing field `registeredAt`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(json::parse(c.input)), c.expected) << c.name;

  // The value of `kind` decides which alternative the variant holds, here a LoginResponse.
  // `expiresIn` stays the text it was sent as, so "15m" is not turned into a number.
  auto answer = SignInAnswer::deserialize(json::parse(R"({"kind":"mailbox","token":"t","expiresIn":"15m",
    "mailbox":{"id":"a1","address":"A@x.test","color":"#fff"},"device":{"id":"d1","name":"n"}})"));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is_mailbox());
  const auto& login = std::get<LoginResponse>(answer->answer);
  EXPECT_EQ(login.expires_in, "15m");
  EXPECT_EQ(login.mailbox.color, "#fff");
  EXPECT_EQ(login.device->id, "d1");
  EXPECT_FALSE(login.refresh_token);

  // Times are stored as milliseconds since 1970 in UTC, with the offset taken off: 02:00:02+02:00
  // is 00:00:02 UTC, which gives 2000.
  auto row = DeviceRow::deserialize(json::parse(
      R"({"id":"d","name":"n","createdAt":"1970-01-01T00:00:01Z","lastUsedAt":"1970-01-01T02:00:02+02:00"})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->created_at_ms, 1000);
  EXPECT_EQ(row->last_used_at_ms, 2000);
}

using AccountEndpoints = EndpointTest;

// The blanks around the address and after the password must reach the service unchanged; trimming
// either would alter what the user typed. The body's members come out in key order (address,
// device, password) because nlohmann::json sorts object keys.
TEST_F(AccountEndpoints, LoginSendsSortedBodyWithoutAuthorization) {
  fake_.on("POST", "/v1/mailbox-auth/login", fake::json(LOGIN));
  auto answer = login(*client_, " A@x.test", "pw ", {"Linux computer", "linux"});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->mailbox.id, "a1");
  const auto req = fake_.last();
  EXPECT_FALSE(req.header("authorization"));
  EXPECT_EQ(req.body,
            R"({"address":" A@x.test","device":{"name":"Linux computer","platform":"linux"},"password":"pw "})");
}

TEST_F(AccountEndpoints, UndecodableTokenAnswerLeaksNoBodyBytes) {
  // The answer has a token but neither `expiresIn` nor `mailbox`, so the reader refuses it while a
  // secret is in the body.
  fake_.on("POST", "/v1/mailbox-auth/refresh", fake::json({{"token", "secret-token-value"}}));
  auto answer = refresh(*client_, "r1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "unexpected_response");
  EXPECT_EQ(answer.error().message.find("secret-token-value"), std::string::npos);
  // Holds when there is no detail at all and also when there is one without the text. It looks for
  // the shorter "secret", so a token cut off partway would be caught too.
  EXPECT_FALSE(answer.error().detail && answer.error().detail->dump().find("secret") != std::string::npos);
  EXPECT_EQ(fake_.last().json(), json({{"refreshToken", "r1"}}));
}

// Builds the full sentence that the client wraps around a reader's reason. read_sent returns the
// whole message, so the expected text needs the same wrapping.
std::string not_understood(std::string_view reason) {
  return fmt::format("Kestrelwing answered in a way this app does not understand ({}).", reason);
}

// Serves `body` as the answer and reads it with T's reader, as the endpoint functions do; the
// request is not marked as carrying tokens, so the reader's text shows in the error.
template <class T>
std::string read_sent(const ApiClient& client, FakeService& service, const std::string& body) {
  // The body is sent as raw text because a json value could not hold the same member twice. Calls
  // with other bodies register the same route again, and the checks rely on the newest answer
  // being the one served.
  service.on("POST", "/v1/record", fake::status(200, body, "application/json"));
  auto answer = client.send(client.unauthenticated(Method::Post, "/record"), T::deserialize);
  return answer ? "ok" : answer.error().message;
}

// The client's parse for decoders keeps note of repeated members, and these records refuse a
// repeat of a member they declare. The table covers the top level, nested records, list elements
// and the variant's own members.
TEST_F(AccountEndpoints, ADeclaredMemberGivenTwiceIsRefusedByItsOwnRecord) {
  // The members of a login after `token`, without braces, so that a row can put one or two tokens
  // in front and close the object itself.
  const std::string login_rest = R"("expiresIn":"1","mailbox":{"id":"a","address":"b"})";
  // Left open without its closing brace, so that a row can end it as it is or add `current` twice
  // first.
  const std::string row =
      R"({"id":"d","name":"n","createdAt":"2024-01-01T00:00:00Z","lastUsedAt":"2024-01-01T00:00:00Z")";
  struct Case {
    const char* name;
    std::string (*read)(const ApiClient&, FakeService&, const std::string&);
    std::string body;
    std::string reason;  // empty: read
  };
  // The order of the checks shows in two rows. A repeated `token` is reported ahead of the absent
  // `expiresIn` and `mailbox`, but a `token` of the wrong type is reported ahead of the repeated
  // `expiresIn` that follows it. Repeats of undeclared members, `x` and `__replayed`, are let
  // through.
  const std::vector<Case> cases = {
      {"token", read_sent<LoginResponse>, R"({"token":"a","token":"b",)" + login_rest + "}", "duplicate field `token`"},
      {"before a missing member", read_sent<LoginResponse>, R"({"token":"a","token":"b"})", "duplicate field `token`"},
      {"after an earlier wrong type", read_sent<LoginResponse>,
       R"({"token":1,"expiresIn":"1","expiresIn":"2","mailbox":{"id":"a","address":"b"}})",
       "invalid type: found an integer, expected a string"},
      {"in the mailbox", read_sent<LoginResponse>,
       R"({"token":"t","expiresIn":"1","mailbox":{"id":"a","address":"b","address":"c"}})",
       "duplicate field `address`"},
      {"in the device", read_sent<LoginResponse>,
       R"({"token":"t",)" + login_rest + R"(,"device":{"id":"d","name":"n","id":"e"}})", "duplicate field `id`"},
      {"undeclared members twice", read_sent<LoginResponse>,
       R"({"x":1,"x":[2],"__replayed":1,"__replayed":2,"token":"t",)" + login_rest + "}", ""},
      {"kind", read_sent<SignInAnswer>, R"({"kind":"mailbox","kind":"account"})", "duplicate field `kind`"},
      {"member of the variant", read_sent<SignInAnswer>,
       R"({"kind":"account","challengeToken":"c","challengeToken":null})", "duplicate field `challengeToken`"},
      {"operator login", read_sent<OperatorLogin>, R"({"mfaRequired":true,"mfaRequired":false})",
       "duplicate field `mfaRequired`"},
      {"mailboxes", read_sent<OperatorMailboxes>, R"({"mailboxes":[],"mailboxes":[]})", "duplicate field `mailboxes`"},
      {"second granted mailbox", read_sent<OperatorMailboxes>,
       R"({"mailboxes":[{"token":"t",)" + login_rest + R"(},{"token":"t","token":"u",)" + login_rest + "}]}",
       "duplicate field `token`"},
      {"google session", read_sent<GoogleAppSession>, R"({"pending":true,"email":"a","email":"b"})",
       "duplicate field `email`"},
      {"one device row", read_sent<DevicesResponse>,
       R"({"data":[)" + row + "}," + row + R"(,"current":true,"current":false}]})", "duplicate field `current`"},
      {"push registration", read_sent<PushRegistration>,
       R"({"deviceId":"d","platform":"p","registeredAt":"2024-01-01T00:00:00Z","registeredAt":"2024-01-02T00:00:00Z"})",
       "duplicate field `registeredAt`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(*client_, fake_, c.body), c.reason.empty() ? "ok" : not_understood(c.reason)) << c.name;
  }

  // A token-carrying answer refused for a repeated member still shows none of its bytes.
  fake_.on("POST", "/v1/mailbox-auth/login",
           fake::status(200, R"({"token":"secret-one","token":"secret-two",)" + login_rest + "}", "application/json"));
  auto answer = login(*client_, "a@x.test", "pw", {"Linux computer", "linux"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "unexpected_response");
  // The same kind of refusal reached through read_sent names the repeated field. `login` gives
  // only the fixed sentence for token answers, and no detail.
  EXPECT_EQ(answer.error().message, ServiceError::unexpected_token_answer().message);
  EXPECT_EQ(answer.error().detail, std::nullopt);
}

TEST_F(AccountEndpoints, RevokeEncodesTheIdAsOneSegmentAndDropsTheAnswer) {
  // A 204 has no body and still counts as success, since this endpoint returns nothing from the
  // answer.
  fake_.on("DELETE", "/v1/mailbox-auth/devices/:id", fake::status(204));
  ASSERT_TRUE(revoke_device(*client_, "tok", "a/b?c", "key-1"));
  const auto req = fake_.last();
  // The slash and the question mark are percent-encoded. Left as they are, `a/b?c` would add a
  // path segment and start a query, and the request would name another resource.
  EXPECT_EQ(req.path, "/v1/mailbox-auth/devices/a%2Fb%3Fc");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("idempotency-key"), "key-1");

  // The content of the answer is dropped, but it still has to be JSON or empty: plain text with
  // status 200 is an error.
  fake_.on("DELETE", "/v1/mailbox-auth/devices/:id", fake::status(200, "plain text", "text/plain"));
  auto plain = revoke_device(*client_, "tok", "d", "k");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "unexpected_response");
  EXPECT_FALSE(revoke_device(*client_, "tok", "", "k"));
}

TEST_F(AccountEndpoints, PushRegistrationAndWithdrawal) {
  // The answer is marked as replayed, for which the client adds a `__replayed` member to the
  // object. The reader has to skip that member and still give the registration.
  fake_.on("POST", "/v1/mailbox/devices",
           fake::json({{"deviceId", "d"}, {"platform", "linux"}, {"registeredAt", "2024-01-01T00:00:00Z"}}).replayed());
  auto reg = register_push(*client_, "tok", "linux", "push-1", "k1");
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ(reg->device_id, "d");
  // The `token` in this body is the push token; the mailbox token travels only in the
  // Authorization header.
  EXPECT_EQ(fake_.last().body, R"({"platform":"linux","token":"push-1"})");

  // The withdrawal names no device in its path or body. The service has the bearer token and the
  // idempotency key to go by.
  fake_.on("DELETE", "/v1/mailbox/devices", fake::status(204));
  ASSERT_TRUE(unregister_push(*client_, "tok", "k2"));
  const auto req = fake_.last();
  EXPECT_EQ(req.header("idempotency-key"), "k2");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_TRUE(req.body.empty());
}

// Both answers have a status and no body, so the error's code and kind come from the status alone:
// 404 gives `not_found` and 401 gives the Auth kind.
TEST_F(AccountEndpoints, ErrorsMapByStatus) {
  fake_.on("GET", "/v1/mailbox-auth/devices", fake::status(404));
  auto listed = devices(*client_, "tok");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "not_found");

  fake_.on("POST", "/v1/auth/login", fake::status(401));
  auto op = operator_login(*client_, "e@x.test", "pw");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().kind, ErrorKind::Auth);
  EXPECT_EQ(op.error().status, 401);
}

}  // namespace
}  // namespace kw::api
