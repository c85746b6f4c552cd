/*
 * Drives the fakes over real HTTP with the mail API client and compares their JSON and event
 * streams. One fixture holds a bridge and a client aimed at it; the other builds a mail service
 * with an operator, a company and two contacts, then logs in and sends the token with its later
 * calls. Both read a streamed body whole and split it with `events_of`, so the tests see events
 * and not the timing of chunks. The chunk cutting is tested on its own, without a server.
 */
#include "fake_ai_bridge.hpp"

#include <gtest/gtest.h>

#include "fake_mail.hpp"
#include "mail_api/client.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

// The events of a stream body, one per line; a last line without a line feed counts too.
std::vector<json> events_of(const std::string& body) {
  std::vector<json> out;
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find('\n', at);
    // A body that ends in a line feed leaves `at` at its size and ends the loop without an empty
    // event; one that does not still yields its last event. A half-written line makes `parse`
    // throw and fails the test.
    if (end == std::string::npos) end = body.size();
    out.push_back(json::parse(body.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

class FakeAiBridgeTest : public ::testing::Test {
 protected:
  // Without this each `/pair` would wait the default 400 ms.
  void SetUp() override { bridge_.set_pair_delay_ms(0); }

  api::Answer call(Method method, const std::string& path, const json& body = nullptr,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request = client_->unauthenticated(method, path);
    for (const auto& [name, value] : headers) request.header(name, value);
    if (!body.is_null()) request = std::move(request).json_body(body);
    auto answer = client_->fetch(std::move(request));
    EXPECT_TRUE(answer);
    return answer ? *answer : api::Answer{};
  }

  FakeAiBridge bridge_;
  // Declared after the bridge, whose port must be known before this URL can be built.
  std::shared_ptr<api::ApiClient> client_ = api::ApiClient::create(bridge_.url()).value();
};

TEST_F(FakeAiBridgeTest, PairsOnceAndADenialForgetsThePairing) {
  EXPECT_EQ(json::parse(call(Method::Get, "/ping").body), json({{"paired", false}, {"version", 13}}));
  EXPECT_EQ(call(Method::Post, "/pair", json::object()).head.status, 200);
  EXPECT_TRUE(json::parse(call(Method::Get, "/ping").body)["paired"]);

  // No `/pair` comes between the denial and the next `/ping`, which shows that `deny` drops the
  // pairing by itself.
  bridge_.deny();
  bridge_.set_version(5);
  EXPECT_EQ(json::parse(call(Method::Get, "/ping").body), json({{"paired", false}, {"version", 5}}));
  const auto refused = call(Method::Post, "/pair", json::object());
  EXPECT_EQ(refused.head.status, 403);
  EXPECT_EQ(json::parse(refused.body)["error"]["code"], "denied");
  // Only the next pairing is refused.
  EXPECT_EQ(call(Method::Post, "/pair", json::object()).head.status, 200);
  const json facts = json::parse(call(Method::Get, "/providers").body);
  EXPECT_EQ(facts["bridge"]["version"], 5);
  EXPECT_TRUE(facts["providers"][0]["installed"]);
  EXPECT_FALSE(facts["providers"][1]["installed"]);
}

TEST_F(FakeAiBridgeTest, AnswersOnlyLoopbackHostsAndOrigins) {
  const std::string port = std::to_string(bridge_.port());
  struct Case {
    std::string host;
    std::string origin;
    int status;
    std::optional<std::string> allowed;
  };
  // The Host decides the status; the Origin matters only once the Host has passed. So a foreign
  // origin on a loopback host gets 200 without the header, and a loopback origin on a foreign host
  // gets 403, also without it.
  const Case cases[] = {
      {"127.0.0.1:" + port, "http://127.0.0.1:1430", 200, "http://127.0.0.1:1430"},
      {"localhost:" + port, "kw-app://localhost", 200, "kw-app://localhost"},
      {"LOCALHOST:" + port, "https://localhost", 200, "https://localhost"},
      {"127.0.0.1:" + port, "https://evil.test", 200, std::nullopt},
      {"127.0.0.1:" + port, "http://localhost.evil.test", 200, std::nullopt},
      {"evil.test", "http://127.0.0.1:1430", 403, std::nullopt},
      {"localhost.evil.test:" + port, "http://127.0.0.1:1430", 403, std::nullopt},
  };
  for (const auto& c : cases) {
    // The Host header is set by hand while the connection still goes to the bridge, as when a
    // foreign name resolves to this computer.
    const auto answer = call(Method::Get, "/ping", nullptr, {{"Host", c.host}, {"Origin", c.origin}});
    EXPECT_EQ(answer.head.status, c.status) << c.host << " " << c.origin;
    const auto allowed = answer.head.header("access-control-allow-origin");
    EXPECT_EQ(allowed ? std::optional<std::string>(*allowed) : std::nullopt, c.allowed) << c.host << " " << c.origin;
  }

  auto preflight = client_->unauthenticated(Method::Get, "/company-assist");
  preflight.method_text("OPTIONS");
  preflight.header("Origin", "http://localhost:1430");
  preflight.header("Access-Control-Request-Method", "POST");
  preflight.header("Access-Control-Request-Private-Network", "true");
  const auto answer = client_->fetch(std::move(preflight));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head.header("access-control-allow-private-network"), "true");
  EXPECT_EQ(answer->head.header("access-control-allow-origin"), "http://localhost:1430");
}

TEST_F(FakeAiBridgeTest, StreamsAnswersAndEndsThemAsScripted) {
  // At 7 bytes a chunk a 700-byte body takes 100 pauses: 1.5 s at the default 15 ms, 0.1 s here.
  bridge_.set_pause_ms(1);
  const json body = {{"provider", "claude"},
                     {"model", "opus"},
                     {"message", "Find their logo"},
                     {"context", {{"company", {{"name", "Papermill"}, {"domain", "papermill.test"}}}}}};
  const auto events = events_of(call(Method::Post, "/company-assist", body).body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), json({{"type", "status"}, {"text", "Reading papermill.test"}}));
  // Index 6 follows status, thinking, the two `t1` events, thinking and the `t2` start.
  EXPECT_EQ(events[6], json({{"type", "tool_end"}, {"id", "t2"}, {"ok", false}, {"note", "HTTP 404"}}));
  const json& result = events.back();
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["model"], "opus");
  EXPECT_EQ(result["logo"]["url"], "https://papermill.test/logo.png");
  EXPECT_FALSE(result.contains("people"));

  struct Ending {
    FakeAiBridge::Ending ending;
    std::string last_type;
    bool line_feed;
  };
  // Without its result the stream ends on `progress`; an error line is added after the result; the
  // last case keeps the result and loses just the line feed.
  for (const auto& [ending, last_type, line_feed] : {Ending{FakeAiBridge::Ending::NoResult, "progress", true},
                                                     Ending{FakeAiBridge::Ending::ErrorLine, "error", true},
                                                     Ending{FakeAiBridge::Ending::NoFinalLineFeed, "result", false}}) {
    bridge_.set_ending(ending);
    const std::string raw = call(Method::Post, "/email-assist", body).body;
    EXPECT_EQ(events_of(raw).back()["type"], last_type);
    EXPECT_EQ(raw.ends_with('\n'), line_feed);
  }
}

