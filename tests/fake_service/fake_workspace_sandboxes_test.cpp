/*
 * Checks the sandbox routes over HTTP, from creating a sandbox to deleting its last message. The
 * first test follows one message through the send endpoint, search, detail, raw text and deletion,
 * and each step relies on the state the one before it left. The second prepares its data directly
 * on the FakeWorkspace object and switches the operator's role between calls. The last builds its
 * own service with the demo seed and logs in as a client would, so it does not use the fixture.
 */
#include <gtest/gtest.h>

#include "demo_seed.hpp"
#include "fake_workspace_fixture.hpp"
#include "mail_api/client.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

using FakeSandboxesTest = FakeWorkspaceFixture;

TEST_F(FakeSandboxesTest, TheApiEndpointTrapsAMessageThatTheRoutesThenShowSearchAndRead) {
  auto [created, sandbox] =
      call(Method::Post, "/sandboxes", {{"name", "Signup"}, {"projectLabel", "web"}, {"color", "#7c5cff"}});
  ASSERT_EQ(created, 201);
  const std::string id = sandbox["id"];
  auto [ok, credentials] = call(Method::Get, "/sandboxes/" + id + "/credentials");
  ASSERT_EQ(ok, 200);
  const std::string endpoint = credentials["apiEndpoint"];
  // The endpoint must be a full URL on the running fake, since a sender uses it as given.
  ASSERT_EQ(endpoint, fake_.url("/v1/sandbox-send"));

  // A reset gives a new token whose last four characters are the hint; the old one stops working.
  auto [reset, fresh] = call(Method::Post, "/sandboxes/" + id + "/credentials");
  ASSERT_EQ(reset, 200);
  const std::string token = fresh["apiToken"];
  // Read back through the plain GET, which shows that the reset was stored and not merely
  // returned.
  EXPECT_EQ(call(Method::Get, "/sandboxes/" + id + "/credentials").second["apiTokenHint"],
            token.substr(token.size() - 4));
  // "Name <address>" exercises the splitting of the sender, and the braces around the one
  // recipient make a JSON array, not a string.
  const json send = {{"from", "Acme <hello@acme.example>"},
                     {"to", {"you@example.com"}},
                     {"subject", "You are awesome!"},
                     {"html", "<p>Congrats for sending a test email!</p>"}};
  EXPECT_EQ(call(Method::Post, "/sandbox-send", send, "wrong-token").first, 401);
  ASSERT_EQ(call(Method::Post, "/sandbox-send", send, token).first, 201);

  // %40 is an encoded '@', and the capitals check that the search ignores case. The term occurs
  // only in the recipient, so this also covers matching on "to".
  auto [listed, rows] = call(Method::Get, "/sandboxes/" + id + "/messages?search=YOU%40example");
  ASSERT_EQ(listed, 200);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["subject"], "You are awesome!");
  EXPECT_EQ(rows[0]["read"], false);
  EXPECT_TRUE(call(Method::Get, "/sandboxes/" + id + "/messages?search=nothing").second.empty());
  EXPECT_EQ(call(Method::Get, "/sandboxes").second[0]["unread"], 1);

  // The id comes from the list because the send's answer was checked only for its status.
  const std::string mid = rows[0]["id"];
  auto [read, detail] = call(Method::Get, "/sandboxes/" + id + "/messages/" + mid);
  ASSERT_EQ(read, 200);
  EXPECT_EQ(detail["fromName"], "Acme");
  EXPECT_EQ(detail["fromAddress"], "hello@acme.example");
  EXPECT_EQ(detail["transport"], "api");
  // Fetching the detail above is what marked the message read; no read-all was sent.
  EXPECT_EQ(call(Method::Get, "/sandboxes").second[0]["unread"], 0);
  auto [raw, text] = call(Method::Get, "/sandboxes/" + id + "/messages/" + mid + "/raw");
  EXPECT_EQ(raw, 200);
  EXPECT_NE(text.get<std::string>().find("Subject: You are awesome!"), std::string::npos);

  EXPECT_EQ(call(Method::Delete, "/sandboxes/" + id + "/messages/" + mid).first, 204);
  // The second delete finds nothing, which proves that the first one removed the message.
  EXPECT_EQ(call(Method::Delete, "/sandboxes/" + id + "/messages/" + mid).first, 404);
  EXPECT_EQ(call(Method::Get, "/sandboxes").second[0]["total"], 0);
}

