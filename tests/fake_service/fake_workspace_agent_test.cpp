/*
 * Sends requests to the fake service and checks what it answers for agent settings, research keys
 * and AI providers. The fixture tests start from one Owner and one company, and inside a test the
 * order of calls matters, because a write in one step is read back in a later one. The last test
 * stands apart: it builds its own fake from the demo seed, logs in, and passes the token on with
 * its later requests.
 */
#include <gtest/gtest.h>

#include "demo_seed.hpp"
#include "fake_mail.hpp"
#include "fake_workspace_fixture.hpp"
#include "mail_api/client.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

// Adds one operator and one company on top of the base fixture, so the tests below can call
// company routes without preparing data themselves.
class FakeAgentTest : public FakeWorkspaceFixture {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it is called by hand, and before mail_ is
    // used.
    FakeWorkspaceFixture::SetUp();
    // The name and address given here are what updatedBy must show after a put. The Owner role is
    // what the viewer test later replaces.
    mail_.workspace().set_info("op@x.test", {.name = "X", .user_name = "Ann Op", .role = "Owner"});
    mail_.workspace().add_company("op@x.test", {.id = "co1", .name = "Papermill"});
  }
};

TEST_F(FakeAgentTest, SettingsStartAtTheDefaultsAndAPutIsKeptUntilTheReset) {
  auto [ok, start] = call(Method::Get, "/companies/agent-settings");
  ASSERT_EQ(ok, 200);
  EXPECT_EQ(start["settings"], start["defaults"]);
  EXPECT_FALSE(start["customised"]);
  EXPECT_TRUE(start["settings"]["useAi"]);
  EXPECT_TRUE(start["updatedBy"].is_null());
  EXPECT_EQ(start["guardrails"]["always"], start["fixedGuardrails"]);
  ASSERT_EQ(start["promptTemplates"], start["builtinTemplates"]);
  // The company route with an id still answers beside the fixed path.
  EXPECT_EQ(call(Method::Get, "/companies/co1").second["name"], "Papermill");

  // json copies by value, so start keeps the first answer and can still be compared with after the
  // edits.
  json edited = start["settings"];
  edited["pages"].push_back("/team");
  edited["guardrails"]["citePages"] = false;
  // A list of one id (braces around one JSON value copy it with some compilers).
  edited["promptTemplates"]["hidden"] = json::array({start["builtinTemplates"][0]["id"]});
  // One built-in template is hidden and one own template added, so the size check below expects
  // the number it began with: n - 1 + 1 = n.
  edited["promptTemplates"]["custom"] = {{{"id", "tpl-0a1b2c3d"},
                                          {"title", "Stockists"},
                                          {"description", ""},
                                          {"prompt", "Read /stockists"},
                                          {"fields", {"markets"}}}};
  auto [saved, after] = call(Method::Put, "/companies/agent-settings", edited);
  // An ASSERT, so a refused put ends the test with its body printed instead of running on into
  // members an error answer lacks.
  ASSERT_EQ(saved, 200) << after.dump();
  EXPECT_TRUE(after["customised"]);
  EXPECT_EQ(after["updatedBy"], (json{{"name", "Ann Op"}, {"email", "op@x.test"}}));
  EXPECT_TRUE(after["updatedAt"].is_string());
  EXPECT_EQ(after["settings"]["pages"].back(), "/team");
  EXPECT_TRUE(after["guardrails"]["settings"].empty());
  // The own template first (marked not built in), then the built-in ones not hidden.
  ASSERT_EQ(after["promptTemplates"].size(), start["builtinTemplates"].size());
  EXPECT_EQ(after["promptTemplates"][0]["id"], "tpl-0a1b2c3d");
  EXPECT_FALSE(after["promptTemplates"][0]["builtin"]);
  // A separate read shows that the put was stored and not merely echoed back.
  EXPECT_EQ(call(Method::Get, "/companies/agent-settings").second["settings"], after["settings"]);
  const std::string preview = call(Method::Get, "/companies/agent-settings/prompt-preview").second["enrichMessage"];
  EXPECT_NE(preview.find("/team"), std::string::npos) << preview;

  auto [reset, back] = call(Method::Delete, "/companies/agent-settings");
  ASSERT_EQ(reset, 200);
  EXPECT_FALSE(back["customised"]);
  EXPECT_EQ(back["settings"], start["defaults"]);
}