TEST(FakeAiStream, ChunksCutLinesAndCharacters) {
  // Seven two-byte letters in a row cover 14 bytes, so two chunk starts 7 apart fall among them
  // and one of the two lands on a second byte. Here the run covers bytes 21 to 34: the chunk at 21
  // starts a letter, the one at 28 starts inside the fourth.
  const std::vector<std::string> lines = {ndjson_line({{"text", "Zürich — üüüüüüü ✓"}}), ndjson_line({{"n", 1}})};
  const auto chunks = cut_stream(lines, 7);
  std::string joined;
  bool cut_inside_character = false;
  for (const auto& chunk : chunks) {
    joined += chunk;
    // A chunk that starts with a continuation byte began inside a character.
    cut_inside_character |= (static_cast<unsigned char>(chunk.front()) & 0xC0) == 0x80;
  }
  EXPECT_EQ(joined, lines[0] + lines[1]);
  EXPECT_TRUE(cut_inside_character);
}

class FakeServerAiTest : public ::testing::Test {
 protected:
  // Entries are added before those that name them: the mailbox before the operator, the company
  // before its contact. Ada has a company and Bo has none, which the recipient counts below depend
  // on.
  void SetUp() override {
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "", .color = ""});
    boxes_.add_operator({.email = "op@x.test", .password = "pw-op", .code = "", .addresses = {"ann@x.test"}});
    mail_.workspace().add_company("op@x.test", {.id = "co1", .name = "Papermill", .domain = "papermill.test"});
    mail_.workspace().add_contact("op@x.test", {.name = "Ada", .email = "ada@papermill.test", .company_id = "co1"});
    mail_.workspace().add_contact("op@x.test", {.name = "Bo", .email = "bo@x.test"});
    mail_.workspace().set_server_providers(
        {{.id = "claude", .label = "Claude", .installed = true, .default_model = "sonnet", .models = {}}});
    auto login = client_->send(client_->unauthenticated(Method::Post, "/auth/login")
                                   .json_body({{"email", "op@x.test"}, {"password", "pw-op"}}));
    ASSERT_TRUE(login);
    token_ = (*login)["token"].get<std::string>();
  }

  std::pair<int, std::string> call(const std::string& path, const json& body = nullptr, Method method = Method::Post) {
    auto request = client_->request(method, path, token_);
    if (!body.is_null()) request = std::move(request).json_body(body);
    auto answer = client_->fetch(std::move(request));
    EXPECT_TRUE(answer);
    // Status 0 is no HTTP status, so a failed request cannot pass a status check.
    return answer ? std::pair<int, std::string>{answer->head.status, answer->body} : std::pair<int, std::string>{0, ""};
  }

  FakeService fake_;
  FakeMailboxes boxes_{fake_};
  FakeMail mail_{fake_, boxes_};
  std::shared_ptr<api::ApiClient> client_ = api::ApiClient::create(fake_.url("/v1")).value();
  std::string token_;
};