TEST_F(FakeSandboxesTest, AViewerReadsTrappedMailButNeitherCredentialsNorChanges) {
  FakeWorkspace& ws = mail_.workspace();
  const std::string id = ws.add_sandbox("op@x.test", {.name = "Billing"});
  ASSERT_TRUE(ws.trap("op@x.test", id, {.subject = "Receipt", .from_address = "b@shop.test", .to = {"a@x.test"}}));
  ws.set_role("op@x.test", "Viewer");
  // Confirms that the role landed on the operator this client is logged in as; otherwise the
  // refusals below would prove little.
  EXPECT_EQ(call(Method::Get, "/auth/me").second["user"]["role"], "Viewer");
  EXPECT_EQ(call(Method::Get, "/sandboxes/" + id + "/messages").second.size(), 1u);
  // These four send no body, so they fit one loop; PATCH needs one and follows separately.
  for (const auto& [method, path] : std::vector<std::pair<Method, std::string>>{
           {Method::Get, "/sandboxes/" + id + "/credentials"},
           {Method::Post, "/sandboxes/" + id + "/credentials"},
           {Method::Post, "/sandboxes/" + id + "/read-all"},
           {Method::Delete, "/sandboxes/" + id + "/messages"},
       }) {
    EXPECT_EQ(call(method, path).first, 403) << path;
  }
  EXPECT_EQ(call(Method::Patch, "/sandboxes/" + id, {{"name", "x"}}).first, 403);
  // The same session continues with the new role, without another login.
  ws.set_role("op@x.test", "Developer");
  // 65 characters is one more than the longest name allowed, so the refusal comes from the length
  // and no longer from the role.
  EXPECT_EQ(call(Method::Patch, "/sandboxes/" + id, {{"name", std::string(65, 'n')}}).first, 400);
  EXPECT_EQ(call(Method::Patch, "/sandboxes/" + id, {{"name", "Invoices"}}).second["name"], "Invoices");
}

// Pins down the order and counts of the seeded sandboxes; a change to the demo seed has to be
// matched here.
TEST(DemoSandboxes, SignupFlowHoldsTheWelcomeAndAnUnreadReceiptAndBillingIsEmpty) {
  FakeService fake;
  FakeMailboxes boxes(fake);
  FakeMail mail(fake, boxes);
  seed_demo(boxes, mail);
  auto client = api::ApiClient::create(fake.url("/v1")).value();
  auto login = client->send(
      client->unauthenticated(Method::Post, "/auth/login")
          .json_body({{"email", std::string(DEMO_WORKSPACE)}, {"password", std::string(DEMO_WORKSPACE_PASSWORD)}}));
  ASSERT_TRUE(login);
  const std::string token = (*login)["token"];
  auto list = client->send(client->request(Method::Get, "/sandboxes", token));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "Signup flow");
  EXPECT_EQ((*list)[0]["inboundLive"], true);
  EXPECT_EQ((*list)[0]["unread"], 1);
  EXPECT_EQ((*list)[1]["name"], "Billing");
  EXPECT_EQ((*list)[1]["total"], 0);
  // Uses fetch because the answer is an image, not JSON, and the check needs its headers.
  auto image = client->fetch(client->request(Method::Get, "/sandbox-assets/welcome.png", token));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->head.header("content-type"), "image/png");
}

}  // namespace
}  // namespace kw::test
