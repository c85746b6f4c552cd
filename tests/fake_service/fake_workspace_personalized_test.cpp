/*
 * Drives the fake's personalised e-mail and template routes over HTTP and compares the answers
 * with the copies recorded in the workspace. One setup fills the operator's directory with four
 * contacts, each standing for a different outcome: one complete, one bounced, one unsubscribed and
 * one whose company has no name. The tests then preview, send, repeat and refuse requests against
 * that directory, changing roles, templates and workspace details as they go. Status codes alone
 * do not show whether a copy was made, so the send tests also read the sent list.
 */
#include <gtest/gtest.h>

#include "fake_workspace_fixture.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

// The workspace keeps a directory for each operator's e-mail, so every seeding call and every read
// of the sent list must use this same key.
const std::string OP = "op@x.test";

class FakePersonalizedTest : public FakeWorkspaceFixture {
 protected:
  // The base setup runs first because the seeding below goes through mail_, which comes from the
  // base fixture. The audience au1 holds all four contacts, so selecting it exercises every
  // outcome at once.
  void SetUp() override {
    FakeWorkspaceFixture::SetUp();
    FakeWorkspace& ws = mail_.workspace();
    ws.set_info(OP, {.name = "Papers", .user_name = "Olga Pine", .role = "Owner", .postal_address = "1 Main St"});
    ws.add_audience(OP, {.id = "au1", .name = "Friends", .color = "#1795cf"});
    // The double space in what and the empty first tech item are deliberate inputs: the first must
    // come back collapsed, the second must be passed over for "WordPress". There is no country,
    // category or founding year, so those fields and lines stay absent.
    ws.add_company(OP, {.id = "co1",
                        .name = "Papermill",
                        .domain = "papermill.test",
                        .mono = "PA",
                        .color = "#333",
                        .city = "Harwick",
                        .what = "Prints  things",
                        .profile = {{"talkingPoints", {"Opened a second site"}},
                                    {"tech", {{{"group", "Web"}, {"items", {"", "WordPress"}}}}}}});
    // The blank name is the point of this company: its contact is linked to it but gets no opening
    // line.
    ws.add_company(OP, {.id = "co2", .name = "", .domain = "nameless.test", .mono = "NA", .color = "#333"});
    ws.add_offer(OP, "Newsletters", "We print newsletters.", {"Prints"});
    ada_ = ws.add_contact(
        OP, {.name = "Ada Lind", .email = "ada@papermill.test", .role = "Owner", .audience_ids = {"au1"}});
    bo_ =
        ws.add_contact(OP, {.name = "Bo", .email = "bo@papermill.test", .status = "bounced", .audience_ids = {"au1"}});
    cy_ = ws.add_contact(
        OP, {.name = "Cy Unsub", .email = "cy@example.org", .status = "unsubscribed", .audience_ids = {"au1"}});
    di_ = ws.add_contact(OP, {.name = "Di Noname", .email = "di@nameless.test", .audience_ids = {"au1"}});
    // Archived but otherwise able to send, so a refusal of this address shows that the archived
    // flag is what counts.
    ws.add_mailbox(OP, {.address = "old@x.test", .archived = true});
  }

  // A send with an idempotency key: the status, the body and whether it was a replay.
  std::tuple<int, json, bool> send(const std::string& path, const json& body, const std::string& key) {
    auto request = client_->request(Method::Post, path, token_).json_body(body);
    request.idempotency_key(key);
    auto answer = client_->fetch(std::move(request));
    EXPECT_TRUE(answer);
    // The expectation above records the failure without stopping, so this return is needed to
    // avoid reading an answer that is not there. Status 0 cannot match any code the tests expect.
    if (!answer) return {0, json(), false};
    const auto replayed = answer->head.header("idempotency-replayed");
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the test
    // fails on its comparisons and does not end in a throw.
    return {answer->head.status, json::parse(answer->body, nullptr, false), replayed && *replayed == "true"};
  }

  // Looks a person up by id, so the checks do not depend on the order of the list. A missing id is
  // recorded as a failure here, with the id in the message.
  json by_contact(const json& recipients, const std::string& id) {
    for (const auto& r : recipients) {
      if (r["contactId"] == id) return r;
    }
    ADD_FAILURE() << "no recipient " << id;
    return json();
  }

  std::string ada_, bo_, cy_, di_;
};

