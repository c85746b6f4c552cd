/*
 * Runs the inbox functions of a signed-in engine against a fake mail service: listing, creating
 * and deleting addresses. Each test scripts or uses the fake's answers, makes a call, and then
 * looks in up to four places: the returned value, the requests that were sent, the rows in the
 * local database and the events for the front end. Requests and events pile up in the fixture, so
 * a test clears or drains them before the step it wants to judge. Most calls go through the JSON
 * interface, and the listing is also called directly to compare typed values.
 */
#include "inboxes/inboxes.hpp"

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "captured_log.hpp"
#include "kw_base/redact.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "state/engine_internal.hpp"
#include "sync/sync.hpp"

namespace kw::inboxes {
namespace {

namespace fake = test::fake;
using nlohmann::json;

// Two accounts, mb1 and mb2, are signed in before each test. Two are needed so that an inbox can
// belong to another account on this device, and so that deleting one can be seen to leave the
// other.
class InboxesTest : public test::SignedInTest {
 protected:
  InboxesTest() : SignedInTest(1'800'000'000'000) {}
  // The mailboxes are added before the engine opens, because signing in uses the same addresses
  // and passwords.
  void SetUp() override {
    serve_mail();
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw-ann", .display_name = "Ann", .color = ""});
    boxes_.add({.id = "mb2", .address = "bob@x.test", .password = "pw-bob", .display_name = "Bob", .color = ""});
    open_signed_in({{"ann@x.test", "pw-ann"}, {"bob@x.test", "pw-bob"}});
  }
  // Takes the same route as the front end, so argument checks and the JSON form of results and
  // errors are tested along with the function itself.
  Result<Json> call(const std::string& method, const Json& args) { return rpc::call(engine(), method, args); }
  // Returns void because ASSERT_TRUE needs it. A failure leaves only this helper, so the calling
  // test goes on after it.
  void run(const std::string& sql) {
    auto db = engine().db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  // For queries that yield a single integer, such as a count; a failed query has no value to take.
  std::int64_t count(const std::string& sql) {
    auto db = engine().db();
    return db.integer(sql).value();
  }
  // GET /mailbox/addresses answers the mailbox ann@x.test with these inboxes and usage.
  void answer(const json& inboxes, const json& usage = nullptr) {
    // A later call replaces the earlier answer, which the list test uses to change the service's
    // reply halfway through. Without an argument the usage is null, as if the service gave no
    // counts.
    fake_.on("GET", "/v1/mailbox/addresses",
             fake::json({{"mailbox", {{"id", "mb1"}, {"address", "ann@x.test"}}},
                         {"canManage", true},
                         {"inboxes", inboxes},
                         {"usage", usage}}));
  }
  // Gives method and path only, without query or body; the tests use it to show that a refused
  // call sent nothing.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// Leaves out the flags for catch-all, login and own address, so the tests that use it also cover a
// reply without them, which must read as false.
json inbox(std::string id, std::string address, json display_name = nullptr) {
  return {{"id", std::move(id)}, {"address", std::move(address)}, {"displayName", std::move(display_name)}};
}

// ---- The list --------------------------------------------------------------------------------

TEST_F(InboxesTest, ListIsOrderedByAddressAndMarksTheActiveAccountsHere) {
  // The inboxes arrive unsorted and in mixed case. They must come out in lower case and ordered by
  // address, with i2 before i4 where the addresses are equal. An empty display name becomes none,
  // while one made of blanks is kept as it is.
  answer(json::array({inbox("i3", "Zed@x.test"), inbox("i2", "Bob@X.test", ""), inbox("i1", "ann@x.test", "  "),
                      inbox("i4", "bob@x.test", "Bob again")}));
  // Marks the stored row, so that a listing which rewrote the account's addresses would lose the
  // mark and be noticed below.
  run("UPDATE addresses SET alias_id = 'kept' WHERE account_id = 'mb1'");
  auto list = inboxes(engine(), "mb1");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (InboxList{.account_id = "mb1",
                              .domain = "x.test",
                              .can_manage = true,
                              .inboxes = {{"i1", "ann@x.test", "  ", false, false, false, true},
                                          {"i2", "bob@x.test", std::nullopt, false, false, false, true},
                                          {"i4", "bob@x.test", "Bob again", false, false, false, true},
                                          {"i3", "zed@x.test", std::nullopt, false, false, false, false}},
                              .used = 4,
                              .max = std::nullopt}));
  // Listing wrote nothing: the account's rows are as they were, no event went out.
  EXPECT_EQ(count("SELECT count(*) FROM addresses WHERE account_id = 'mb1' AND alias_id = 'kept'"), 1);
  EXPECT_TRUE(test::drain_events(events_).empty());

  // A locked or session-expired account is not on this device; the usage gives the counts.
  answer(json::array({inbox("i2", "Bob@X.test"), inbox("i1", "ann@x.test")}),
         {{"domain", "X.Test"}, {"used", 9}, {"max", 12}});
  for (const std::string state : {"locked", "session_expired"}) {
    run("UPDATE accounts SET state = '" + state + "' WHERE id = 'mb2'");
    auto again = inboxes(engine(), "mb1");
    ASSERT_TRUE(again);
    // The domain is passed on exactly as the usage spells it, unlike the inbox addresses, which
    // are lower-cased.
    EXPECT_EQ(again->domain, "X.Test");
    EXPECT_EQ(again->used, 9u);
    EXPECT_EQ(again->max, 12u);
    EXPECT_TRUE(again->inboxes.at(0).on_this_device) << state;
    EXPECT_FALSE(again->inboxes.at(1).on_this_device) << state;
  }

  // As the front end receives it.
  answer(json::array(), {{"domain", "x.test"}, {"used", 0}, {"max", nullptr}});
  auto empty = call("inboxes", {{"accountId", "mb1"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            json::parse(R"({"accountId":"mb1","canManage":true,"domain":"x.test","inboxes":[],"max":null,"used":0})"));

  // Clears the requests of the listings above, so that the empty list below proves that an unknown
  // account is refused before anything is sent.
  fake_.clear_log();
  auto unknown = inboxes(engine(), "mb9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "account_not_found");
  EXPECT_TRUE(sent().empty());
}

// ---- Creating an inbox -----------------------------------------------------------------------

TEST_F(InboxesTest, CreateChecksLocallyInOrderAndSendsNothingWhenRefused) {
  struct Case {
    Json inbox;
    std::string message;
  };
  // The first row breaks two rules, a blank name and a missing password, and expects the message
  // about the name, which fixes the order of the checks. An empty password counts as missing, but
  // only when the inbox is to be added to the app.
  const std::vector<Case> cases = {
      {{{"localPart", " \t "}, {"addToApp", true}}, "Enter the part before the @ — for example jobs."},
      {{{"localPart", ""}}, "Enter the part before the @ — for example jobs."},
      {{{"localPart", "jobs"}, {"addToApp", true}}, "Set a password to add the new inbox to this app."},
      {{{"localPart", "jobs"}, {"addToApp", true}, {"password", ""}},
       "Set a password to add the new inbox to this app."},
  };
  for (const auto& c : cases) {
    auto made = call("createInbox", {{"accountId", "mb1"}, {"inbox", c.inbox}});
    ASSERT_FALSE(made) << c.inbox.dump();
    EXPECT_EQ(made.error().kind, ErrorKind::Validation);
    EXPECT_EQ(made.error().code, "validation");
    EXPECT_EQ(made.error().message, c.message);
    EXPECT_EQ(made.error().fields, std::vector<std::string>{c.message});
  }
  EXPECT_TRUE(sent().empty());
}

// Covers both paths: creating an inbox alone, and creating one that is then signed in on this
// device.
TEST_F(InboxesTest, CreateSendsTheNormalisedInboxAndSignsInOnlyWhenAsked) {
  // Without addToApp: the password is sent as given, blanks only in the name leave it out.
  auto made = call("createInbox", {{"accountId", "mb1"},
                                   {"inbox", {{"localPart", " Jobs "}, {"displayName", "   "}, {"password", "  "}}}});
  ASSERT_TRUE(made) << made.error().message;
  // Compared as text, so the order of the keys matters too. " Jobs " is trimmed and lower-cased,
  // the blank display name is absent, the two-blank password is untouched, and addToApp is not
  // sent.
  EXPECT_EQ(fake_.last().body, R"({"localPart":"jobs","password":"  "})");
  // The id is made up by the fake service, so it is copied from the result into the expected
  // value.
  EXPECT_EQ(*made, json::parse(R"({"account":null,"signInError":null,
      "inbox":{"address":"jobs@x.test","catchAll":false,"displayName":null,"id":")" +
                               (*made)["inbox"]["id"].get<std::string>() +
                               R"(","isMe":false,"loginEnabled":true,"onThisDevice":false}})"));
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 2);

  // With addToApp and a password: the inbox is signed in here and shows so.
  fake_.clear_log();
  auto added =
      call("createInbox",
           {{"accountId", "mb1"},
            {"inbox",
             {{"localPart", "Sales"}, {"displayName", " Sales team "}, {"password", "pw-sales"}, {"addToApp", true}}}});
  ASSERT_TRUE(added) << added.error().message;
  const auto log = fake_.requests();
  // Signing in may send more requests after the login, so only the first two are fixed: the inbox
  // has to exist before anyone can log in to it.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/mailbox/inboxes");
  EXPECT_EQ(log[0].body, R"({"localPart":"sales","displayName":"Sales team","password":"pw-sales"})");
  EXPECT_EQ(log[1].path, "/v1/mailbox-auth/login");
  EXPECT_EQ((*added)["inbox"]["onThisDevice"], true);
  EXPECT_EQ((*added)["inbox"]["displayName"], "Sales team");
  EXPECT_EQ((*added)["account"]["address"], "sales@x.test");
  EXPECT_EQ((*added)["account"]["state"], "active");
  EXPECT_EQ((*added)["signInError"], Json());
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE address = 'sales@x.test' AND state = 'active'"), 1);

  // The service refusing a taken address fails the call.
  auto taken = call("createInbox", {{"accountId", "mb1"}, {"inbox", {{"localPart", "sales"}}}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "address_taken");
}

// By the time the sign-in fails the service has already made the inbox, so failing the whole call
// would hide an address that now exists. The error is returned beside the inbox, in the same form
// as an ordinary error.
TEST_F(InboxesTest, AFailedSignInOfTheNewInboxIsReportedWhileTheCallSucceeds) {
  // The service made an inbox whose address is already signed in here.
  fake_.on("POST", "/v1/mailbox/inboxes",
           fake::json({{"id", "ib9"}, {"address", "Bob@x.test"}, {"loginEnabled", true}}, 201));
  auto made = call("createInbox",
                   {{"accountId", "mb1"}, {"inbox", {{"localPart", "bob"}, {"password", "pw-x"}, {"addToApp", true}}}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)["account"], Json());
  EXPECT_EQ((*made)["signInError"], json::parse(R"({"code":"already_signed_in","detail":null,"fields":[],
      "kind":"Refused","message":"You're already signed in to bob@x.test.","retryAfterMs":null})"));
  EXPECT_EQ((*made)["inbox"]["onThisDevice"], true);
}

TEST_F(InboxesTest, TheNewInboxPasswordNeverReachesALogLine) {
  test::CapturedLog log;
  const std::string password = "Fresh-Inbox-Secret-42";
  // The blank name makes the call fail before anything is sent. The password must be known to the
  // log filter even then, which the masked line below proves.
  auto refused = call("createInbox", {{"accountId", "mb1"}, {"inbox", {{"localPart", " "}, {"password", password}}}});
  ASSERT_FALSE(refused);
  // Puts the password inside a longer value, so that a filter which masked only values equal to it
  // would not be enough.
  const std::string reason = "refused:" + password;
  KW_WARN("mail_core::inboxes", "a line that quotes it", {"reason", std::string_view(reason)});
  // Makes sure the line was captured, since the search below would also pass on an empty log.
  ASSERT_TRUE(log.contains("a line that quotes it"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  EXPECT_TRUE(log.contains("reason=refused:<password>")) << log.lines().back();
}

// ---- Deleting the address ----------------------------------------------------------------------

TEST_F(InboxesTest, DeleteAddressRemovesTheAccountOnlyWhenTheServiceAgrees) {
  // Gives the account a stored message, so that the deletion has mail to remove and the refusal
  // has mail to leave alone.
  mail_->deliver("mb1", {.from = "cy@y.test", .subject = "Hello", .body = "Hi Ann"});
  ASSERT_TRUE(sync::sync_account(engine(), "mb1"));
  ASSERT_EQ(count("SELECT count(*) FROM messages WHERE account_id = 'mb1'"), 1);
  // Kept to compare after the refusal, without assuming how many address rows signing in and
  // syncing create.
  const auto rows = count("SELECT count(*) FROM addresses WHERE account_id = 'mb1'");
  (void)test::drain_events(events_);
  fake_.clear_log();

  // A confirmation the service refuses: nothing changes here, nothing is sent to the front end.
  auto refused = call("deleteAddress", {{"accountId", "mb1"}, {"confirm", "bob@x.test"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "confirm_mismatch");
  // The "@" must be percent-encoded in the query.
  EXPECT_EQ(fake_.last().query, "confirm=bob%40x.test");
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = 'mb1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id = 'mb1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM addresses WHERE account_id = 'mb1'"), rows);
  EXPECT_TRUE(test::drain_events(events_).empty());

  // A missing confirmation is an error in the arguments, different from one that the service turns
  // down.
  auto missing = call("deleteAddress", {{"accountId", "mb1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "bad_argument");

  // The typed address, trimmed: the account and its mail leave this device.
  auto deleted = call("deleteAddress", {{"accountId", "mb1"}, {"confirm", "  Ann@X.test \n"}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, Json());
  // Only the white space around the address is removed. The capitals go to the service as typed,
  // and the service decides whether they match.
  EXPECT_EQ(fake_.last().query, "confirm=Ann%40X.test");
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = 'mb1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id = 'mb1'"), 0);
  auto accounts = auth::accounts(engine());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).id, "mb2");
  // Exactly these two events in this order. The events were last drained before the call without a
  // confirmation, so this also shows that the failed call sent none.
  EXPECT_EQ(test::drain_events(events_),
            (std::vector<EngineEvent>{events::AccountsChanged{}, events::MessagesChanged{std::nullopt}}));
}

}  // namespace
}  // namespace kw::inboxes
