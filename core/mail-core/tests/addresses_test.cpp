#include "addresses/addresses.hpp"

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "mail_core/rpc.hpp"
#include "push/push.hpp"
#include "signed_in_test.hpp"
#include "state/engine_internal.hpp"
#include "test_support.hpp"
#include "workspace/workspace.hpp"

namespace kw::addresses {
namespace {

namespace fake = test::fake;
using nlohmann::json;

using Rows = std::vector<AddressRow>;

// Without a display name the key is left out altogether, which the refresh treats differently from
// an empty name.
json mailbox(std::optional<std::string> display_name = "Ann", std::string address = "ann@example.com") {
  json out = {{"id", "mb1"}, {"address", std::move(address)}};
  if (display_name) out["displayName"] = *display_name;
  return out;
}

// An alias of an answer; `active` left out unless given (null included).
json alias(std::string id, std::string address, std::optional<json> active = std::nullopt) {
  json out = {{"id", std::move(id)}, {"address", std::move(address)}};
  if (active) out["active"] = std::move(*active);
  return out;
}

// Shared setup and readers. Rows and names are read straight from the database, so the tests see
// what was stored and not what a call returned.
class AddressesTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    serve_mail();
    // Both mailboxes are made known to the fake, but only the first is signed in below.
    boxes_.add({.id = "mb1", .address = "ann@example.com", .password = "pw", .display_name = "Ann", .color = ""});
    boxes_.add({.id = "mb2", .address = "bo@example.com", .password = "pw", .display_name = "Bo", .color = ""});
    open_signed_in({{"ann@example.com"}});
  }

  // GET /mailbox/addresses answers `body` from now on.
  void answer(const json& body) { fake_.on("GET", "/v1/mailbox/addresses", fake::json(body)); }
  void answer(const json& mailbox_json, const json& aliases) {
    answer(json{{"mailbox", mailbox_json}, {"aliases", aliases}});
  }

  Rows rows(const std::string& account = "mb1") {
    auto db = engine().db();
    return load_address_rows(db, account).value();
  }
  std::optional<std::string> display_name(const std::string& account = "mb1") {
    auto db = engine().db();
    return load_display_name(db, account).value();
  }
  // A failed ASSERT here leaves only this helper. The test that called it goes on, marked as
  // failed and with the SQL in the message.
  void run(const std::string& sql) {
    auto db = engine().db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }

