/*
 * Checks uploading an attachment and sending a message, from the bytes of the request to the
 * meaning of the answer. Upload and send run through the fixture's client against the fake
 * service, whose log shows what left. The request body and the answer reader are also tested
 * alone, without a service. That lets the send test compare the body on the wire with serialize()
 * and leave its exact text to the body test.
 */
#include "mail_api/sending.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// Fixed, so that the header can be compared exactly and repeated sends use the same key.
constexpr std::string_view KEY = "0b1c2d3e-4f50-4617-8283-949596979899";

using SendingRequests = EndpointTest;

const json VIEW = {{"id", "u9"}, {"filename", "a.pdf"}, {"contentType", "application/pdf"}, {"sizeBytes", 5}};
// A message row, used both inside a "message" member and as a whole answer by itself.
const json SENT = {{"id", "m1"},      {"folder", "sent"}, {"from", "ann@x.test"},
                   {"unread", false}, {"starred", false}, {"receivedAt", "2024-05-01T12:00:00.250Z"},
                   {"subject", "Hi"}, {"threadId", "t1"}};

// The attached ids are joined with a comma into one value before encoding, so "a1" and "a 2" give
// a1%2Ca+2. With no ids there is no query at all.
TEST_F(SendingRequests, UploadSendsOneFilePartAndTheAttachedIdsAsOneQueryPair) {
  fake_.on("POST", "/v1/mailbox/attachments", fake::json(VIEW));
  struct Case {
    std::vector<std::string> attached;
    const char* query;
  } cases[] = {{{}, ""}, {{"a1"}, "attached=a1"}, {{"a1", "a 2"}, "attached=a1%2Ca+2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Without clearing the log, the count below would include the requests of earlier cases.
    fake_.clear_log();
    auto view = upload_attachment(*client_, "t", "%PDF-", "application/pdf", "a.pdf", c.attached);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->id, "u9");
    EXPECT_EQ(view->size_bytes, 5u);
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto sent = fake_.last();
    EXPECT_EQ(sent.path, "/v1/mailbox/attachments");
    EXPECT_EQ(sent.query, c.query);
    EXPECT_EQ(sent.header("authorization"), "Bearer t");
    EXPECT_EQ(sent.header("idempotency-key"), std::nullopt);
    // One part means the ids travel in the query and not as further form fields.
    ASSERT_EQ(sent.form.size(), 1u);
    EXPECT_EQ(sent.form[0].name, "file");
    EXPECT_EQ(sent.form[0].filename, "a.pdf");
    EXPECT_EQ(sent.form[0].content_type, "application/pdf");
    EXPECT_EQ(sent.form[0].content, "%PDF-");
  }
}

TEST_F(SendingRequests, UploadFailuresKeepTheirCodes) {
  // A content type that is no MIME type: nothing leaves.
  auto bad = upload_attachment(*client_, "t", "x", "not a type", "a.bin", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "network");
  EXPECT_EQ(fake_.request_count(), 0u);

  // The 413 comes without an error body, so the code and the message have to be made from the
  // status alone.
  fake_.on("POST", "/v1/mailbox/attachments", fake::status(413));
  auto big = upload_attachment(*client_, "t", "x", "text/plain", "a.txt", {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::Refused);
  EXPECT_EQ(big.error().code, "too_large");
  EXPECT_EQ(big.error().message, "The request was refused (413).");

  // Both answers have a success status: one has no body, the other lacks required members.
  // Registering in the loop replaces the previous answer for the route.
  for (auto answer : {fake::status(204), fake::json({{"id", "u1"}})}) {
    fake_.on("POST", "/v1/mailbox/attachments", answer);
    auto odd = upload_attachment(*client_, "t", "x", "text/plain", "a.txt", {});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().code, "unexpected_response");
  }
}

