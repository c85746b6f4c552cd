#include "fake_service.hpp"

#include <gtest/gtest.h>

#include "mail_api/client.hpp"

namespace kw::test {
namespace {

using api::Method;

class FakeServiceTest : public ::testing::Test {
 protected:
  api::Answer get(const std::string& path) {
    auto answer = client_->fetch(client_->unauthenticated(Method::Get, path));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : api::Answer{};
  }

  FakeService fake_;
  std::shared_ptr<api::ApiClient> client_ = api::ApiClient::create(fake_.url()).value();
};

TEST_F(FakeServiceTest, MatchesRoutesLastAddedFirstWithParamsAndWildcards) {
  fake_.on("GET", "/v1/items/:id", [](const FakeRequest& r) { return fake::json({{"id", r.params.at("id")}}); });
  fake_.on("GET", "/v1/files/*", fake::status(200, "any file", "text/plain"));
  fake_.on("GET", "/v1/items/special", fake::status(418));

  EXPECT_EQ(get("/v1/items/a%2Fb").body, R"({"id":"a/b"})");
  EXPECT_EQ(get("/v1/items/special").head.status, 418);
  EXPECT_EQ(get("/v1/files/x/y/z").body, "any file");

  const api::Answer missing = get("/v1/items/a/b");
  EXPECT_EQ(missing.head.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["error"]["code"], "not_found");

  // The newest route overrides an older one for the same request.
  fake_.on("GET", "/v1/items/:id", fake::status(410));
  EXPECT_EQ(get("/v1/items/x").head.status, 410);
}

TEST_F(FakeServiceTest, LogsEveryRequestAsSent) {
  fake_.on("POST", "/v1/echo", fake::status(204));
  ASSERT_TRUE(client_->fetch(client_->request(Method::Post, "/v1/echo?b=2&a=1", "tk").body("raw", "text/plain")));
  get("/v1/unknown");
  ASSERT_EQ(fake_.request_count(), 2u);
  const FakeRequest first = fake_.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/v1/echo");
  EXPECT_EQ(first.query, "b=2&a=1");
  EXPECT_EQ(first.body, "raw");
  EXPECT_EQ(first.header("Authorization"), "Bearer tk");
  EXPECT_EQ(first.header("content-type"), "text/plain");
  EXPECT_EQ(fake_.last().path, "/v1/unknown");
  fake_.clear_log();
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(FakeServiceTest, RepeatedBodiesAreMadeAsTheyAreSent) {
  fake_.on("GET", "/v1/stated", fake::repeated("abc", 4, true, "text/plain"));
  fake_.on("GET", "/v1/chunked", fake::repeated("xy", 3, false));
  const api::Answer stated = get("/v1/stated");
  EXPECT_EQ(stated.body, "abcabcabcabc");
  EXPECT_EQ(stated.head.content_length(), 12u);
  EXPECT_EQ(stated.head.text_header("content-type"), "text/plain");
  const api::Answer chunked = get("/v1/chunked");
  EXPECT_EQ(chunked.body, "xyxyxy");
  EXPECT_EQ(chunked.head.content_length(), std::nullopt);
  EXPECT_EQ(fake_.repeated_bytes(), 18u);
}

TEST_F(FakeServiceTest, HeldStreamsEndWhenDropped) {
  fake_.on("GET", "/v1/events", fake::event_stream({fake::sse("a", "1")}));
  auto stream = client_->open(client_->unauthenticated(Method::Get, "/v1/events"));
  ASSERT_TRUE(stream);
  auto first = stream->body.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "event: a\ndata: 1\n\n");
  fake_.drop_streams();
  // A dropped stream ends without its final chunk: the reader sees a transport failure.
  auto end = stream->body.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, "network");
}

TEST_F(FakeServiceTest, ADroppedAnswerReachesTheClientAsATransportFailure) {
  int handled = 0;
  fake_.on("POST", "/v1/act", [&](const FakeRequest&) {
    ++handled;
    return fake::json({{"done", true}}).drop();
  });
  auto answer = client_->fetch(client_->request(Method::Post, "/v1/act", "tk").body("{}", "application/json"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "network");
  EXPECT_EQ(handled, 1);
  // The server goes on answering on other connections.
  fake_.on("GET", "/v1/after", fake::status(204));
  EXPECT_EQ(get("/v1/after").head.status, 204);
}

}  // namespace
}  // namespace kw::test