  // The accountsChanged events waiting.
  int accounts_changed() {
    // Draining removes the events, so each call counts those since the last one. Other kinds of
    // event are dropped along the way.
    int n = 0;
    for (const auto& event : test::drain_events(events_)) n += std::holds_alternative<events::AccountsChanged>(event);
    return n;
  }
  // "METHOD path" of every request the fake received.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// ---- The refresh ---------------------------------------------------------------------------

TEST_F(AddressesTest, RefreshRewritesTheRowsAndTellsOnlyOfChanges) {
  const json base = json::array({alias("a1", "sales@example.com"), alias("a2", "info@example.com")});
  // The answer lists sales before info, but the rows are expected by address. The comparison
  // therefore does not depend on the order in which the service answers.
  const Rows base_rows = {{"ann@example.com", std::nullopt}, {"info@example.com", "a2"}, {"sales@example.com", "a1"}};
  struct Case {
    std::string name;
    json mailbox;
    json aliases;
    Rows rows;
    std::optional<std::string> display_name;
    int events;
  };
  const std::vector<Case> cases = {
      {"unchanged", mailbox(), base, base_rows, "Ann", 0},
      {"another order", mailbox(), json::array({alias("a2", "info@example.com"), alias("a1", "sales@example.com")}),
       base_rows, "Ann", 0},
      {"letter case", mailbox("Ann", "Ann@Example.COM"),
       json::array({alias("a1", "SALES@example.com"), alias("a2", "Info@Example.com")}), base_rows, "Ann", 0},
      {"new alias",
       mailbox(),
       json::array(
           {alias("a1", "sales@example.com"), alias("a2", "info@example.com"), alias("a3", "team@example.com")}),
       {{"ann@example.com", std::nullopt},
        {"info@example.com", "a2"},
        {"sales@example.com", "a1"},
        {"team@example.com", "a3"}},
       "Ann",
       1},
      {"removed alias",
       mailbox(),
       json::array({alias("a1", "sales@example.com")}),
       {{"ann@example.com", std::nullopt}, {"sales@example.com", "a1"}},
       "Ann",
       1},
      {"another alias id",
       mailbox(),
       json::array({alias("a1", "sales@example.com"), alias("a9", "info@example.com")}),
       {{"ann@example.com", std::nullopt}, {"info@example.com", "a9"}, {"sales@example.com", "a1"}},
       "Ann",
       1},
      {"display name case", mailbox("ANN"), base, base_rows, "ANN", 1},
      {"inactive left out, null kept",
       mailbox(),
       json::array({alias("a1", "sales@example.com", nullptr), alias("a2", "info@example.com", false)}),
       {{"ann@example.com", std::nullopt}, {"sales@example.com", "a1"}},
       "Ann",
       1},
      {"active true kept", mailbox(),
       json::array({alias("a1", "sales@example.com", true), alias("a2", "info@example.com", true)}), base_rows, "Ann",
       0},
      {"alias of the own address",
       mailbox(),
       json::array({alias("a3", "ANN@example.com")}),
       {{"ann@example.com", "a3"}},
       "Ann",
       1},
      {"later alias wins",
       mailbox(),
       json::array(
           {alias("a1", "sales@example.com"), alias("a2", "info@example.com"), alias("a7", "Sales@example.com")}),
       {{"ann@example.com", std::nullopt}, {"info@example.com", "a2"}, {"sales@example.com", "a7"}},
       "Ann",
       1},
      {"no display name", mailbox(std::nullopt), base, base_rows, "Ann", 0},
      {"empty display name", mailbox(""), base, base_rows, "", 1},
  };
  for (const auto& c : cases) {
    // Back to the base before each case, so that no case builds on the rows or the name left by
    // the one before it.
    answer(mailbox(), base);
    ASSERT_TRUE(auth::refresh_account_addresses(engine(), "mb1")) << c.name;
    // Throws away the event that going back to the base may have raised; otherwise it would be
    // added to the count of the case.
    accounts_changed();
    answer(c.mailbox, c.aliases);
    auto fetched = auth::refresh_account_addresses(engine(), "mb1");
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().message;
    // The call returns the service's answer unfiltered. In the inactive case it holds two aliases
    // although only one is stored.
    EXPECT_EQ(fetched->aliases.size(), c.aliases.size()) << c.name;
    EXPECT_EQ(rows(), c.rows) << c.name;
    EXPECT_EQ(display_name(), c.display_name) << c.name;
    EXPECT_EQ(accounts_changed(), c.events) << c.name;
  }
}

// A 401 is worth exactly one session renewal and one repeat of the request. If the repeat fails
// too, or the service asks to slow down, the stored rows, the name and the events must stay as
// they were.
TEST_F(AddressesTest, RefreshRenewsOnceAfterA401AndWritesNothingOnFailure) {
  answer(mailbox(), json::array({alias("a1", "sales@example.com")}));
  ASSERT_TRUE(auth::refresh_account_addresses(engine(), "mb1"));
  accounts_changed();
  const Rows before = rows();

  // The first GET refused: one renewal, one more GET, which succeeds.
  int gets = 0;
  fake_.on("GET", "/v1/mailbox/addresses", [&](const test::FakeRequest&) {
    // Only the first request is refused. The second answer has no aliases, so success shows up as
    // the loss of the sales row.
    return ++gets == 1 ? fake::error(401, "unauthorized", "Sign in again.")
                       : fake::json({{"mailbox", mailbox()}, {"aliases", json::array()}});
  });
  fake_.clear_log();
  ASSERT_TRUE(auth::refresh_account_addresses(engine(), "mb1"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/addresses", "POST /v1/mailbox-auth/refresh",
                                              "GET /v1/mailbox/addresses"}));
  EXPECT_EQ(rows(), (Rows{{"ann@example.com", std::nullopt}}));
  EXPECT_EQ(accounts_changed(), 1);

