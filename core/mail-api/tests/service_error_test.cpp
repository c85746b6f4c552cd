/*
 * Checks how a failed exchange with the service becomes a ServiceError that a caller can show and
 * act on. A status, a body and an optional delay go into `from_status`, which takes what it can
 * from a JSON body and falls back on codes and texts chosen by the status. Other constructors
 * cover undecodable answers, transport failures, cancelling and an empty id. `to_api_error` and
 * `to_result` carry the error on without its status. No server is involved; the redaction registry
 * is the one state shared between tests.
 */
#include "mail_api/service_error.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "kw_base/redact.hpp"

namespace kw::api {
namespace {

using nlohmann::json;

// After its name a row holds the inputs of `from_status`, then the expected error. `header_delay`
// and `retry` are both milliseconds but may differ, since the body's detail can also give a delay.
// Empty braces mean no value in an optional column.
struct StatusCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  std::optional<std::uint64_t> header_delay;
  ErrorKind kind;
  std::string code;
  std::string message;
  std::vector<std::string> fields;
  std::optional<json> detail;
  std::optional<std::uint64_t> retry;
};

const std::string REFUSED_401 = "The request was refused (401).";
const std::string SERVER_MESSAGE = "Kestrelwing had a problem. Try again in a moment.";
const std::string RATE_MESSAGE = "Too many requests \xE2\x80\x94 trying again shortly.";

TEST(ServiceErrorFromStatus, MapsEveryRowOfTheTable) {
  const json detail_5000 = {{"retryAfterMs", 5000}};
  // The rows fix an order of preference. The code is the body's `error.code` if that is a
  // non-empty string, else a default for the status. The message is `error.message`, then the
  // top-level `message`, then a text for the status. A 400 with a list of messages and no error
  // object becomes Validation: from ["Name is required.","Too long.",3] the number is dropped,
  // both strings become `fields` and the first is the message. A header delay beats the detail, so
  // 30000 wins over 5000, and 99999999999 is cut to 3600000.
  const std::vector<StatusCase> cases = {
      {"401 empty", 401, "", {}, ErrorKind::Auth, "unauthorized", REFUSED_401, {}, {}, {}},
      {"400 with fields",
       400,
       R"({"message":["Name is required.","Too long.",3]})",
       {},
       ErrorKind::Validation,
       "validation",
       "Name is required.",
       {"Name is required.", "Too long."},
       {},
       {}},
      {"400 with one message",
       400,
       R"({"message":"Bad folder."})",
       {},
       ErrorKind::Refused,
       "refused",
       "Bad folder.",
       {},
       {},
       {}},
      {"400 with an empty list",
       400,
       R"({"message":[]})",
       {},
       ErrorKind::Refused,
       "refused",
       "The request was refused (400).",
       {},
       {},
       {}},
      {"400 error object never gives fields",
       400,
       R"({"error":{"code":"draft_conflict","message":"Changed elsewhere."},"message":["x"]})",
       {},
       ErrorKind::Refused,
       "draft_conflict",
       "Changed elsewhere.",
       {},
       {},
       {}},
      {"403", 403, "", {}, ErrorKind::Refused, "forbidden", "The request was refused (403).", {}, {}, {}},
      {"404 empty code",
       404,
       R"({"error":{"code":"","message":""}})",
       {},
       ErrorKind::Refused,
       "not_found",
       "The request was refused (404).",
       {},
       {},
       {}},
      {"409", 409, "", {}, ErrorKind::Refused, "conflict", "The request was refused (409).", {}, {}, {}},
      {"413", 413, "", {}, ErrorKind::Refused, "too_large", "The request was refused (413).", {}, {}, {}},
      {"422 plain",
       422,
       R"({"other":1})",
       {},
       ErrorKind::Refused,
       "refused",
       "The request was refused (422).",
       {},
       {},
       {}},
      {"429 header wins",
       429,
       R"({"error":{"code":"slow_down","detail":{"retryAfterMs":5000}}})",
       30000,
       ErrorKind::RateLimited,
       "slow_down",
       RATE_MESSAGE,
       {},
       detail_5000,
       30000},
      {"429 detail delay",
       429,
       R"({"error":{"detail":{"retryAfterMs":5000}}})",
       {},
       ErrorKind::RateLimited,
       "rate_limited",
       RATE_MESSAGE,
       {},
       detail_5000,
       5000},
      {"429 fraction ignored",
       429,
       R"({"error":{"detail":{"retryAfterMs":5000.5}}})",
       {},
       ErrorKind::RateLimited,
       "rate_limited",
       RATE_MESSAGE,
       {},
       json{{"retryAfterMs", 5000.5}},
       {}},
      {"429 negative ignored",
       429,
       R"({"error":{"detail":{"retryAfterMs":-5}}})",
       {},
       ErrorKind::RateLimited,
       "rate_limited",
       RATE_MESSAGE,
       {},
       json{{"retryAfterMs", -5}},
       {}},
      {"429 delay elsewhere not read",
       429,
       R"({"retryAfterMs":5000,"error":{"retryAfterMs":5000}})",
       {},
       ErrorKind::RateLimited,
       "rate_limited",
       RATE_MESSAGE,
       {},
       {},
       {}},
      {"429 huge detail clamped",
       429,
       R"({"error":{"detail":{"retryAfterMs":99999999999}}})",
       {},
       ErrorKind::RateLimited,
       "rate_limited",
       RATE_MESSAGE,
       {},
       json{{"retryAfterMs", 99999999999LL}},
       3600000},
      {"502 html",
       502,
       "<html><body>Bad gateway</body></html>",
       {},
       ErrorKind::Server,
       "server_error",
       SERVER_MESSAGE,
       {},
       {},
       {}},
      {"503 with header delay", 503, "", 2000, ErrorKind::Server, "server_error", SERVER_MESSAGE, {}, {}, 2000},
      {"null detail",
       409,
       R"({"error":{"code":"c","message":"m","detail":null}})",
       {},
       ErrorKind::Refused,
       "c",
       "m",
       {},
       {},
       {}},
      {"error not an object",
       404,
       R"({"error":"nope","message":"Gone."})",
       {},
       ErrorKind::Refused,
       "not_found",
       "Gone.",
       {},
       {},
       {}},
      {"members of wrong types",
       418,
       R"({"error":{"code":7,"message":false,"detail":[1]}})",
       {},
       ErrorKind::Refused,
       "refused",
       "The request was refused (418).",
       {},
       json{1},
       {}},
      {"body code at any status",
       500,
       R"({"error":{"code":"maintenance","message":"Back soon."}})",
       {},
       ErrorKind::Server,
       "maintenance",
       "Back soon.",
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceError e = ServiceError::from_status(c.status, c.body, c.header_delay);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.fields, c.fields);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.retry_after_ms, c.retry);
    EXPECT_EQ(e.status, c.status);
  }
}

