/*
 * Tests the reading of templates and signatures at two levels. The record tests feed JSON text to
 * the readers in memory and check the values or the words of the refusal. The endpoint tests call
 * the client functions against a fake service, where an answer must be set with `on` before the
 * call and setting the same route again replaces it. The fake logs its requests, so paths, headers
 * and the absence of a request can be checked. A last test uses no fake, to get a connection
 * failure.
 */
#include "mail_api/templates.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// Gives "ok" or the reader's error as text, the shape the case table needs. "not json" matches no
// expected value there, so a typo in a test's input can't pass as a refusal by the reader.
std::string list_outcome(const std::string& text) {
  auto value = kw::json::parse(text, kw::json::Repeats::Noted);
  if (!value) return "not json";
  auto decoded = kw::json::read_list<TemplateSummary>(*value);
  return decoded ? "ok" : decoded.error();
}

// The four required members without braces, so that a case can append its own members, starting
// with a comma, before closing the object.
const std::string SUMMARY = R"("id":"t1","publicId":"p1","name":"Welcome","status":"published")";

// Absent and null differ by field. `updatedAt` and `createdByMailbox` may be either, but `subject`
// and `variables` may be absent and not null. Unknown members are ignored. A summary can also come
// as an array of its values in order, and then the length must match: six are read, one or seven
// refused. TemplateDetail refuses the array form.
TEST(TemplateRecords, ReadersFollowTheReadingRules) {
  struct Case {
    std::string name;
    std::string (*read)(const std::string&);
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"summary alone", outcome<TemplateSummary>, "{" + SUMMARY + "}", "ok"},
      {"time and maker null", outcome<TemplateSummary>,
       "{" + SUMMARY + R"(,"updatedAt":null,"createdByMailbox":null,"x":{"y":[1]}})", "ok"},
      {"no status", outcome<TemplateSummary>, R"({"id":"t1","publicId":"p1","name":"W"})", "missing field `status`"},
      {"status null", outcome<TemplateSummary>, R"({"id":"t1","publicId":"p1","name":"W","status":null})",
       "invalid type: found null, expected a string"},
      {"time a word", outcome<TemplateSummary>, "{" + SUMMARY + R"(,"updatedAt":"yesterday"})",
       "input contains invalid characters"},
      {"time a number", outcome<TemplateSummary>, "{" + SUMMARY + R"(,"updatedAt":5})",
       "invalid type: found an integer, expected an RFC 3339 formatted date and time string"},
      {"maker without address", outcome<TemplateSummary>, "{" + SUMMARY + R"(,"createdByMailbox":{"id":"mb1"}})",
       "missing field `address`"},
      {"summary as its six values", outcome<TemplateSummary>,
       R"(["t1","p1","W","published","2024-05-01T10:00:00+02:00",["mb1","a@x.test"]])", "ok"},
      {"summary as one value", outcome<TemplateSummary>, R"(["t1"])",
       "invalid length 1, expected struct TemplateSummary with 6 elements"},
      {"summary with a seventh value", outcome<TemplateSummary>, R"(["t1","p1","W","published",null,null,1])",
       "invalid length 7, expected fewer elements in array"},
      {"maker as one value", outcome<TemplateMaker>, R"(["mb1"])",
       "invalid length 1, expected struct TemplateMaker with 2 elements"},
      {"summary a string", outcome<TemplateSummary>, R"("t1")",
       "invalid type: found a string, expected struct TemplateSummary"},
      {"detail bare", outcome<TemplateDetail>, "{" + SUMMARY + "}", "ok"},
      {"detail with html", outcome<TemplateDetail>, "{" + SUMMARY + R"(,"html":"<p>x</p>"})", "ok"},
      {"detail subject null", outcome<TemplateDetail>, "{" + SUMMARY + R"(,"subject":null})",
       "invalid type: found null, expected a string"},
      {"detail variables null", outcome<TemplateDetail>, "{" + SUMMARY + R"(,"variables":null})",
       "invalid type: found null, expected struct TemplateVariables"},
      {"detail as an array", outcome<TemplateDetail>, R"(["t1","p1","W","published"])",
       "invalid type: found a sequence, expected struct TemplateDetail"},
      {"variable not a string", outcome<TemplateVariables>, R"({"required":["a",1]})",
       "invalid type: found an integer, expected a string"},
      {"variables optional null", outcome<TemplateVariables>, R"({"optional":null})",
       "invalid type: found null, expected a sequence"},
      {"variables as arrays", outcome<TemplateVariables>, R"([["a"],["b"]])", "ok"},
      {"signature", outcome<SignatureRow>, R"({"address":"a@x","name":"A","html":""})", "ok"},
      {"signature without html", outcome<SignatureRow>, R"({"address":"a@x","name":"A"})", "missing field `html`"},
      {"signature as two values", outcome<SignatureRow>, R"(["a@x","A"])",
       "invalid length 2, expected struct SignatureRow with 3 elements"},
      {"empty list", list_outcome, "[]", "ok"},
      {"list an object", list_outcome, R"({"templates":[]})", "invalid type: found a map, expected a sequence"},
      {"list null", list_outcome, "null", "invalid type: found null, expected a sequence"},
      {"one bad row fails the list", list_outcome, "[{" + SUMMARY + R"(},{"id":"t2"}])", "missing field `publicId`"},
  };
  // A refusal needs only to contain the expected words, so the reader may add to them; a success
  // must match "ok" exactly.
  for (const auto& c : cases) {
    const std::string got = c.read(c.input);
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(TemplateRecords, ValuesAsReadKeepTheLastOfARepeat) {
  // The repeats are at two levels: `id` in the record and `required` inside `variables`. The later
  // value replaces the earlier one whole, so the lists aren't joined, and equal entries within a
  // list are kept: ["b","b"] stays two long.
  auto parsed = kw::json::parse(
      R"({"id":"t1","id":"t2","publicId":"p","name":"N","status":"draft","updatedAt":"2024-05-01T10:00:00+02:00",
          "createdByMailbox":["mb1","a@x.test"],"variables":{"required":["a","a"],"required":["b","b"]},
          "preheader":"P"})",
      kw::json::Repeats::Noted);
  ASSERT_TRUE(parsed);
  auto detail = TemplateDetail::deserialize(*parsed);
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->summary.id, "t2");
  // Midnight UTC of that day is 1714521600, and 8 hours add 28800, which gives 1714550400.
  EXPECT_EQ(detail->summary.updated_at, (time::UtcInstant{1714550400, 0}));  // 08:00 UTC
  EXPECT_EQ(detail->summary.created_by_mailbox, (TemplateMaker{"mb1", "a@x.test"}));
  EXPECT_EQ(detail->variables, (TemplateVariables{{"b", "b"}, {}}));
  // An absent `subject` reads as an empty string, so a caller can't tell it from one sent empty.
  EXPECT_EQ(detail->subject, "");
  EXPECT_EQ(detail->preheader, "P");
}

