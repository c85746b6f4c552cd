/*
 * Drives the fake workspace's contact, company, audience, import and export routes over HTTP and
 * checks the replies. The fixture signs in one operator, seeds a small set of records straight
 * into the fake, and then lets each test send requests with the token from that sign-in. Plain
 * JSON requests and multipart uploads both end in one fetch helper, which turns an answer into a
 * status, parsed JSON, raw text and a file name header. Steps within a test build on the state
 * left by earlier steps, so their order matters, while the tests themselves share nothing.
 */
#include <gtest/gtest.h>

#include "fake_mail.hpp"
#include "mail_api/client.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

constexpr std::string_view OP = "op@x.test";

// GoogleTest builds a new instance for each test, so contacts deleted or roles changed in one test
// do not show in another.
class FakeContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes_.add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "", .color = ""});
    boxes_.add_operator({.email = std::string(OP), .password = "pw-op", .code = "", .addresses = {"ann@x.test"}});
    // The token has to come from a real sign-in because the later requests carry it. A failed
    // assertion here ends SetUp, and GoogleTest then skips the test body.
    auto login = client_->send(
        client_->unauthenticated(Method::Post, "/auth/login").json_body({{"email", OP}, {"password", "pw-op"}}));
    ASSERT_TRUE(login);
    token_ = (*login)["token"].get<std::string>();
    FakeWorkspace& ws = mail_.workspace();
    const std::string op(OP);
    ws.add_audience(op, {.id = "au1", .name = "All subscribers", .color = "#1795cf"});
    ws.add_company(op, {.id = "co1", .name = "Papermill", .domain = "papermill.test"});
    ws.add_company(op, {.id = "co2", .name = "Heron Lane", .domain = "heronlane.test"});
    // The four contacts cover four link outcomes: the exact domain of co1, a subdomain of it, a
    // personal mail domain, and a domain with no company. Only c-domain starts in au1, which the
    // filtered export relies on, and only c-home is held out.
    ws.add_contact(op, {.id = "c-domain", .name = "Ada", .email = "ada@papermill.test", .audience_ids = {"au1"}});
    ws.add_contact(op, {.id = "c-sub", .name = "Bo", .email = "bo@eu.papermill.test", .role = "Buyer"});
    ws.add_contact(op, {.id = "c-home", .name = "Cy", .email = "cy@homemail.test", .held_out = true});
    ws.add_contact(op, {.id = "c-none", .name = "Di", .email = "di@nowhere.test"});
  }

  // The body is null when the answer is not JSON, as with a CSV export, so such tests read the raw
  // text instead. A status of 0 means that no answer came.
  struct Reply {
    int status = 0;
    json body;
    std::string text;
    std::string disposition;
  };

  // A null body means that the request is sent without one. To send a null value, wrap it in an
  // object, as the company unlink does.
  Reply call(Method method, const std::string& path, const json& body = nullptr) {
    auto request = client_->request(method, path, token_);
    if (!body.is_null()) request = std::move(request).json_body(body);
    return fetch(std::move(request));
  }

  // A multipart form of text fields and then the file.
  Reply form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
             const std::string& file) {
    // Names and values go in unescaped, so a field or file must not contain the delimiter line
    // --B. The closing --B-- comes right after the file part, so the fields have to be written
    // before it.
    std::string out;
    for (const auto& [name, value] : fields) {
      out += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    out +=
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
        file + "\r\n--B--\r\n";
    return fetch(client_->request(Method::Post, path, token_).body(out, "multipart/form-data; boundary=B"));
  }

  Reply fetch(api::Request request) {
    auto answer = client_->fetch(std::move(request));
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns a Reply,
    // hence the expectation followed by an explicit return.
    EXPECT_TRUE(answer);
    if (!answer) return {};
    // The false argument makes a parse failure yield a discarded value instead of throwing, so
    // CSV, vCard and empty bodies pass through here.
    const json parsed = json::parse(answer->body, nullptr, false);
    return {answer->head.status, parsed.is_discarded() ? json() : parsed, answer->body,
            std::string(answer->head.header("content-disposition").value_or(""))};
  }

  // Keyed by contact id, so comparisons do not depend on the order in which the route lists
  // contacts.
  std::map<std::string, std::string> links() {
    std::map<std::string, std::string> out;
    const Reply page = call(Method::Get, "/contacts");
    for (const auto& c : page.body["items"]) out[c["id"]] = c["companyLink"];
    return out;
  }

  // Members are built in this order and destroyed in reverse. The mailboxes, the mail fake and the
  // client's URL all need the service, so it must stay first.
  FakeService fake_;
  FakeMailboxes boxes_{fake_};
  FakeMail mail_{fake_, boxes_};
  std::shared_ptr<api::ApiClient> client_ = api::ApiClient::create(fake_.url("/v1")).value();
  std::string token_;
};