TEST_F(FakeAgentTest, APutOutsideTheLimitsIsRefusedAndChangesNothing) {
  const json base = call(Method::Get, "/companies/agent-settings").second["settings"];
  const json limits = call(Method::Get, "/companies/agent-settings").second["limits"];
  // Each case starts from a fresh copy of the accepted settings, so it is wrong in one respect and
  // one edit cannot mask another.
  const auto with = [&](const std::function<void(json&)>& edit) {
    json s = base;
    edit(s);
    return s;
  };
  // Cases bound to a reported limit add one to the server's own number, so they stay just outside
  // when that limit changes.
  const std::vector<std::pair<std::string, json>> cases = {
      {"a query part", with([](json& s) { s["pages"].push_back("/team?x=1"); })},
      {"a path of 81 characters", with([](json& s) { s["pages"].push_back("/" + std::string(80, 'a')); })},
      {"too many pages", with([&](json& s) { s["maxPages"] = limits["maxPages"].get<int>() + 1; })},
      {"an unknown mode", with([](json& s) { s["fields"]["city"] = "always"; })},
      {"an unknown language", with([](json& s) { s["language"] = "xx"; })},
      {"instructions over the limit",
       with([&](json& s) { s["instructions"] = std::string(limits["instructions"].get<std::size_t>() + 1, 'x'); })},
      {"a template without fields", with([](json& s) {
         s["promptTemplates"]["custom"] = {
             {{"id", "tpl-00000000"}, {"title", "T"}, {"description", ""}, {"prompt", "P"}, {"fields", json::array()}}};
       })},
      {"not an object", json::array()},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_EQ(call(Method::Put, "/companies/agent-settings", body).first, 400) << name;
  }
  // Checked once after all the refusals: customised would be true if one of them had been stored.
  EXPECT_FALSE(call(Method::Get, "/companies/agent-settings").second["customised"]);
}

TEST_F(FakeAgentTest, ResearchKeysAnswerAHintNeverTheKey) {
  // The checks index the list by position: hunter is entry 0, and the server key set here shows up
  // at entry 1.
  mail_.workspace().set_server_research_key("google_places", true);
  auto [ok, keys] = call(Method::Get, "/company-research/keys");
  ASSERT_EQ(ok, 200);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]["provider"], "hunter");
  EXPECT_FALSE(keys[0]["connected"]);
  EXPECT_TRUE(keys[1]["serverFallback"]);

  // Nine characters as sent but seven without the blanks, so padding does not get a short key
  // accepted.
  EXPECT_EQ(call(Method::Put, "/company-research/keys/hunter", {{"key", " 1234567 "}}).first, 400);
  EXPECT_EQ(call(Method::Put, "/company-research/keys/other", {{"key", "12345678"}}).first, 404);
  // The expected hint is the last four characters of the key after its blanks are cut.
  auto [saved, after] = call(Method::Put, "/company-research/keys/hunter", {{"key", "  hk-secret-9f3a "}});
  ASSERT_EQ(saved, 200);
  EXPECT_TRUE(after[0]["connected"]);
  EXPECT_EQ(after[0]["hint"], "9f3a");
  EXPECT_EQ(after.dump().find("hk-secret"), std::string::npos);

  auto [removed, gone] = call(Method::Delete, "/company-research/keys/hunter");
  ASSERT_EQ(removed, 200);
  EXPECT_FALSE(gone[0]["connected"]);
  EXPECT_TRUE(gone[0]["hint"].is_null());
}

TEST_F(FakeAgentTest, AViewerReadsButChangesNothing) {
  mail_.workspace().set_role("op@x.test", "Viewer");
  // The body is what the server itself just answered, so its content gives no reason for a refusal
  // and the 403 comes from the role.
  const json settings = call(Method::Get, "/companies/agent-settings").second["settings"];
  EXPECT_EQ(call(Method::Put, "/companies/agent-settings", settings).first, 403);
  EXPECT_EQ(call(Method::Delete, "/companies/agent-settings").first, 403);
  EXPECT_EQ(call(Method::Put, "/company-research/keys/hunter", {{"key", "12345678"}}).first, 403);
  EXPECT_EQ(call(Method::Get, "/company-research/keys").first, 200);
}

TEST(FakeAgentDemo, TheServerHasClaudeWithTwoModels) {
  FakeService fake;
  // boxes and mail are built on fake, so fake is declared first; locals are destroyed in reverse
  // order, which makes it go last.
  FakeMailboxes boxes{fake};
  FakeMail mail{fake, boxes};
  seed_demo(boxes, mail);
  auto client = api::ApiClient::create(fake.url("/v1")).value();
  auto login = client->send(client->unauthenticated(Method::Post, "/auth/login")
                                .json_body({{"email", "team@kestrelwing.test"}, {"password", "team-password"}}));
  ASSERT_TRUE(login);
  const std::string token = (*login)["token"];
  auto providers = client->send(client->request(Method::Get, "/templates/ai/providers", token));
  ASSERT_TRUE(providers);
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ((*providers)[0]["id"], "claude");
  EXPECT_TRUE((*providers)[0]["installed"]);
  EXPECT_EQ((*providers)[0]["models"].size(), 2u);
  auto keys = client->send(client->request(Method::Get, "/company-research/keys", token));
  ASSERT_TRUE(keys);
  EXPECT_TRUE((*keys)[1]["serverFallback"]);
  EXPECT_FALSE((*keys)[0]["serverFallback"]);
}

}  // namespace
}  // namespace kw::test