TEST_F(FakePersonalizedTest, RecipientsCarryTheirValuesLinesAndWhyTheyCannotBeWritten) {
  auto [status, answer] = call(Method::Post, "/personalized-emails/recipients", {{"audienceId", "au1"}});
  ASSERT_EQ(status, 200);
  ASSERT_EQ(answer["recipients"].size(), 4u);
  // Ada and Di can be written to. Di's nameless company does not block her here; it matters only
  // once a text needs a field that is missing.
  EXPECT_EQ(answer["sendable"], 2);
  const json ada = by_contact(answer["recipients"], ada_);
  EXPECT_TRUE(ada["sendable"]);
  EXPECT_EQ(ada["company"]["name"], "Papermill");
  EXPECT_EQ(ada["values"]["contact.first_name"], "Ada");
  EXPECT_EQ(ada["values"]["company.what"], "Prints things");
  EXPECT_EQ(ada["values"]["company.tech.main"], "WordPress");
  EXPECT_EQ(ada["values"]["offer.pitch"], "We print newsletters.");
  EXPECT_TRUE(ada["values"]["company.country"].is_null());
  // Papermill has no projects, so its talking point gives the first line, and the full stop is
  // added by the service because the seeded point has none.
  EXPECT_EQ(ada["openingLines"][0], "One thing stood out reading up on Papermill: Opened a second site.");
  EXPECT_EQ(ada["values"]["ai.opening_line"], ada["openingLines"][0]);
  const json bo = by_contact(answer["recipients"], bo_);
  EXPECT_FALSE(bo["sendable"]);
  EXPECT_EQ(bo["reason"], "Bounced earlier \u2014 on the suppression list");
  EXPECT_EQ(by_contact(answer["recipients"], cy_)["reason"], "Unsubscribed from your emails");
  const json di = by_contact(answer["recipients"], di_);
  EXPECT_TRUE(di["company"]["name"].is_null());
  EXPECT_TRUE(di["values"]["ai.opening_line"].is_null());

  // Ada and Bo belong to Papermill, and Bo is counted although he bounced, because a selection
  // lists people whether or not they can be written to.
  EXPECT_EQ(
      call(Method::Post, "/personalized-emails/recipients", {{"companyIds", {"co1"}}}).second["recipients"].size(), 2u);
  EXPECT_EQ(call(Method::Post, "/personalized-emails/recipients", {{"contactIds", {di_}}}).second["recipients"].size(),
            1u);
  // Three ways to name nobody properly: an object without any selection, a list field holding a
  // string, and a body that is not an object.
  for (const json& bad : {json::object(), json{{"contactIds", "x"}}, json("audience")}) {
    EXPECT_EQ(call(Method::Post, "/personalized-emails/recipients", bad).first, 400) << bad;
  }
}