using TemplateEndpoints = EndpointTest;

TEST_F(TemplateEndpoints, ReadTheRecordsWithTheTokenAndNoKey) {
  fake_.on("GET", "/v1/mailbox/templates",
           fake::json(json::array({{{"id", "t1"}, {"publicId", "p"}, {"name", "N"}, {"status", "published"}}})));
  fake_.on("GET", "/v1/mailbox/templates/:id",
           fake::json({{"id", "t1"}, {"publicId", "p"}, {"name", "N"}, {"status", "published"}, {"subject", "Hi"}}));
  fake_.on("GET", "/v1/mailbox/signatures", fake::json(json::array()));
  auto listed = templates(*client_, "tok");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 1u);
  // The punctuation in this id is unreserved in URLs, so it must reach the path unescaped.
  auto detail = template_detail(*client_, "tok", "a-Z_9.~");
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->subject, "Hi");
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/templates/a-Z_9.~");
  auto signed_rows = signatures(*client_, "tok");
  ASSERT_TRUE(signed_rows);
  EXPECT_TRUE(signed_rows->empty());
  // The log holds all three reads, so the check covers each endpoint. They change nothing on the
  // service and carry no idempotency key.
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_FALSE(r.header("idempotency-key"));
  }

  // An id with "?" stays inside its segment; an empty id sends nothing.
  fake_.clear_log();
  // Unescaped, the "?" would end the path and start a query, and the request would ask for
  // template "a".
  EXPECT_TRUE(template_detail(*client_, "tok", "a?b"));
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/templates/a%3Fb");
  auto empty = template_html(*client_, "tok", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "empty_id");
  // The log was cleared before the "a?b" call, so a count of 1 shows that the empty id was refused
  // before any request.
  EXPECT_EQ(fake_.request_count(), 1u);

  // A list answered with an object, a record answered with nothing: unexpected answers.
  fake_.on("GET", "/v1/mailbox/templates", fake::json({{"templates", json::array()}}));
  // A 204 has no body to build a record from, so it is an error here, while for the HTML source it
  // means an empty text.
  fake_.on("GET", "/v1/mailbox/templates/:id", fake::status(204));
  EXPECT_EQ(templates(*client_, "tok").error().code, "unexpected_response");
  EXPECT_EQ(template_detail(*client_, "tok", "t1").error().code, "unexpected_response");
}