// Optional members left at their defaults do not appear in the JSON, not even as null or an empty
// list. The required three are written as given, even a body of one space.
TEST(SendRequestBody, WritesItsKeysInOrderAndLeavesOutWhatIsAbsent) {
  SendRequest plain{.to = "bo@y.test", .subject = "(no subject)", .body = " "};
  // The raw string needs its own delimiter j, because the subject ends in a bracket followed by a
  // quote, which would close a plain raw string.
  EXPECT_EQ(plain.serialize(), R"j({"to":"bo@y.test","subject":"(no subject)","body":" "})j");

  SendRequest full{.to = "a@x.test",
                   .cc = {"b@x.test", "c@x.test"},
                   .bcc = {"d@x.test"},
                   .subject = "Hi",
                   .body = "**x**",
                   .html = "<p><strong>x</strong></p>\n",
                   .reply_to_id = "m9",
                   .from_alias_id = "al1",
                   .draft_id = "s1",
                   .attachment_ids = {"u1"},
                   .file_ids = {"f1"},
                   .template_id = "tp1",
                   .variables = {{"zed", "1"}, {"amy", "2"}},
                   .send_at = "2026-03-01T09:30:00.000Z"};
  // The keys follow a fixed order, while the variables come out sorted by name: zed was given
  // first, but amy is written first.
  EXPECT_EQ(full.serialize(),
            R"({"to":"a@x.test","cc":["b@x.test","c@x.test"],"bcc":["d@x.test"],"subject":"Hi","body":"**x**",)"
            R"("html":"<p><strong>x</strong></p>\n","replyToId":"m9","fromAliasId":"al1","draftId":"s1",)"
            R"("attachmentIds":["u1"],"fileIds":["f1"],"templateId":"tp1","variables":{"amy":"2","zed":"1"},)"
            R"("sendAt":"2026-03-01T09:30:00.000Z"})");

  // Variables travel only with a template, and then always.
  SendRequest vars_only = plain;
  vars_only.variables = {{"a", "1"}};
  // Variables without a template change nothing in the body.
  EXPECT_EQ(vars_only.serialize(), plain.serialize());
  SendRequest templated = plain;
  templated.template_id = "tp1";
  // With a template, an empty variables object is still written.
  EXPECT_EQ(templated.serialize(), R"j({"to":"bo@y.test","subject":"(no subject)","body":" ","templateId":"tp1",)j"
                                   R"("variables":{}})");
}

// Reading an answer never reports an error in these cases; what does not fit is left empty. The
// message comes from the "message" member or, failing that, from the whole value read as a row.
// The id is emailId when that is text and otherwise the message's own id, so an emailId of 7 gives
// "m1". With neither, message_id() returns empty text.
TEST(SendAnswerReading, TakesTheMessageAndItsIdFromWhatEverFits) {
  const json flat = SENT;
  struct Case {
    const char* name;
    json value;
    bool has_message;
    std::optional<std::string> email_id;
    std::string message_id;
    bool replayed;
  } cases[] = {
      {"both", {{"message", SENT}, {"emailId", "e1"}}, true, "e1", "e1", false},
      {"message only", {{"message", SENT}}, true, "m1", "m1", false},
      {"flat row", flat, true, "m1", "m1", false},
      {"email id only", {{"emailId", "e1"}, {"__replayed", true}}, false, "e1", "e1", true},
      {"email id not text", {{"message", SENT}, {"emailId", 7}}, true, "m1", "m1", false},
      {"message does not read", {{"message", {{"id", 1}}}}, false, std::nullopt, "", false},
      {"not an object", json::array(), false, std::nullopt, "", false},
      {"null", nullptr, false, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = SendAnswer::read(c.value);
    EXPECT_EQ(answer.message.has_value(), c.has_message);
    EXPECT_EQ(answer.email_id, c.email_id);
    EXPECT_EQ(answer.message_id(), c.message_id);
    EXPECT_EQ(answer.replayed, c.replayed);
  }
}

// Sends three times with the same key and body while the answer changes, so the differences in the
// result come from the answer alone.
TEST_F(SendingRequests, SendCarriesTheKeyAndBodyAndMarksReplays) {
  fake_.on("POST", "/v1/mailbox/send", fake::json({{"message", SENT}, {"emailId", "e1"}}));
  const SendRequest body{.to = "bo@y.test", .subject = "Hi", .body = "Yo"};
  auto first = send_message(*client_, "t", KEY, body);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->message_id(), "e1");
  EXPECT_FALSE(first->replayed);
  const auto sent = fake_.last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/mailbox/send");
  EXPECT_EQ(sent.header("idempotency-key"), std::string(KEY));
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, body.serialize());

  // This answer has no message and still counts as a success. The replay mark on it reaches the
  // caller as the replayed flag.
  fake_.on("POST", "/v1/mailbox/send", fake::json({{"emailId", "e1"}}).replayed());
  auto again = send_message(*client_, "t", KEY, body);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);

  // A refusal keeps the service's own error code, so a caller can tell a send still in progress
  // from other failures.
  fake_.on("POST", "/v1/mailbox/send", fake::error(409, "idempotency_key_in_flight", "Busy"));
  auto busy = send_message(*client_, "t", KEY, body);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "idempotency_key_in_flight");
}

}  // namespace
}  // namespace kw::api