TEST_F(FakePersonalizedTest, SendingToManyQueuesFilledCopiesOnceAndSkipsWithReasons) {
  const json body = {{"audienceId", "au1"},
                     {"from", "ann@x.test"},
                     {"subject", "For {{company.name|you}}"},
                     {"body", "Hi {{contact.first_name}}, {{ai.opening_line}} {{company.city}}"},
                     {"openingLines", {{ada_, "Loved the new site."}, {di_, "Ignored without a company name."}}},
                     {"excludeContactIds", {cy_}}};
  auto [status, answer, replayed] = send("/personalized-emails", body, "key-1");
  ASSERT_EQ(status, 202) << answer;
  EXPECT_FALSE(replayed);
  EXPECT_EQ(answer["queued"], 1);
  // Bo and Di are skipped. Cy is excluded by the request, so he appears in neither count although
  // he is unsubscribed too.
  ASSERT_EQ(answer["skipped"].size(), 2u);
  EXPECT_EQ(answer["skipped"][0], json({{"contactId", bo_},
                                        {"email", "bo@papermill.test"},
                                        {"message", "Bounced earlier \u2014 on the suppression list"}}));
  // The subject's {{company.name|you}} has a fallback and is not reported for Di. Her given
  // opening line is ignored for want of a company name, and her company has no city.
  EXPECT_EQ(answer["skipped"][1]["message"], "No value for {{ai.opening_line}}, {{company.city}}");
  auto copies = mail_.workspace().sent(OP);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].to, "ada@papermill.test");
  EXPECT_EQ(copies[0].subject, "For Papermill");
  EXPECT_EQ(copies[0].body, "Hi Ada, Loved the new site. Harwick");

  // The same key again (an answer lost on the way): the first answer, and nothing sent twice.
  auto [again, second, replay] = send("/personalized-emails", body, "key-1");
  EXPECT_EQ(again, 202);
  EXPECT_EQ(second, answer);
  EXPECT_TRUE(replay);
  EXPECT_EQ(mail_.workspace().sent(OP).size(), 1u);
  // The same body under a new key is a new send, which shows that the key and not the content
  // prevents the second copy.
  EXPECT_EQ(std::get<1>(send("/personalized-emails", body, "key-2"))["queued"], 1);
  EXPECT_EQ(mail_.workspace().sent(OP).size(), 2u);

  auto refused = [&](json changed, int code) {
    // Refusals are stored under their key as well, so each case needs its own or it would get an
    // earlier answer back. The code is part of the key because the last two cases send the same
    // body.
    auto [s, a, r] = send("/personalized-emails", changed, "other-" + std::to_string(code) + changed.dump());
    EXPECT_EQ(s, code) << changed << a;
  };
  json unknown = body;
  unknown["subject"] = "{{compny.name}}";
  refused(unknown, 400);
  json archived = body;
  archived["from"] = "old@x.test";
  refused(archived, 400);
  mail_.workspace().set_info(
      OP, {.name = "Papers", .user_name = "Olga Pine", .role = "Viewer", .postal_address = "1 Main St"});
  refused(body, 403);
  // The role returns to Owner because it is checked before the postal address; leaving the address
  // out then leads to the 409.
  mail_.workspace().set_info(OP, {.name = "Papers", .user_name = "Olga Pine", .role = "Owner"});
  refused(body, 409);
}

TEST_F(FakePersonalizedTest, ATemplateSendFillsItsHtmlEscapedWithTheFooter) {
  const std::string id =
      mail_.workspace().add_template(OP, {.name = "T",
                                          .status = "published",
                                          .subject = "Hi {{contact.first_name}}",
                                          .html = "<p>{{contact.role|x}} {{postal_address}} {{unsubscribe_url}}</p>"});
  // The role holds markup to show that a person's value is escaped in HTML, while the template's
  // own tags stay as they are. Since a role is present, the fallback "x" is not used.
  mail_.workspace().add_contact(OP, {.id = "ev", .name = "Eve", .email = "eve@papermill.test", .role = "<b>x</b>"});
  auto [status, answer, replayed] =
      send("/personalized-emails", {{"contactIds", {"ev"}}, {"from", "ann@x.test"}, {"templateId", id}}, "k");
  ASSERT_EQ(status, 202) << answer;
  const auto copies = mail_.workspace().sent(OP);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].subject, "Hi Eve");
  EXPECT_EQ(copies[0].body, "<p>&lt;b&gt;x&lt;/b&gt; 1 Main St https://kestrelwing.test/unsubscribe</p>");
  // No status is given, and the send below must be refused because the template is not published.
  mail_.workspace().add_template(OP, {.id = "draft", .name = "D", .subject = "s", .html = "h"});
  EXPECT_EQ(std::get<0>(send("/personalized-emails",
                             {{"contactIds", {"ev"}}, {"from", "ann@x.test"}, {"templateId", "draft"}}, "k2")),
            400);
}

