/*
 * Tests of the draft calls, from the record's JSON text up to whole HTTP exchanges. The first test
 * needs no service: it compares the serialized text byte for byte, reads it back and checks the
 * refusals. The other two use the fixture's client against its loopback fake, so a route has to be
 * registered before the call that needs it. One checks what goes out on the wire, the other how
 * answers, misfits and service errors come back.
 */
#include "mail_api/drafts.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// Passed to each keyed call and expected unchanged in the idempotency-key header.
constexpr std::string_view KEY = "0b1c2d3e-4f50-4617-8283-949596979899";

using DraftRequests = EndpointTest;

// One answer serves both create and update. It has no recipients, so decoding it also shows that a
// copy without them is accepted.
const json COPY = {{"id", "s1"},         {"folder", "drafts"}, {"from", "ann@x.test"},
                   {"unread", false},    {"starred", false},   {"receivedAt", "2024-05-01T12:00:00.250Z"},
                   {"subject", "Lunch"}, {"bodyText", "Hi"},   {"attachments", json::array()}};

// The lists and fromAliasId are written even when unset, as [] and null, while replyToId, fileIds
// and baseVersion vanish from the text. The comparison is on text, not parsed JSON, because only
// text shows the key order.
TEST(DraftRequestBody, IsCompactInDeclaredOrderWithOptionalKeysOnlyWhenPresent) {
  DraftRequest plain{.to = "bo@y.test", .subject = "Lunch", .body = "Noon?"};
  EXPECT_EQ(plain.serialize(),
            R"({"to":"bo@y.test","cc":[],"bcc":[],"subject":"Lunch","body":"Noon?","fromAliasId":null,)"
            R"("attachmentIds":[]})");

  // Every member is set so that the place of each optional key can be seen. Two addresses in `to`
  // stay one string and are not split into a list.
  DraftRequest full{.to = "a@x.test, c@x.test",
                    .cc = {"d@x.test"},
                    .bcc = {"e@x.test"},
                    .subject = "Re: \"Q\"",
                    .body = "line\nnext \u00e9",
                    .reply_to_id = "m9",
                    .from_alias_id = "al1",
                    .attachment_ids = {"u1", "u2"},
                    .file_ids = {"f1"},
                    .base_version = "2024-05-01T12:00:00.250Z"};
  const std::string text = full.serialize();
  EXPECT_EQ(text, R"({"to":"a@x.test, c@x.test","cc":["d@x.test"],"bcc":["e@x.test"],"subject":"Re: \"Q\"",)"
                  "\"body\":\"line\\nnext \u00e9\",\"replyToId\":\"m9\",\"fromAliasId\":\"al1\","
                  R"("attachmentIds":["u1","u2"],"fileIds":["f1"],"baseVersion":"2024-05-01T12:00:00.250Z"})");

  // Read back: the same record; an unknown key is skipped; the optional keys may be missing.
  auto back = DraftRequest::deserialize(json::parse(text));
  // An ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
  // Built from the plain draft, whose text lacks the three optional keys, so one read covers both
  // the missing keys and the unknown one.
  json extra = json::parse(plain.serialize());
  extra["later"] = {{"nested", true}};
  auto read = DraftRequest::deserialize(extra);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, plain);

  // The reasons are compared word for word, so rewording a reader message breaks this table. In
  // the last row `to` and `cc` are present, which makes `bcc` the first missing field in declared
  // order.
  struct Refused {
    json value;
    const char* reason;
  } refused[] = {
      {42, "invalid type: found an integer, expected struct DraftRequest"},
      {json::array(), "invalid type: found a sequence, expected struct DraftRequest"},
      {{{"to", 1}}, "invalid type: found an integer, expected a string"},
      {{{"to", ""}, {"cc", json::array()}}, "missing field `bcc`"},
  };
  for (const auto& c : refused) {
    auto r = DraftRequest::deserialize(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST_F(DraftRequests, EachRequestCarriesItsMethodPathKeyAndBody) {
  fake_.on("POST", "/v1/mailbox/drafts", fake::json(COPY));
  fake_.on("PATCH", "/v1/mailbox/drafts/:id", fake::json(COPY));
  fake_.on("DELETE", "/v1/mailbox/drafts/:id", fake::status(204));
  fake_.on("DELETE", "/v1/mailbox/attachments/:id", fake::status(204));
  const DraftRequest body{.to = "bo@y.test", .subject = "Lunch"};
  struct Case {
    const char* name;
    // Reducing each result to has_value() lets calls with different result types share one
    // function type. The lambdas capture by reference, so `body` and the fixture must outlive the
    // loop.
    std::function<bool()> send;
    const char* method;
    const char* path;
    // No value means that the request must go out with an empty body.
    std::optional<std::string> body;
    // False only for the attachment delete, which takes no key and must not send the header. The
    // ids in the table hold reserved characters on purpose: "s/1 ?" has to become s%2F1%20%3F, and
    // the slash in "../u1" becomes %2F so that the id stays one path segment.
    bool keyed;
  } cases[] = {
      {"create", [&] { return create_draft(*client_, "t", KEY, body).has_value(); }, "POST", "/v1/mailbox/drafts",
       body.serialize(), true},
      {"update", [&] { return update_draft(*client_, "t", KEY, "s/1 ?", body).has_value(); }, "PATCH",
       "/v1/mailbox/drafts/s%2F1%20%3F", body.serialize(), true},
      {"delete", [&] { return delete_draft(*client_, "t", KEY, "s1").has_value(); }, "DELETE", "/v1/mailbox/drafts/s1",
       std::nullopt, true},
      {"attachment", [&] { return delete_attachment(*client_, "t", "../u1").has_value(); }, "DELETE",
       "/v1/mailbox/attachments/..%2Fu1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of earlier cases but keeps the routes, so the count below belongs to
    // this case alone.
    fake_.clear_log();
    EXPECT_TRUE(c.send());
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto sent = fake_.last();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.header("authorization"), "Bearer t");
    // The header lookup yields an optional, so an unkeyed call is checked for the absence of the
    // header, not for an empty value.
    EXPECT_EQ(sent.header("idempotency-key"), c.keyed ? std::optional<std::string>(KEY) : std::nullopt);
    if (c.body) {
      EXPECT_EQ(sent.body, *c.body);
      EXPECT_EQ(sent.header("content-type"), "application/json");
    } else {
      EXPECT_TRUE(sent.body.empty());
    }
  }
}

// Three outcomes are told apart: a decoded record, a success status whose body does not fit the
// record, and a refusal whose code comes from the service.
TEST_F(DraftRequests, AnswersDecodeAndFailuresKeepTheirCodes) {
  fake_.on("POST", "/v1/mailbox/drafts", fake::json(COPY));
  // A default draft is enough here, as the fake's answer does not depend on the body.
  auto made = create_draft(*client_, "t", KEY, {});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->row.id, "s1");
  EXPECT_EQ(made->body_text, "Hi");

  fake_.on("PATCH", "/v1/mailbox/drafts/:id", fake::json({{"id", "s1"}}));  // no folder, no from
  auto misfit = update_draft(*client_, "t", KEY, "s1", {});
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().code, "unexpected_response");

  fake_.on("DELETE", "/v1/mailbox/attachments/:id", fake::error(404, "not_found", "No such attachment."));
  auto gone = delete_attachment(*client_, "t", "u1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");

  // The log is emptied first so that the zero count at the end speaks only for the three calls
  // with an empty id. They must fail before anything is sent.
  fake_.clear_log();
  for (auto refused : {update_draft(*client_, "t", KEY, "", {}).error(), delete_draft(*client_, "t", KEY, "").error(),
                       delete_attachment(*client_, "t", "").error()}) {
    EXPECT_EQ(refused.code, "empty_id");
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace kw::api