TEST_F(FakeContactsTest, ContactsLinkByDomainAndByHandAndTheCompanyShowsItsLinkedPeople) {
  EXPECT_EQ(links(), (std::map<std::string, std::string>{
                         {"c-domain", "domain"}, {"c-sub", "domain"}, {"c-home", "personal"}, {"c-none", "nomatch"}}));
  // Both the personal and the nomatch contact count as unlinked, giving 2. The link counts still
  // cover all four contacts despite the filter.
  const Reply page = call(Method::Get, "/contacts?companyLink=unlinked");
  EXPECT_EQ(page.body["total"], 2);
  EXPECT_EQ(page.body["linkCounts"], json({{"all", 4}, {"linked", 2}, {"unlinked", 2}}));
  EXPECT_EQ(page.body["linkedAll"], 2);
  EXPECT_EQ(page.body["items"][0]["heldOutOfMarketing"], true);
  // The search reads the role and the company's name too.
  EXPECT_EQ(call(Method::Get, "/contacts?q=buyer").body["total"], 1);

  // By hand to another company, unlinked, and back to the domain's.
  EXPECT_EQ(call(Method::Patch, "/contacts/c-domain/company", {{"companyId", "co2"}}).body["company"]["id"], "co2");
  EXPECT_EQ(call(Method::Get, "/companies/co2").body["peopleCount"], 1);
  // The hand link replaces the domain's company in the search as well: c-domain now matches "Heron
  // Lane", whatever the case of the query.
  EXPECT_EQ(call(Method::Get, "/contacts?q=HERON").body["items"][0]["id"], "c-domain");
  EXPECT_EQ(call(Method::Get, "/companies/co1").body["people"].size(), 1u);
  // A null companyId unlinks by hand. The state becomes "removed" rather than "nomatch", and the
  // matching domain does not link the contact again until the mode is set to auto.
  EXPECT_EQ(call(Method::Patch, "/contacts/c-sub/company", {{"companyId", nullptr}}).body["company"], nullptr);
  EXPECT_EQ(call(Method::Get, "/companies/co1").body["peopleCount"], 0);
  EXPECT_EQ(links()["c-sub"], "removed");
  EXPECT_EQ(links()["c-domain"], "manual");
  EXPECT_EQ(call(Method::Patch, "/contacts/c-sub/company", {{"mode", "auto"}}).body["companyLink"], "domain");
  EXPECT_EQ(call(Method::Patch, "/contacts/c-sub/company", {{"companyId", "co-missing"}}).status, 404);
}