  // Refused twice: the second 401 is the answer, nothing written.
  answer(mailbox(), json::array({alias("a1", "sales@example.com")}));
  // The successful retry removed the alias, so it is stored again here. Without this, the
  // comparison with the earlier rows could not hold.
  ASSERT_TRUE(auth::refresh_account_addresses(engine(), "mb1"));
  accounts_changed();
  fake_.on("GET", "/v1/mailbox/addresses", fake::error(401, "unauthorized", "Sign in again."));
  fake_.clear_log();
  auto refused = auth::refresh_account_addresses(engine(), "mb1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
  // The same three requests as in the successful case: the second refusal must not start another
  // renewal.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/addresses", "POST /v1/mailbox-auth/refresh",
                                              "GET /v1/mailbox/addresses"}));
  EXPECT_EQ(rows(), before);

  // Slowed down: the back-off is set and nothing written.
  fake_.on("GET", "/v1/mailbox/addresses", fake::error(429, "rate_limited", "Slow down.").retry_after("30"));
  auto limited = auth::refresh_account_addresses(engine(), "mb1");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ErrorKind::RateLimited);
  // The service's Retry-After header feeds a back-off kept in the engine's state, so a wait is now
  // pending.
  EXPECT_GT(engine().state().rate_limit.wait_ms(), 0);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(display_name(), "Ann");
  // Nothing was drained since the rows were put back, so this zero covers both the refused and the
  // rate-limited refresh.
  EXPECT_EQ(accounts_changed(), 0);
}

// Removes the account inside the fake's handler, which is after the request went out and before
// its answer is processed. The refresh must notice this when it writes, or rows would appear for
// an account that no longer exists.
TEST_F(AddressesTest, AnAccountRemovedDuringTheRequestGetsNoRowsBack) {
  fake_.on("GET", "/v1/mailbox/addresses", [&](const test::FakeRequest&) {
    // EXPECT is needed because a fatal ASSERT returns without a value, and this handler has to
    // return an answer.
    EXPECT_TRUE(auth::remove_account(engine(), "mb1"));
    return fake::json({{"mailbox", mailbox()}, {"aliases", json::array({alias("a1", "sales@example.com")})}});
  });
  auto refreshed = auth::refresh_account_addresses(engine(), "mb1");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().code, "account_not_found");
  EXPECT_EQ(rows(), Rows{});
}

// ---- After a sign-in -----------------------------------------------------------------------

TEST_F(AddressesTest, EverySignInRefreshesTheAddressesFirst) {
  // Puts back the steps that follow a sign-in, held in saved_steps_. This test is about their
  // order, so they have to run.
  auth::after_sign_in_steps() = saved_steps_;
  // With a push token set, a later step has a device to register. That request is what the address
  // refresh is compared with.
  ASSERT_TRUE(push::set_push_token(engine(), "fcm", "tok-1"));
  mail_->add_alias("mb2", {.id = "al-b", .local_part = "help", .address = "", .active = true});
  boxes_.set_display_name("bo@example.com", "Bo Berg");
  boxes_.add({.id = "mb3", .address = "cy@example.com", .password = "pw", .display_name = "Cy", .color = ""});
  mail_->add_alias("mb3", {.id = "al-c", .local_part = "desk", .address = "", .active = true});
  // One workspace sign-in covers bo, who is already signed in by then, and cy, who is new to this
  // device.
  boxes_.add_operator(
      {.email = "op@example.com", .password = "pw-op", .code = "", .addresses = {"bo@example.com", "cy@example.com"}});
  fake_.clear_log();

  ASSERT_TRUE(auth::sign_in(engine(), "bo@example.com", "pw", false));
  // The steps can still be running when the sign-in returns, so their effects are waited for and
  // not checked at once.
  ASSERT_TRUE(test::eventually([&] { return !boxes_.push_registration("mb2").empty(); }));
  ASSERT_TRUE(test::eventually([&] { return rows("mb2").size() == 2; }));
  EXPECT_EQ(rows("mb2"), (Rows{{"bo@example.com", std::nullopt}, {"help@example.com", "al-b"}}));
  EXPECT_EQ(display_name("mb2"), "Bo Berg");

  // A workspace sign-in of two mailboxes: the one already here and a new one.
  ASSERT_TRUE(workspace::sign_in_workspace(engine(), "op@example.com", "pw-op", std::nullopt, false));
  ASSERT_TRUE(test::eventually([&] { return !boxes_.push_registration("mb3").empty(); }));
  ASSERT_TRUE(test::eventually([&] { return rows("mb3").size() == 2; }));
  EXPECT_EQ(rows("mb3"), (Rows{{"cy@example.com", std::nullopt}, {"desk@example.com", "al-c"}}));

  // Per mailbox, its addresses were asked for before any later step's request.
  for (const std::string id : {"mb2", "mb3"}) {
    std::vector<std::string> steps;
    for (const auto& r : fake_.requests()) {
      const auto bearer = r.header("authorization");
      // Skips the 7 characters of "Bearer " and looks up whose token it is. Requests without a
      // token, or with one of another mailbox, are not part of this mailbox's order.
      if (!bearer || boxes_.mailbox_of_token(bearer->substr(7)) != id) continue;
      // The closing slash matters: it keeps out "/v1/mailbox-auth/", whose requests belong to
      // signing in and not to the steps after it.
      if (r.path.starts_with("/v1/mailbox/")) steps.push_back(r.method + " " + r.path);
    }
    ASSERT_FALSE(steps.empty()) << id;
    EXPECT_EQ(steps.front(), "GET /v1/mailbox/addresses") << id;
    // Proves that a later step really ran. Without it, the check of the first request would also
    // pass if the refresh had been the sole step.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "POST /v1/mailbox/devices"), steps.end()) << id;
  }
}