TEST_F(FakeServerAiTest, AnEnrichmentTokenStoresOneBridgeRun) {
  const auto [status, body] =
      call("/companies/co1/ai/context", {{"message", "Enrich from website"}, {"mode", "enrich"}});
  ASSERT_EQ(status, 200);
  json result = events_of(body).back();
  ASSERT_EQ(result["type"], "result");
  EXPECT_EQ(result["context"]["company"]["domain"], "papermill.test");
  const std::string token = result["token"];

  // Plays the part of a page that ran the bridge and hands in what it found. `json::array` is
  // spelled out because nlohmann reads a bare brace list of name and value pairs as an object.
  const json apply = {
      {"token", token},
      {"patch", {{"city", "Porto"}, {"tech", json::array({{{"group", "Shop"}, {"items", {"Shopify"}}}})}}},
      {"provider", "claude"},
      {"model", "opus"},
      {"logo", "https://papermill.test/logo.png"},
      {"people", json::array({{{"name", "Rita"}, {"email", "rita@papermill.test"}}})},
      {"sources", json::array({"/", "/about"})},
      {"categories", {{"media", 20}, {"ecommerce", 72}}}};
  const auto [applied, company_text] = call("/companies/co1/enrich/apply", apply);
  ASSERT_EQ(applied, 200);
  json company = json::parse(company_text);
  EXPECT_EQ(company["city"], "Porto");
  EXPECT_EQ(company["tech"][0]["group"], "Shop");
  EXPECT_EQ(company["status"], "needs_review");
  EXPECT_EQ(company["enrichResult"]["mode"], "bridge");
  // Matches the patch's two fields, city and tech; the logo, people and categories travel outside
  // it.
  EXPECT_EQ(company["enrichResult"]["filled"], 2);
  EXPECT_EQ(company["enrichResult"]["pages"], 2);
  EXPECT_EQ(company["enrichResult"]["logo"]["outcome"], "found");
  EXPECT_EQ(company["enrichModel"], "opus");
  EXPECT_EQ(company["peopleFound"].back()["status"], "new");
  EXPECT_EQ(company["categories"]["top"], json({"ecommerce", "media"}));
  EXPECT_EQ(company["logo"]["url"], "https://papermill.test/logo.png");
  // The same token, or one made up, stores nothing more.
  EXPECT_EQ(call("/companies/co1/enrich/apply", apply).first, 403);
  // The refusal above repeats a body that had just been accepted, so it is the second use that
  // fails; this one sends a token that was not handed out.
  EXPECT_EQ(call("/companies/co1/enrich/apply", {{"token", "ctx-guess"}, {"patch", json::object()}}).first, 403);
}

TEST_F(FakeServerAiTest, WithoutTheServersAiTheRoutesSendTheBridgeTheFacts) {
  EXPECT_EQ(call("/companies/co1/opening-line", {{"contactId", "x"}}).second,
            R"({"line":"Loved what Papermill shipped this spring."})");
  const auto [ok, assist] = call("/companies/co1/ai/assist", {{"message", "What do they sell?"}});
  ASSERT_EQ(ok, 200);
  EXPECT_EQ(events_of(assist)[2]["name"], "Reading /");
  // Both contacts count towards the total, but only Ada belongs to a company, hence 2 and 1.
  const json email = json::parse(call("/personalized-emails/ai/context", {{"contactIds", {"ct-1", "ct-2"}}}).second);
  EXPECT_EQ(email["context"]["recipients"], json({{"total", 2}, {"withCompany", 1}}));

  mail_.workspace().set_server_ai(false);
  EXPECT_FALSE(json::parse(call("/templates/ai/providers", nullptr, Method::Get).second)[0]["installed"]);
  const auto [unavailable, facts] = call("/companies/co1/opening-line", {{"contactId", "x"}});
  EXPECT_EQ(unavailable, 503);
  // The 503 carries the company facts in its error detail, under the same `company` name that the
  // bridge's `/opening-line` looks for in its `facts`.
  EXPECT_EQ(json::parse(facts)["error"]["detail"]["facts"]["company"], "Papermill");
  EXPECT_EQ(call("/personalized-emails/ai/assist", {{"message", "x"}}).first, 503);
  // Switching back shows that the provider list survives the switch rather than being cleared by
  // it.
  mail_.workspace().set_server_ai(true);
  EXPECT_TRUE(json::parse(call("/templates/ai/providers", nullptr, Method::Get).second)[0]["installed"]);
}

}  // namespace
}  // namespace kw::test