TEST_F(FakeContactsTest, NewContactsAndAudiencesKeepTheirRules) {
  const Reply taken = call(Method::Post, "/contacts", {{"name", "A"}, {"email", "ADA@Papermill.test"}});
  EXPECT_EQ(taken.status, 409);
  const Reply bad = call(Method::Post, "/contacts", {{"name", "A"}, {"email", "a@b"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "email: must be an email");
  EXPECT_EQ(call(Method::Post, "/contacts", {{"name", "E"}, {"email", "e@x.test"}, {"audienceIds", {"au1"}}}).status,
            201);

  // The length limit is inclusive: 100 characters pass and 101 fail. A bar is refused because it
  // separates audience names within one import cell, and a name of only spaces counts as empty.
  const std::vector<std::pair<std::string, int>> names = {
      {std::string(100, 'n'), 201}, {std::string(101, 'n'), 400}, {"a|b", 400}, {"  ", 400}};
  for (const auto& [name, status] : names) {
    EXPECT_EQ(call(Method::Post, "/audiences", {{"name", name}, {"color", "#6d4ff0"}}).status, status) << name;
  }
  const Reply made = call(Method::Post, "/audiences", {{"name", "VIP"}, {"color", "#12924a"}});
  const std::string id = made.body["id"];
  EXPECT_EQ(call(Method::Patch, "/audiences/" + id, {{"name", "x|y"}}).status, 400);
  EXPECT_EQ(call(Method::Patch, "/audiences/" + id, {{"name", "Friends"}}).body["name"], "Friends");
  // Only what changed is counted.
  EXPECT_EQ(call(Method::Post, "/audiences/" + id + "/members", {{"contactIds", {"c-home", "c-none"}}}).body["added"],
            2);
  // c-home is already a member and "nobody" is no contact, so neither is counted and the request
  // still succeeds.
  EXPECT_EQ(call(Method::Post, "/audiences/" + id + "/members", {{"contactIds", {"c-home", "nobody"}}}).body["added"],
            0);
  // c-domain was never a member of this audience, so only c-home is counted.
  EXPECT_EQ(call(Method::Post, "/audiences/" + id + "/members/remove", {{"contactIds", {"c-home", "c-domain"}}})
                .body["removed"],
            1);
  EXPECT_EQ(call(Method::Delete, "/audiences/" + id).status, 204);
  // c-none was still a member when the audience was deleted, so this shows that the deletion also
  // takes it off the contact.
  EXPECT_EQ(call(Method::Get, "/contacts?q=di@").body["items"][0]["audiences"].size(), 0u);
  EXPECT_EQ(call(Method::Post, "/contacts/delete", {{"ids", {"c-home", "c-none", "gone"}}}).body["deleted"], 2);

  // The change applies to the token already in use. It comes last because a Viewer can read but
  // gets 403 on writes, which would break the earlier steps.
  mail_.workspace().set_role(std::string(OP), "Viewer");
  EXPECT_EQ(call(Method::Post, "/audiences", {{"name", "V"}}).status, 403);
  EXPECT_EQ(call(Method::Patch, "/contacts/c-domain/company", {{"mode", "auto"}}).status, 403);
  EXPECT_EQ(call(Method::Get, "/contacts").status, 200);
}

TEST_F(FakeContactsTest, PreviewNamesTheSourceOfEachLayout) {
  struct Case {
    std::string file;
    std::string source;
    bool header;
    std::vector<std::string> targets;
  };
  // Headers are matched to known targets; others become a lower-case property, as Plan becomes
  // property:plan, and an empty header is ignored. Without a header the targets come out for the
  // bare columns, here name, email and audience. A vCard's fields are reported as columns too,
  // with TEL as property:phone.
  const std::vector<Case> cases = {
      {"email,name,role,phone,status,audiences,company,created_at\r\na@x.test,A,,,subscribed,VIP|Leads,,\r\n",
       "kestrelwing",
       true,
       {"email", "name", "role", "property:phone", "status", "audience", "property:company", "created_at"}},
      {"Email Address,First Name,Last Name,Tags\na@x.test,A,B,VIP\n",
       "inkpost",
       true,
       {"email", "first_name", "last_name", "audience"}},
      {"name,email,Plan,\nA,a@x.test,pro,\n", "generic", true, {"name", "email", "property:plan", "ignore"}},
      {"A,a@x.test,VIP\nB,b@x.test,\n", "headerless", false, {"name", "email", "audience"}},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL;TYPE=work:ann@x.test\r\nTEL:123\r\nEND:VCARD\r\n",
       "generic",
       true,
       {"name", "email", "property:phone"}},
  };
  for (const auto& c : cases) {
    const Reply r = form("/contacts/import/preview", {}, c.file);
    ASSERT_EQ(r.status, 200) << c.file;
    EXPECT_EQ(r.body["source"], c.source) << c.file;
    EXPECT_EQ(r.body["hasHeader"], c.header) << c.file;
    std::vector<std::string> targets;
    for (const auto& col : r.body["columns"]) targets.push_back(col["target"]);
    EXPECT_EQ(targets, c.targets) << c.file;
  }
  // Cells are split at the bar and repeats dropped: VIP|Leads and then VIP give two names.
  EXPECT_EQ(
      form("/contacts/import/preview", {}, "email,audiences\na@x.test,VIP|Leads\nb@x.test,VIP\n").body["fileAudiences"],
      json({"VIP", "Leads"}));
  // The index picks the vCard case, so a case inserted before it would shift this check.
  EXPECT_EQ(form("/contacts/import/preview", {}, cases[4].file).body["format"], "vcf");
}

TEST_F(FakeContactsTest, ImportCountsEachRowAndNamesTheSkippedOnes) {
  // The quick import: the file alone, with a header, a bad row, a duplicate and an unknown audience.
  const Reply quick = form("/contacts/import", {},
                           "name,email,audience\nNew One,new@x.test,\n\"Quote, Ann\",bad@,\nAda,ada@papermill.test,\n"
                           "Far,far@x.test,Nowhere\n");
  ASSERT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body["created"], 1);
  EXPECT_EQ(quick.body["invalid"], 1);
  EXPECT_EQ(quick.body["skipped"], 2);
  EXPECT_EQ(quick.body["total"], 4);
  EXPECT_EQ(quick.body["headerDetected"], true);
  EXPECT_EQ(quick.body["skippedRows"][0],
            json({{"line", 3}, {"email", "bad@"}, {"reason", "Not a valid email address"}}));
  // The row named no audience, and the new contact still lands in the seeded one.
  EXPECT_EQ(call(Method::Get, "/contacts?q=new@").body["items"][0]["audiences"][0]["name"], "All subscribers");

  // A restore that creates the file's audiences and updates a duplicate.
  const Reply restore = form("/contacts/import",
                             {{"mapping", R"({"0":"email","1":"name","2":"audience"})"},
                              {"createAudiences", "true"},
                              {"onDuplicate", "update"}},
                             "email,name,audiences\nada@papermill.test,Ada L,VIP\nzed@x.test,Zed,VIP|Leads\n");
  // Ada's address exists and is updated, while Zed is new. VIP stands in both rows but is listed
  // once among the new audiences.
  EXPECT_EQ(restore.body["created"], 1);
  EXPECT_EQ(restore.body["updated"], 1);
  EXPECT_EQ(restore.body["newAudiences"], json({"VIP", "Leads"}));
  EXPECT_EQ(call(Method::Get, "/contacts?q=ada@").body["items"][0]["name"], "Ada L");
  // The mapping must be an object from column index to target, so an array is refused.
  EXPECT_EQ(form("/contacts/import", {{"mapping", "[1]"}}, "a@x.test\n").status, 400);
  EXPECT_EQ(form("/contacts/import", {{"newAudience", std::string(101, 'n')}}, "a@x.test\n").status, 400);
}

