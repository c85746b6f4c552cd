/*
 * Tests of creating an inbox against the loopback fake. A table of optional arguments is sent
 * through one route, and each round checks the exact body, the headers and the decoded answer. The
 * route is then replaced by a conflict to show that the service's error code reaches the caller.
 */
#include "mail_api/inboxes.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

using InboxEndpoints = EndpointTest;

TEST_F(InboxEndpoints, CreateSendsItsMembersInOrderLeavingOutNone) {
  // The answer is the same whatever is sent, so all cases expect one view. It leaves out
  // displayName and the last two flags, which must read as none and false.
  fake_.on("POST", "/v1/mailbox/inboxes",
           fake::json({{"id", "ib1"}, {"address", "Jobs@x.test"}, {"loginEnabled", true}}, 201));
  struct Case {
    std::optional<std::string> display_name;
    std::optional<std::string> password;
    std::string body;
  };
  // Only an absent optional drops its member. An empty display name and a password of two blanks
  // are values and are sent untrimmed.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, R"({"localPart":"jobs"})"},
      {"Jobs", "pw 1", R"({"localPart":"jobs","displayName":"Jobs","password":"pw 1"})"},
      {std::nullopt, "  ", R"({"localPart":"jobs","password":"  "})"},
      {"", std::nullopt, R"({"localPart":"jobs","displayName":""})"},
  };
  for (const auto& c : cases) {
    auto made = create_inbox(*client_, "tok", "jobs", c.display_name, c.password);
    ASSERT_TRUE(made) << made.error().message;
    // The address keeps the capital letter the service returned, although the request said "jobs".
    EXPECT_EQ(*made, (InboxView{"ib1", "Jobs@x.test", std::nullopt, true, false, false}));
    const auto sent = fake_.last();
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok");
    // create_inbox takes no key, so the header must be absent.
    EXPECT_FALSE(sent.header("idempotency-key"));
  }

  // A taken address is the service's refusal.
  fake_.on("POST", "/v1/mailbox/inboxes", fake::error(409, "address_taken", "That address is already taken."));
  auto taken = create_inbox(*client_, "tok", "jobs", std::nullopt, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "address_taken");
}

}  // namespace
}  // namespace kw::api