// ---- The settings view ---------------------------------------------------------------------

TEST_F(AddressesTest, AddressSettingsShowsTheRefreshedAnswer) {
  mail_->add_alias("mb1", {.id = "al-1", .local_part = "sales", .address = "", .active = true});
  mail_->add_alias("mb1", {.id = "al-2", .local_part = "old", .address = "", .active = false});
  mail_->set_can_manage("mb1", true);
  // The domain is given in mixed case to show that the view returns it in lower case.
  mail_->set_usage("mb1", test::FakeUsage{.domain = "Example.COM", .used = 4, .max = 10});
  // Opening the settings goes through the same refresh, so this call answers the page and also
  // updates the stored rows checked below.
  EXPECT_EQ(rpc::call(engine(), "addressSettings", {{"accountId", "mb1"}}),
            json::parse(R"({"accountId":"mb1","address":"ann@example.com","domain":"example.com","canManage":true,
              "aliases":[{"id":"al-1","address":"sales@example.com","localPart":"sales","active":true},
                         {"id":"al-2","address":"old@example.com","localPart":"old","active":false}],
              "used":4,"max":10})"));
  // The inactive alias is shown but neither stored nor offered.
  EXPECT_EQ(rows(), (Rows{{"ann@example.com", std::nullopt}, {"sales@example.com", "al-1"}}));
  // The call changed the stored rows, so it raises the event just as a background refresh does.
  EXPECT_EQ(accounts_changed(), 1);

  // Unknown account: refused with no request.
  fake_.clear_log();
  auto unknown = rpc::call(engine(), "addressSettings", {{"accountId", "nobody"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "account_not_found");
  EXPECT_EQ(unknown.error().message, "That address is not signed in on this device.");
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(rpc::call(engine(), "addressSettings", json::object()).error().code, "bad_argument");

  // An answer without its mailbox.
  const std::string body = R"({"aliases":[],"pad":")" + std::string(400, 'p') + R"("})";
  fake_.on("GET", "/v1/mailbox/addresses", fake::status(200, body, "application/json"));
  auto broken = rpc::call(engine(), "addressSettings", {{"accountId", "mb1"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "unexpected_response");
  EXPECT_EQ(broken.error().detail, json(body.substr(0, 300)));
}

// Checks how the view fills gaps in an answer, with no engine, database or request involved.
TEST(AddressSettingsView, FilledFromTheAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string domain;
    std::optional<std::uint32_t> used, max;
    std::vector<std::string> local_parts;
  };
  const std::vector<Case> cases = {
      {"no usage", R"({"mailbox":{"id":"m","address":"Ann@Ex.Test@x"}})", "ex.test", std::nullopt, std::nullopt, {}},
      {"no at", R"({"mailbox":{"id":"m","address":"nobody"},"usage":null})", "", std::nullopt, std::nullopt, {}},
      {"low 32 bits",
       R"({"mailbox":{"id":"m","address":"a@b"},"usage":{"domain":"D","used":4294967297}})",
       "d",
       1,
       std::nullopt,
       {}},
      {"max kept",
       R"({"mailbox":{"id":"m","address":"a@b"},"usage":{"domain":"b","used":0,"max":4294967306}})",
       "b",
       0,
       10,
       {}},
      {"local parts",
       R"({"mailbox":{"id":"m","address":"a@b"},"aliases":[{"id":"1","address":"X@b@c"},
         {"id":"2","address":"plain"},{"id":"3","address":"y@b","localPart":"Y "}]})",
       "b",
       std::nullopt,
       std::nullopt,
       {"x", "plain", "Y "}},
  };
  for (const auto& c : cases) {
    auto answer = api::AddressesView::deserialize(json::parse(c.answer));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    const auto view = settings_view("acc", *answer);
    EXPECT_EQ(view.domain, c.domain) << c.name;
    EXPECT_EQ(view.used, c.used) << c.name;
    EXPECT_EQ(view.max, c.max) << c.name;
    std::vector<std::string> parts;
    for (const auto& a : view.aliases) parts.push_back(a.local_part);
    EXPECT_EQ(parts, c.local_parts) << c.name;
  }
}