TEST(ServiceErrorFromStatus, ConvertsToApiErrorWithoutTheStatus) {
  // The delay is kept although the status is 400, so a header delay is not tied to 429 or 503.
  const ServiceError e = ServiceError::from_status(400, R"({"message":["a","b"]})", 1500);
  const ApiError a = e.to_api_error();
  EXPECT_EQ(a.kind, ErrorKind::Validation);
  EXPECT_EQ(a.code, "validation");
  EXPECT_EQ(a.message, "a");
  EXPECT_EQ(a.fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.retry_after_ms, 1500u);
  const kw::Result<int> r = to_result(ServiceResult<int>(std::unexpected(e)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), a);
}

TEST(ServiceErrorFromStatus, ServiceTextsAreScrubbedOfSecretsTheyEcho) {
  // Registration lasts for the rest of the process, so this text must not appear in the expected
  // values of another test in the same program.
  RedactionRegistry::register_text("pw-hunter-2024", RedactionKind::Password);
  // The password sits in the message, in an array and inside a longer string in a nested object,
  // so the scrub has to walk the whole detail. The number 3 comes through unchanged.
  const ServiceError coded =
      ServiceError::from_status(400, R"({"error":{"code":"weak","message":"pw-hunter-2024 is too weak",
                "detail":{"sent":["pw-hunter-2024",{"again":"x pw-hunter-2024 y"}],"n":3}}})",
                                std::nullopt);
  EXPECT_EQ(coded.message, "<password> is too weak");
  EXPECT_EQ(coded.detail, json({{"sent", {"<password>", {{"again", "x <password> y"}}}}, {"n", 3}}));
  const ServiceError listed = ServiceError::from_status(400, R"({"message":["pw-hunter-2024 is too weak"]})", {});
  EXPECT_EQ(listed.fields, (std::vector<std::string>{"<password> is too weak"}));
  EXPECT_EQ(listed.message, "<password> is too weak");
  // What the user needs to read stays.
  const ServiceError flat = ServiceError::from_status(401, R"({"message":"ann@x.test: no pw-hunter-2024"})", {});
  // The address comes through and the password doesn't: the scrub here replaces registered secrets
  // and leaves an e-mail address in the text.
  EXPECT_EQ(flat.message, "ann@x.test: no <password>");
  const ServiceError undecodable = ServiceError::unexpected_response("last read: 'pw-hunter-2024'", "pw-hunter-2024");
  EXPECT_EQ(undecodable.message.find("pw-hunter-2024"), std::string::npos) << undecodable.message;
  EXPECT_EQ(undecodable.detail, json("<password>"));
}