TEST_F(FakePersonalizedTest, OneCompanyPersonGetsOneCopyAndABouncedOneNone) {
  const json body = {{"contactId", ada_},
                     {"from", "ann@x.test"},
                     {"subject", "An idea for {{company.name}}"},
                     {"body", "Hi {{contact.first_name|there}}, {{ai.opening_line}}"},
                     {"offerId", nullptr},
                     {"openingLine", "Saw your new site."}};
  auto [status, answer, replayed] = send("/companies/co1/emails", body, "c-1");
  ASSERT_EQ(status, 202) << answer;
  EXPECT_EQ(answer["status"], "queued");
  EXPECT_EQ(answer["subject"], "An idea for Papermill");
  // The repeat must be marked as a replay, and the next check shows that it added no second copy.
  EXPECT_TRUE(std::get<2>(send("/companies/co1/emails", body, "c-1")));
  ASSERT_EQ(mail_.workspace().sent(OP).size(), 1u);
  EXPECT_EQ(mail_.workspace().sent(OP)[0].body, "Hi Ada, Saw your new site.");

  json bounced = body;
  bounced["contactId"] = bo_;
  EXPECT_EQ(std::get<0>(send("/companies/co1/emails", bounced, "c-2")), 409);
  // Di exists but belongs to the other company, so she is refused as a wrong contactId with 400,
  // not as a person who cannot be written to.
  json elsewhere = body;
  elsewhere["contactId"] = di_;
  EXPECT_EQ(std::get<0>(send("/companies/co1/emails", elsewhere, "c-3")), 400);
  // The profile could supply a line for Papermill, but this route takes it from the request alone,
  // so a null leaves {{ai.opening_line}} without a value or fallback.
  json no_line = body;
  no_line["openingLine"] = nullptr;
  EXPECT_EQ(std::get<0>(send("/companies/co1/emails", no_line, "c-4")), 400);
  EXPECT_EQ(mail_.workspace().sent(OP).size(), 1u);
}

TEST_F(FakePersonalizedTest, TemplatesAreMadeFromBlocksAsDraftsThenPublished) {
  auto [made, created] = call(Method::Post, "/templates",
                              {{"name", "Intro"},
                               {"subject", "Hi  {{contact.first_name|there}}"},
                               {"blocks", {{{"type", "text"}, {"text", "Hi <you>,\nline two\n\nBye"}}}}});
  ASSERT_EQ(made, 201) << created;
  const std::string id = created["id"];
  auto [listed, list] = call(Method::Get, "/templates");
  EXPECT_EQ(list["templates"], json::parse(R"([{"id":")" + id + R"(","name":"Intro","status":"draft"}])"));
  // The two spaces in the subject sent above are collapsed to one, and the field mark with its
  // fallback is stored unfilled.
  EXPECT_EQ(call(Method::Get, "/templates/" + id).second["subject"], "Hi {{contact.first_name|there}}");
  auto html = client_->fetch(client_->request(Method::Get, "/templates/" + id + "/html", token_));
  ASSERT_TRUE(html);
  // One block with a blank line inside gives two paragraphs, and its single line break becomes a
  // tag. Only the start is compared because the footer follows.
  EXPECT_TRUE(html->body.starts_with("<p>Hi &lt;you&gt;,<br>line two</p>\n<p>Bye</p>\n")) << html->body;
  EXPECT_NE(html->body.find("{{unsubscribe_url}}"), std::string::npos);
  EXPECT_EQ(call(Method::Post, "/templates/" + id + "/publish").second["status"], "published");
  EXPECT_EQ(call(Method::Get, "/templates").second["templates"][0]["status"], "published");

  // The name is one character over the limit of 120. The empty block text is acceptable in itself,
  // so the name is what causes the 400.
  EXPECT_EQ(call(Method::Post, "/templates",
                 {{"name", std::string(121, 'n')}, {"blocks", {{{"type", "text"}, {"text", ""}}}}})
                .first,
            400);
  EXPECT_EQ(call(Method::Post, "/templates",
                 {{"name", "x"}, {"blocks", {{{"type", "text"}, {"text", std::string(4001, 'a')}}}}})
                .first,
            400);
  EXPECT_EQ(call(Method::Post, "/templates/nope/publish").first, 404);
  // The role changes last because the calls above need one that may send; with Owner an unknown id
  // gives 404, and now even the existing template gives 403.
  mail_.workspace().set_role(OP, "Viewer");
  EXPECT_EQ(call(Method::Post, "/templates/" + id + "/publish").first, 403);
}

TEST_F(FakePersonalizedTest, TheWorkspaceTellsItsPostalAddressAndWhichMailboxesCanSend) {
  EXPECT_EQ(call(Method::Get, "/workspace").second, json({{"name", "Papers"}, {"postalAddress", "1 Main St"}}));
  // The archived mailbox still reports canSend as true: the two flags are told separately, and it
  // is the sends that require both conditions.
  EXPECT_EQ(call(Method::Get, "/mailboxes").second["mailboxes"],
            json::parse(R"([{"address":"ann@x.test","archived":false,"canSend":true},
                            {"address":"old@x.test","archived":true,"canSend":true}])"));
}

}  // namespace
}  // namespace kw::test