// ---- Alias changes -------------------------------------------------------------------------

TEST_F(AddressesTest, CreateAliasSendsTheNormalisedLocalPart) {
  std::vector<std::string> bodies;
  // Replaces the fake's own handling with a fixed success, so the test can record the exact body
  // and the service's rules for names play no part.
  fake_.on("POST", "/v1/mailbox/aliases", [&](const test::FakeRequest& r) {
    bodies.push_back(r.body);
    return fake::json({{"id", "al-new"}, {"address", "x@example.com"}}, 201);
  });
  struct Case {
    std::string typed;
    std::optional<std::string> sent;  // none: refused with nothing sent
  };
  const std::vector<Case> cases = {
      {"  Sales ", "sales"},
      {"sales@Example.COM", "sales"},
      {"sales@other.com", "sales@other.com"},
      {"a@b@example.com", "a@b"},
      {"\u00a0\t ", std::nullopt},
      {"", std::nullopt},
      {"  @Example.COM", std::nullopt},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so a refused one can show that nothing was sent.
    bodies.clear();
    auto made = rpc::call(engine(), "createAlias", {{"accountId", "mb1"}, {"localPart", c.typed}});
    if (c.sent) {
      ASSERT_TRUE(made) << c.typed << ": " << made.error().message;
      // Compares the whole body, so an additional key would fail the case as well.
      EXPECT_EQ(bodies, std::vector<std::string>{json({{"localPart", *c.sent}}).dump()}) << c.typed;
    } else {
      ASSERT_FALSE(made) << c.typed;
      EXPECT_EQ(made.error().code, "alias_empty");
      EXPECT_EQ(made.error().kind, ErrorKind::Refused);
      EXPECT_EQ(made.error().message, "Type the part before the @ of the alias.");
      EXPECT_TRUE(bodies.empty()) << c.typed;
    }
  }
}