TEST_F(FakeContactsTest, ExportNamesItsFileAndRestoresAsOurOwnBackup) {
  const Reply csv = call(Method::Get, "/contacts/export?format=csv&audience=au1");
  ASSERT_EQ(csv.status, 200);
  EXPECT_TRUE(csv.disposition.starts_with("attachment; filename=\"kestrelwing-contacts-")) << csv.disposition;
  EXPECT_TRUE(csv.disposition.ends_with(".csv\"")) << csv.disposition;
  // The two empty cells are role and phone. Papermill is there through the domain link alone, as
  // nothing was linked by hand.
  EXPECT_NE(csv.text.find("ada@papermill.test,Ada,,,subscribed,All subscribers,Papermill,"), std::string::npos)
      << csv.text;
  EXPECT_EQ(csv.text.find("di@nowhere.test"), std::string::npos);
  EXPECT_EQ(form("/contacts/import/preview", {}, csv.text).body["source"], "kestrelwing");
  const Reply vcf = call(Method::Get, "/contacts/export?format=vcf");
  // Cy has no role, phone or company, so the card holds only the name and address. With no
  // audience filter all four contacts are exported, held out or not, and the preview counts 4
  // rows.
  EXPECT_NE(vcf.text.find("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cy\r\nEMAIL:cy@homemail.test\r\nEND:VCARD"),
            std::string::npos);
  EXPECT_EQ(form("/contacts/import/preview", {}, vcf.text).body["totalRows"], 4);
  EXPECT_EQ(call(Method::Get, "/contacts/export?format=xls").status, 400);
}

}  // namespace
}  // namespace kw::test
