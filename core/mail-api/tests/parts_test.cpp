#include "mail_api/parts.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

namespace fake = test::fake;

using PartRequests = EndpointTest;

TEST_F(PartRequests, ContentTypeAndBytesAsTheAnswerGivesThem) {
  struct Case {
    const char* name;
    test::FakeAnswer answer;
    std::string content_type;
    std::string bytes;
  };
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff", 10);
  const std::vector<Case> cases = {
      {"image/png", fake::status(200, binary, "image/png"), "image/png", binary},
      {"parameters kept", fake::status(200, "a,b\n", "text/csv; charset=utf-8; name=\"w.csv\""),
       "text/csv; charset=utf-8; name=\"w.csv\"", "a,b\n"},
      {"a byte above 126", fake::status(200, "x", "image/p\xc3\xa4ng"), "application/octet-stream", "x"},
      {"empty body", fake::status(200, "", "application/pdf"), "application/pdf", ""},
      {"204", fake::status(204), "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", c.answer);
    auto got = part(*client_, "tok", "m1", "p1");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->content_type, c.content_type) << c.name;
    EXPECT_EQ(got->bytes, c.bytes) << c.name;
  }
  const auto req = fake_.last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/mailbox/messages/m1/parts/p1");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("idempotency-key"), std::nullopt);
}

TEST_F(PartRequests, IdsAreOneSegmentEachAndErrorsComeFromTheStatus) {
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::status(200, "x"));
  ASSERT_TRUE(part(*client_, "tok", "a/b?c", "../p#1"));
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/messages/a%2Fb%3Fc/parts/..%2Fp%231");

  fake_.clear_log();
  EXPECT_EQ(part(*client_, "tok", "", "p1").error().code, "empty_id");
  EXPECT_EQ(part(*client_, "tok", "m1", "").error().code, "empty_id");
  EXPECT_TRUE(fake_.requests().empty());

  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::error(404, "not_found", "No such part."));
  auto missing = part(*client_, "tok", "m1", "p1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "No such part.");

  // Retry-After is not read for a part: only the error body could give a delay.
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part",
           fake::error(429, "rate_limited", "Slow down.").retry_after("5"));
  auto limited = part(*client_, "tok", "m1", "p1");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ErrorKind::RateLimited);
  EXPECT_EQ(limited.error().retry_after_ms, std::nullopt);

  // A success is never parsed, whatever it looks like.
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::status(200, "{\"error\":", "application/json"));
  EXPECT_EQ(part(*client_, "tok", "m1", "p1")->bytes, "{\"error\":");
}

TEST(PartRequestsOffline, NoAnswerIsANetworkError) {
  auto client = ApiClient::create("http://127.0.0.1:9/v1");
  ASSERT_TRUE(client);
  auto got = part(**client, "tok", "m1", "p1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Network);
  EXPECT_EQ(got.error().code, "network");
}

}  // namespace
}  // namespace kw::api