// A change is sent to the service first, and only its success is followed by a refresh. The rows
// are thus rewritten from the service's list and not from what the user typed.
TEST_F(AddressesTest, AliasChangesThroughTheServiceThenTheRefresh) {
  mail_->set_can_manage("mb1", true);
  auto made = addresses::create_alias(engine(), "mb1", "Team");
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->aliases.size(), 1u);
  EXPECT_EQ(made->aliases[0].address, "team@example.com");
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/mailbox/aliases", "GET /v1/mailbox/addresses"}));
  EXPECT_EQ(accounts_changed(), 1);
  // The id is assigned by the service, so the removal further down takes it from the answer.
  const std::string id = made->aliases[0].id;
  auto choices = store::from_options(engine());
  ASSERT_TRUE(choices);
  // The own address and the new alias: the refresh has already made it available as a sender.
  EXPECT_EQ(choices->size(), 2u);

  // Taken: the service's refusal with its fields, and no refresh.
  fake_.clear_log();
  auto taken = rpc::call(engine(), "createAlias", {{"accountId", "mb1"}, {"localPart", "team"}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::Validation);
  EXPECT_EQ(taken.error().fields, std::vector<std::string>{"That address is already taken."});
  EXPECT_EQ(sent(), std::vector<std::string>{"POST /v1/mailbox/aliases"});

  // Removed, then refreshed.
  fake_.clear_log();
  auto removed = rpc::call(engine(), "removeAlias", {{"accountId", "mb1"}, {"aliasId", id}});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ((*removed)["aliases"], json::array());
  EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE /v1/mailbox/aliases/" + id, "GET /v1/mailbox/addresses"}));
  EXPECT_EQ(rows(), (Rows{{"ann@example.com", std::nullopt}}));

  // Unknown alias (its id one encoded segment): the service's error and no refresh.
  fake_.clear_log();
  auto unknown = rpc::call(engine(), "removeAlias", {{"accountId", "mb1"}, {"aliasId", "a/b"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
  // The slash inside the id is sent as %2F. Unencoded, it would split the id into two path
  // segments and address something else.
  EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /v1/mailbox/aliases/a%2Fb"});

  // Accepted, but the refresh fails: the refresh's error.
  fake_.on("GET", "/v1/mailbox/addresses", fake::error(503, "unavailable", "Down for a moment."));
  auto half = addresses::create_alias(engine(), "mb1", "late");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().code, "unavailable");
  // The call failed, yet the service did create the alias: "team" was removed above, so the one
  // left is "late". The stored rows learn of it at the next refresh that succeeds.
  EXPECT_EQ(mail_->aliases("mb1").size(), 1u);
  EXPECT_EQ(rpc::call(engine(), "removeAlias", {{"accountId", "mb1"}}).error().code, "bad_argument");
}

// ---- From choices --------------------------------------------------------------------------

TEST_F(AddressesTest, FromOptionsListActiveAccountsWithTheirAliases) {
  // No steps after a sign-in in this test, since a refresh in the background would overwrite the
  // alias rows inserted by hand.
  auth::after_sign_in_steps() = {};
  // Leaves no account, which must give an empty list and not an error. Ann then signs in again
  // along with the others.
  ASSERT_TRUE(auth::remove_account(engine(), "mb1"));
  EXPECT_EQ(rpc::call(engine(), "fromOptions", json::object()), json::array());

  ASSERT_TRUE(auth::sign_in(engine(), "ann@example.com", "pw", false));
  ASSERT_TRUE(auth::sign_in(engine(), "bo@example.com", "pw", false));
  boxes_.add({.id = "mb3", .address = "cy@example.com", .password = "pw", .display_name = "Cy", .color = ""});
  ASSERT_TRUE(auth::sign_in(engine(), "cy@example.com", "pw", false));
  // Inserted with zed before abe, while the list below has abe first. For each account the own
  // address leads with a null alias id, and the aliases follow by address.
  run("INSERT INTO addresses VALUES ('mb1', 'zed@example.com', 'a-z'), ('mb1', 'abe@example.com', 'a-a'), "
      "('mb3', 'desk@example.com', 'a-d')");
  EXPECT_EQ(rpc::call(engine(), "fromOptions", json::object()), json::parse(R"([
    {"accountId":"mb1","address":"ann@example.com","displayName":"Ann","aliasId":null},
    {"accountId":"mb1","address":"abe@example.com","displayName":"Ann","aliasId":"a-a"},
    {"accountId":"mb1","address":"zed@example.com","displayName":"Ann","aliasId":"a-z"},
    {"accountId":"mb2","address":"bo@example.com","displayName":"Bo","aliasId":null},
    {"accountId":"mb3","address":"cy@example.com","displayName":"Cy","aliasId":null},
    {"accountId":"mb3","address":"desk@example.com","displayName":"Cy","aliasId":"a-d"}])"));

  // Accounts that are locked or whose session expired drop out together with their aliases. The
  // negative position given to mb2 does not hide it.
  run("UPDATE accounts SET state = 'locked' WHERE id = 'mb1'");
  run("UPDATE accounts SET state = 'session_expired' WHERE id = 'mb3'");
  run("UPDATE accounts SET position = -1 WHERE id = 'mb2'");
  EXPECT_EQ(rpc::call(engine(), "fromOptions", json::object()), json::parse(R"([
    {"accountId":"mb2","address":"bo@example.com","displayName":"Bo","aliasId":null}])"));
}

// This comparison of rows and name before and after a refresh is strict: an alias id that appears
// or differs, a missing name, or "n" instead of "N" each count as a change.
TEST(AddressSnapshots, DifferInRowsOrName) {
  const AddressSnapshot base{{{"a@x", std::nullopt}, {"b@x", "1"}}, "N"};
  struct Case {
    std::string name;
    AddressSnapshot other;
    bool changed;
  } cases[] = {
      {"same", base, false},
      {"fewer rows", {{{"a@x", std::nullopt}}, "N"}, true},
      {"alias id gained", {{{"a@x", "0"}, {"b@x", "1"}}, "N"}, true},
      {"alias id differs", {{{"a@x", std::nullopt}, {"b@x", "2"}}, "N"}, true},
      {"address differs", {{{"a@x", std::nullopt}, {"c@x", "1"}}, "N"}, true},
      {"no name", {base.rows, std::nullopt}, true},
      {"other name", {base.rows, "n"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_changed(base, c.other), c.changed) << c.name;
  // Two snapshots with nothing in them are equal, so an account without rows or a name does not
  // look changed.
  EXPECT_FALSE(snapshot_changed({{}, std::nullopt}, {{}, std::nullopt}));
}

}  // namespace
}  // namespace kw::addresses
