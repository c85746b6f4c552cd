#include "fake_service.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "mail_api/client.hpp"
#include "test_support.hpp"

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

TEST_F(FakeServiceTest, FailsTheNextRequestsOfARouteThenServesItAgain) {
  int served = 0;
  fake_.on("GET", "/v1/items/:id", [&](const FakeRequest&) {
    ++served;
    return fake::status(200, "ok", "text/plain");
  });
  fake_.fail_next("GET", "/v1/items/:id", 2, fake::error(503, "unavailable", "Later."));
  fake_.fail_next("GET", "/v1/items/:id", 1, fake::status(429));
  EXPECT_EQ(get("/v1/other").head.status, 404);  // another route uses none of them
  EXPECT_EQ(get("/v1/items/a").head.status, 503);
  EXPECT_EQ(get("/v1/items/b").head.status, 503);
  EXPECT_EQ(get("/v1/items/c").head.status, 429);
  EXPECT_EQ(get("/v1/items/d").body, "ok");
  EXPECT_EQ(served, 1);  // the failed requests never reached the route
  EXPECT_EQ(fake_.request_count(), 5u);
  EXPECT_EQ(fake_.requests()[1].params.at("id"), "a");
}

TEST_F(FakeServiceTest, HoldsTheNextAnswerOfARouteUntilReleased) {
  fake_.on("GET", "/v1/items/:id", fake::status(200, "ok", "text/plain"));
  auto held = fake_.hold_next("GET", "/v1/items/:id");
  fake_.fail_next("GET", "/v1/items/:id", 1, fake::status(503));
  std::thread first([&] { EXPECT_EQ(get("/v1/items/a").head.status, 503); });  // the failure, held
  ASSERT_TRUE(held->wait_held());
  EXPECT_EQ(get("/v1/items/b").body, "ok");  // the next one goes by
  held->release();
  first.join();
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

// A browser opens several connections at once, and a loaded machine runs the server's accepting
// thread late; a connection dropped for want of room in the listening queue is tried again a
// second (then three) later, past what a page waits for a local answer.
TEST_F(FakeServiceTest, ABurstOfConnectionsIsTakenWithoutARetry) {
  EXPECT_EQ(connections_taken_at_once(fake_.port(), 200), 200);
}

}  // namespace
}  // namespace kw::test