// The body is handed over as text, not parsed: a JSON answer comes back as its own source. Bytes
// that aren't valid UTF-8 are replaced, so FF becomes the three bytes EF BF BD, and an empty body
// is a success.
TEST_F(TemplateEndpoints, HtmlSourceIsTextWhateverItHolds) {
  struct Case {
    std::string name;
    test::FakeAnswer answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"204", fake::status(204), ""},
      {"empty 200", fake::status(200), ""},
      {"invalid byte",
       fake::status(200,
                    "<p>a\xFF"
                    "b</p>",
                    "text/html"),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"JSON body", fake::json({{"html", "<p>x</p>"}}), R"({"html":"<p>x</p>"})"},
  };
  for (const auto& c : cases) {
    fake_.on("GET", "/v1/mailbox/templates/:id/html", c.answer);
    auto html = template_html(*client_, "tok", "t1");
    ASSERT_TRUE(html) << c.name << ": " << html.error().message;
    EXPECT_EQ(*html, c.expected) << c.name;
  }
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/templates/t1/html");
  EXPECT_EQ(fake_.last().header("authorization"), "Bearer tok");

  // An error status maps as every error answer, without the Retry-After header.
  fake_.on("GET", "/v1/mailbox/templates/:id/html", fake::status(503, "busy", "text/plain").retry_after("5"));
  auto busy = template_html(*client_, "tok", "t1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::Server);
  EXPECT_EQ(busy.error().code, "server_error");
  // The header's 5 seconds would be 5000 ms; this endpoint leaves the delay empty, so a caller
  // can't count on one here.
  EXPECT_EQ(busy.error().retry_after_ms, std::nullopt);
  EXPECT_EQ(busy.error().status, 503);
  fake_.on("GET", "/v1/mailbox/templates/:id/html", fake::error(404, "not_found", "No such template."));
  EXPECT_EQ(template_html(*client_, "tok", "t1").error().code, "not_found");
}

TEST(TemplateHtmlSource, NoAnswerIsANetworkFailure) {
  // Nothing is expected to listen on this loopback port, so the connection fails without leaving
  // the machine.
  auto client = ApiClient::create("http://127.0.0.1:9/v1");
  ASSERT_TRUE(client);
  auto html = template_html(**client, "tok", "t1");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind, ErrorKind::Network);
  EXPECT_EQ(html.error().code, "network");
  // Only the start is compared, because the rest can carry the transport's own text, which may
  // differ between systems.
  EXPECT_TRUE(html.error().message.starts_with("Can't reach Kestrelwing.")) << html.error().message;
}

}  // namespace
}  // namespace kw::api