TEST(ServiceErrorFromStatus, ABodyNestedTooDeepIsReadAsNoBody) {
  // Refusing 60000 levels drops the whole body, not just the detail: the readable code "slow" and
  // message "m" are lost too, and the error is built from the status 429 alone.
  const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
  const ServiceError e =
      ServiceError::from_status(429, R"({"error":{"code":"slow","message":"m","detail":)" + deep + "}}", std::nullopt);
  EXPECT_EQ(e.kind, ErrorKind::RateLimited);
  EXPECT_EQ(e.code, "rate_limited");
  EXPECT_EQ(e.message, RATE_MESSAGE);
  EXPECT_EQ(e.detail, std::nullopt);
  // At the limit the detail is kept, and moves on into the engine's error.
  const std::string at_limit = std::string(254, '[') + std::string(254, ']');
  // The 254 arrays lie inside the body's object and its `error` object, which makes 256 levels in
  // all.
  ServiceError kept = ServiceError::from_status(409, R"({"error":{"code":"c","detail":)" + at_limit + "}}", {});
  ASSERT_TRUE(kept.detail);
  EXPECT_EQ(kept.detail->dump(), at_limit);
  // The rvalue call may move the detail out of `kept`, so the result is compared with the input
  // text and `kept` isn't read again.
  EXPECT_EQ(std::move(kept).to_api_error().detail->dump(), at_limit);
}

// Seconds become whole milliseconds, and two outcomes are kept apart: text that isn't a number
// gives no value, while a number gives one between 0 and an hour. Thus "2.5E-1" is 0.25 s or 250
// ms, "-3" becomes 0, and "0.0004" is 0.4 ms and also becomes 0.
TEST(RetryAfter, ReadsDecimalSecondsAndRefusesTheRest) {
  const std::uint64_t max = 3'600'000;
  // "1e400" is too large for a double and "1e-400" too small, yet neither counts as unreadable:
  // they end at the ceiling and at 0. "99999999999999999999" doesn't fit in 64 bits, so it has to
  // be clamped before it becomes an integer.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"120", 120000},
      {"0.25", 250},
      {"1.5", 1500},
      {"-3", 0},
      {"0", 0},
      {" 2 ", 2000},
      {"\t7", 7000},
      {"+4", 4000},
      {"1e2", 100000},
      {"2.5E-1", 250},
      {".5", 500},
      {"5.", 5000},
      {"0.0004", 0},
      {"nan", 0},
      {"inf", max},
      {"-inf", 0},
      {"1e400", max},
      {"-1e400", 0},
      {"1e-400", 0},
      {"99999999999999999999", max},
      {"7200", max},  // two hours: clamped to one
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"3\xE9", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_retry_after(value), expected);
  }
}

TEST(UnexpectedResponse, KeepsThreeHundredBytesAndMendsACutCharacter) {
  const std::string long_body(1000, 'a');
  const ServiceError e = ServiceError::unexpected_response("expected value", long_body);
  EXPECT_EQ(e.kind, ErrorKind::Server);
  EXPECT_EQ(e.code, "unexpected_response");
  EXPECT_EQ(e.message, "Kestrelwing answered in a way this app does not understand (expected value).");
  EXPECT_EQ(e.detail, json(std::string(300, 'a')));
  EXPECT_EQ(e.status, std::nullopt);

  // "€" is three bytes; one starting at byte 299 is cut after its first two.
  const std::string straddling = std::string(299, 'b') + "\xE2\x82\xAC" + "tail";
  // The replacement character itself takes three bytes, so the detail is 299 + 3 = 302 bytes long.
  // The cut comes first and the mending after it, which is why the result may pass 300.
  EXPECT_EQ(ServiceError::unexpected_response("x", straddling).detail, json(std::string(299, 'b') + "\xEF\xBF\xBD"));
  EXPECT_EQ(ServiceError::unexpected_response("x", "<html>").detail, json("<html>"));

  // This constructor takes no argument, so no part of the answer can reach the message or the
  // detail.
  const ServiceError secret = ServiceError::unexpected_token_answer();
  EXPECT_EQ(secret.code, "unexpected_response");
  EXPECT_EQ(secret.detail, std::nullopt);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements depends on how far the bytes could still begin a valid character.
  // E2 82 could, so the pair counts as one. C0 never can, A0 can't follow ED and 90 can't follow
  // F4, so there each byte is replaced on its own. Some literals are split because a hex escape
  // would otherwise take in the next letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},                  // overlong: each byte
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(ServiceErrorConstructors, CarryTheirCodesAndMessages) {
  EXPECT_EQ(ServiceError::network("boom").message,
            "Can't reach Kestrelwing. Check your connection and try again. (boom)");
  // The transport's text names the URL twice. Both are cut out and the words around them stay,
  // hence "to : refused ()", so ids and queries in a URL don't reach the message.
  const ServiceError t = ServiceError::from_transport(
      "Failed to connect to http://127.0.0.1:9/v1/a?b=c: refused (http://127.0.0.1:9/v1/a?b=c)",
      "http://127.0.0.1:9/v1/a?b=c");
  EXPECT_EQ(t.message,
            "Can't reach Kestrelwing. Check your connection and try again. (Failed to connect to : refused ())");
  EXPECT_EQ(t.code, "network");
  EXPECT_TRUE(ServiceError::cancelled().is_cancelled());
  EXPECT_FALSE(ServiceError::network("x").is_cancelled());
  const ServiceError empty = ServiceError::empty_id();
  EXPECT_EQ(empty.kind, ErrorKind::Refused);
  EXPECT_EQ(empty.code, "empty_id");
  EXPECT_EQ(empty.message, "An empty id cannot be sent to the service.");
}

}  // namespace
}  // namespace kw::api
