/*
 * Runs a fake mail service in process and drives its company endpoints over HTTP through the real
 * API client. The fixture signs one operator in before each test and keeps the token, which the
 * JSON and multipart helpers then attach to their requests. Tests mostly act through those helpers
 * and compare status and body, but seed the fake's workspace directly where a state is awkward to
 * reach by requests. Together they cover adding, searching, editing, enriching, importing, offers
 * and logos. Each test gets its own fixture object, so no company or contact carries over from one
 * test to the next.
 */
#include <gtest/gtest.h>

#include "fake_mail.hpp"
#include "mail_api/client.hpp"
#include "mail_api/directory.hpp"

namespace kw::test {
namespace {

using api::Method;
using nlohmann::json;

class FakeCompaniesTest : public ::testing::Test {
 protected:
  // Signs in over HTTP like a real client, because every later request needs the token. A fatal
  // failure here makes gtest skip the test body, so no test runs without a token.
  void SetUp() override {
    boxes_.add_operator({.email = "op@x.test", .password = "pw-op", .code = "", .addresses = {}});
    auto login = client_->send(client_->unauthenticated(Method::Post, "/auth/login")
                                   .json_body({{"email", "op@x.test"}, {"password", "pw-op"}}));
    ASSERT_TRUE(login);
    token_ = (*login)["token"].get<std::string>();
  }

  // Sends one signed-in request and returns status and body. A null body means that none is sent,
  // while an object holding nulls, such as {"audienceId": null}, does go out. If the transport
  // fails, the status is 0, which no expected status equals.
  std::pair<int, json> call(Method method, const std::string& path, const json& body = nullptr) {
    auto request = client_->request(method, path, token_);
    if (!body.is_null()) request = std::move(request).json_body(body);
    auto answer = client_->fetch(std::move(request));
    EXPECT_TRUE(answer);
    if (!answer) return {0, json()};
    // Parsing without exceptions lets a body that is not JSON, such as the empty one of a 204,
    // come back as a JSON string instead of ending the test.
    const json parsed = json::parse(answer->body, nullptr, false);
    return {answer->head.status, parsed.is_discarded() ? json(answer->body) : parsed};
  }

  // Builds the multipart body by hand. Only the part named "file" gets a file name and a content
  // type; the others are plain fields. The contents must not hold the boundary text, or the body
  // would split in the wrong place.
  std::pair<int, json> upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
    const std::string boundary = "kwboundary7";
    std::string body;
    for (const auto& [name, content] : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (name == "file") body += "; filename=\"c.csv\"\r\nContent-Type: text/csv";
      body += "\r\n\r\n" + content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    auto request = client_->request(Method::Post, path, token_);
    request.body(body, "multipart/form-data; boundary=" + boundary);
    auto answer = client_->fetch(std::move(request));
    EXPECT_TRUE(answer);
    if (!answer) return {0, json()};
    return {answer->head.status, json::parse(answer->body, nullptr, false)};
  }

  // Adds a company without starting an enrichment, so the test controls when one runs. If the
  // answer holds no id, the conversion to a string throws and the test fails there.
  std::string add(const std::string& website) {
    auto [status, answer] = call(Method::Post, "/companies", {{"website", website}, {"enrich", false}});
    EXPECT_EQ(status, 201);
    return answer["company"]["id"];
  }

  // The order of these members matters: the mailboxes, the mail fake and the client are built from
  // the service, so it must be declared first. It is also destroyed last.
  FakeService fake_;
  FakeMailboxes boxes_{fake_};
  FakeMail mail_{fake_, boxes_};
  std::shared_ptr<api::ApiClient> client_ = api::ApiClient::create(fake_.url("/v1")).value();
  std::string token_;
};

TEST_F(FakeCompaniesTest, AddsFromAWebsiteOnceAndStaysReadableByTheEngine) {
  auto [created, first] =
      call(Method::Post, "/companies", {{"website", "https://www.Quillon.test/about"}, {"enrich", false}});
  ASSERT_EQ(created, 201);
  EXPECT_EQ(first["company"]["domain"], "quillon.test");
  EXPECT_EQ(first["company"]["name"], "Quillon");
  EXPECT_EQ(first["company"]["status"], "not_enriched");
  EXPECT_EQ(first["existing"], false);
  // The same site written differently must find the stored company: 200 instead of 201, the same
  // id, and the new name "Other" not taken over, as the last check of this test confirms.
  auto [again, second] =
      call(Method::Post, "/companies", {{"website", "quillon.test"}, {"name", "Other"}, {"enrich", false}});
  EXPECT_EQ(again, 200);
  EXPECT_EQ(second["existing"], true);
  EXPECT_EQ(second["company"]["id"], first["company"]["id"]);
  // An empty text, a host without a dot and a host with an underscore are each refused. The list
  // below still holding a single company shows that none of them was stored.
  for (const char* bad : {"", "no-dot", "https://bad_host.test"}) {
    EXPECT_EQ(call(Method::Post, "/companies", {{"website", bad}}).first, 400) << bad;
  }
  // The engine's readers take both answers, whatever members the profile grew.
  ASSERT_EQ(call(Method::Patch, "/companies/" + first["company"]["id"].get<std::string>(),
                 {{"tech", {{{"group", "Stack"}, {"items", {"Rust"}}}}}, {"categories", {"software"}}})
                .first,
            200);
  auto list = api::companies(*client_, token_, std::nullopt);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->items.size(), 1u);
  auto detail = api::company(*client_, token_, list->items[0].id);
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->company.name, "Quillon");
}

TEST_F(FakeCompaniesTest, SearchesNameDomainCategoryCityAndTech) {
  // Only this company gets the extra fields. The second one stays bare, so a total of 1 shows that
  // the search really narrows the list.
  const std::string a = add("alpha.test");
  add("beta.test");
  ASSERT_EQ(call(Method::Patch, "/companies/" + a,
                 {{"city", "Harwick"}, {"category", "Bakery"}, {"tech", {{{"group", "Shop"}, {"items", {"Shopify"}}}}}})
                .first,
            200);
  // One query for each searched field, in mixed case and as fragments: "harw" has to find the city
  // Harwick, and "shopify" an item inside a tech group.
  for (const char* q : {"ALPHA", "alpha.te", "bakery", "harw", "shopify"}) {
    auto [status, page] = call(Method::Get, std::string("/companies?q=") + q);
    EXPECT_EQ(page["total"], 1) << q;
  }
  EXPECT_EQ(call(Method::Get, "/companies?q=nothing").second["total"], 0);
}

TEST_F(FakeCompaniesTest, RefusesABadProfileWithFieldMessagesAndKeepsTheStoredOne) {
  const std::string id = add("alpha.test");
  // A valid name travels with three bad fields, to show that one bad field refuses the whole
  // change. Positions in the messages count from 0, so tech.1 is the second group, whose item of
  // 61 characters is one over the limit.
  auto [status, body] =
      call(Method::Patch, "/companies/" + id,
           {{"name", "Alpha"},
            {"founded", "19"},
            {"tech", {{{"group", "A"}, {"items", {"ok"}}}, {{"group", "B"}, {"items", {std::string(61, 'x')}}}}},
            {"socialLinks", {{{"url", "not a link"}}}}});
  ASSERT_EQ(status, 400);
  // The arrays are compared in order. nlohmann::json sorts object keys, so the body puts
  // socialLinks before tech; the order expected here is therefore the service's own and not that
  // of the request.
  EXPECT_EQ(body["message"], json({"founded: must be a year of four digits",
                                   "tech.1.items: each technology must be at most 60 characters",
                                   "socialLinks.0.url: must be a link to a company profile"}));
  EXPECT_EQ(call(Method::Get, "/companies/" + id).second["founded"], nullptr);
  auto [ok, saved] =
      call(Method::Patch, "/companies/" + id,
           {{"founded", "2019"}, {"socialLinks", {{{"url", "x.com/alpha"}}, {{"url", "https://x.com/alpha2"}}}}});
  ASSERT_EQ(ok, 200);
  EXPECT_EQ(saved["founded"], "2019");
  EXPECT_EQ(saved["socialLinks"][0]["url"], "https://x.com/alpha");
  EXPECT_EQ(saved["socialLinks"][0]["primary"], true);
  EXPECT_EQ(saved["socialLinks"][1]["primary"], false);
}

TEST_F(FakeCompaniesTest, AnEnrichmentMovesAStepEachReadAndEndsInReviewOrFailure) {
  const std::string id = add("alpha.test");
  auto [started, company] = call(Method::Post, "/companies/" + id + "/enrich");
  ASSERT_EQ(started, 200);
  EXPECT_EQ(company["enrichState"], "running");
  // A second start while the first run is still going must conflict instead of restarting it.
  EXPECT_EQ(call(Method::Post, "/companies/" + id + "/enrich").first, 409);
  std::vector<std::int64_t> steps;
  json read;
  // Reading is what moves the run on, so no waiting is needed. The four reads must show steps 2,
  // 3, 3, 3: the step stops at 3 and further reads change nothing. A missing step would show as
  // -1.
  for (int i = 0; i < 4; ++i) {
    read = call(Method::Get, "/companies/" + id).second;
    steps.push_back(read.value("enrichStep", -1));
  }
  EXPECT_EQ(steps, (std::vector<std::int64_t>{2, 3, 3, 3}));
  EXPECT_EQ(read["status"], "needs_review");
  EXPECT_EQ(read["enrichState"], "done");
  EXPECT_EQ(read["enrichResult"]["mode"], "agent");
  EXPECT_EQ(read["enrichLog"].size(), 3u);
  EXPECT_EQ(read["peopleFound"].size(), 1u);
  // A finished run waits in needs_review; only this call turns the status into enriched and stamps
  // the time of the review.
  auto [reviewed, after] = call(Method::Post, "/companies/" + id + "/review");
  EXPECT_EQ(after["status"], "enriched");
  EXPECT_TRUE(after["reviewedAt"].is_string());

  // A site that cannot be read fails the run and says why; the status stays.
  mail_.workspace().add_company(
      "op@x.test",
      {.id = "co-dead", .name = "Dead", .domain = "dead.test", .status = "not_enriched", .site_unreadable = true});
  call(Method::Post, "/companies/co-dead/enrich");
  // Four reads are as many as the run above was given to finish. Each overwrites the last, so the
  // checks see the final state.
  for (int i = 0; i < 4; ++i) read = call(Method::Get, "/companies/co-dead").second;
  EXPECT_EQ(read["enrichState"], "failed");
  EXPECT_EQ(read["status"], "not_enriched");
  EXPECT_EQ(read["enrichError"], "dead.test did not answer, so nothing could be read.");
}

TEST_F(FakeCompaniesTest, PeopleFoundAreAddedDismissedAndSkippedWithoutAnAddress) {
  // Four people for four paths: p1 is new, p2 matches an existing contact except for capitals, p3
  // has a phone but no address, and p4 is dismissed before the bulk add.
  FakeWsCompany co{.id = "co1", .name = "Acme", .domain = "acme.test"};
  co.profile["peopleFound"] =
      json::array({{{"id", "p1"}, {"name", "Ada"}, {"email", "ada@acme.test"}, {"role", "Owner"}, {"status", "new"}},
                   {{"id", "p2"}, {"name", "Bo"}, {"email", "BO@acme.test"}, {"role", "Buyer"}, {"status", "new"}},
                   {{"id", "p3"}, {"name", "Desk"}, {"phone", "+1 555"}, {"status", "new"}},
                   {{"id", "p4"}, {"name", "Cy"}, {"email", "cy@acme.test"}, {"status", "new"}}});
  mail_.workspace().add_company("op@x.test", co);
  // Stored in lower case and without a role, so that adding p2 must match regardless of case and
  // fill in only the role, giving "completed" instead of "created".
  mail_.workspace().add_contact("op@x.test", {.name = "Bo", .email = "bo@acme.test"});
  auto [s1, one] = call(Method::Post, "/companies/co1/people-found/p1/add", {{"audienceId", nullptr}});
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(one["added"], json::parse(R"([{"personId":"p1","outcome":"created","filled":[]}])"));
  EXPECT_EQ(one["people"].size(), 1u);
  EXPECT_EQ(call(Method::Post, "/companies/co1/people-found/p4/dismiss").second["peopleFound"][3]["status"],
            "dismissed");
  // Only p2 is left to add: p1 was added already, p4 was dismissed, and p3 is counted as skipped
  // for want of an address. Ada and Bo make the people count 2.
  auto [s2, all] = call(Method::Post, "/companies/co1/people-found/add-all", {{"audienceId", nullptr}});
  EXPECT_EQ(all["added"], json::parse(R"([{"personId":"p2","outcome":"completed","filled":["role"]}])"));
  EXPECT_EQ(all["skippedNoEmail"], 1);
  EXPECT_EQ(all["peopleCount"], 2);
  // Deleting the company unlinks its contacts.
  EXPECT_EQ(call(Method::Delete, "/companies/co1").first, 204);
  for (const auto& c : mail_.workspace().contacts("op@x.test")) EXPECT_FALSE(c.company_id) << c.email;
}

TEST_F(FakeCompaniesTest, ImportPreviewsCountsAndRefusesRowsWithTheirLines) {
  add("known.test");
  const std::string csv =
      "website,name,city\nnew-one.test,New One,Leeds\nknown.test,Known,\n,No "
      "site,\n\"=bad,value\",Bad,\nnew-two.test,,\n";
  auto [ps, preview] = upload("/companies/import/preview", {{"file", csv}});
  ASSERT_EQ(ps, 200) << preview;
  EXPECT_EQ(preview["counts"], json::parse(R"({"new":2,"existing":1,"refused":2})"));
  EXPECT_EQ(preview["hasHeader"], true);
  EXPECT_EQ(preview["columns"][0]["target"], "domain");
  EXPECT_EQ(preview["columns"][2]["target"], "city");
  // The mapping's keys are column numbers written as strings. With "skip" the known company is
  // left alone, so only the two imported ones are queued for enrichment.
  auto [is, result] = upload("/companies/import", {{"mapping", R"({"0":"domain","1":"name","2":"city"})"},
                                                   {"onDuplicate", "skip"},
                                                   {"enrich", "true"},
                                                   {"file", csv}});
  ASSERT_EQ(is, 200) << result;
  EXPECT_EQ(result["imported"], 2);
  EXPECT_EQ(result["skipped"], 1);
  EXPECT_EQ(result["enrichQueued"], 2);
  EXPECT_EQ(result["refused"], json::parse(R"([{"line":4,"website":null,"reason":"No website in this row"},
                                               {"line":5,"website":"=bad,value","reason":"Not a website"}])"));
  EXPECT_EQ(call(Method::Get, "/companies?q=new").second["total"], 2);
  // One byte over 5 MiB, the smallest file that has to be refused for its size.
  EXPECT_EQ(upload("/companies/import/preview", {{"file", std::string(5 * 1024 * 1024 + 1, 'a')}}).first, 400);
}

TEST_F(FakeCompaniesTest, OffersKeepTheirLimitsAndRankOnTheProfile) {
  const std::string id = add("alpha.test");
  struct Case {
    json body;
    std::vector<std::string> messages;
  };
  // The first case is one character over the name limit. The second shows that a blank name counts
  // as empty and that both faults are reported at once. The third shows that an empty pitch passes
  // while a trigger of 41 characters is named by its position.
  const Case cases[] = {
      {{{"name", std::string(81, 'n')}, {"pitch", "p"}, {"triggers", json::array()}},
       {"name: must be at most 80 characters"}},
      {{{"name", " "}, {"pitch", std::string(601, 'p')}, {"triggers", json::array()}},
       {"name: must not be empty", "pitch: must be at most 600 characters"}},
      {{{"name", "A"}, {"pitch", ""}, {"triggers", {"ok", std::string(41, 't')}}},
       {"triggers.1: must be at most 40 characters"}},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(Method::Post, "/company-offers", c.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["message"], json(c.messages)) << c.body;
  }
  auto [made, plain] =
      call(Method::Post, "/company-offers", {{"name", "Plain"}, {"pitch", "x"}, {"triggers", json::array()}});
  ASSERT_EQ(made, 201);
  call(Method::Post, "/company-offers", {{"name", "Shops"}, {"pitch", "y"}, {"triggers", {"SHOPIFY", "b2b"}}});
  // The item Shopify matches the trigger SHOPIFY regardless of case, and the hit keeps the
  // trigger's spelling. "b2b" matches nothing and is left out. Plain was made first but has no
  // hits, so it must rank second, and it is still listed.
  call(Method::Patch, "/companies/" + id, {{"tech", {{{"group", "Shop"}, {"items", {"Shopify"}}}}}});
  const json offers = call(Method::Get, "/companies/" + id).second["offers"];
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0]["name"], "Shops");
  EXPECT_EQ(offers[0]["hits"], json({"SHOPIFY"}));
  EXPECT_EQ(call(Method::Delete, "/company-offers/" + plain["id"].get<std::string>()).first, 204);
  EXPECT_EQ(call(Method::Get, "/company-offers").second["items"].size(), 1u);
}

TEST_F(FakeCompaniesTest, LogosAreStoredAsGivenAndNeverFetched) {
  const std::string id = add("alpha.test");
  auto [up, uploaded] = call(Method::Post, "/companies/" + id + "/logo",
                             {{"base64", "iVBORw0K"}, {"mimeType", "image/png"}, {"name", "a.png"}});
  ASSERT_EQ(up, 200);
  // An uploaded logo is kept inline as a data URL, put together from the given type and base64
  // text.
  EXPECT_EQ(uploaded["logo"]["url"], "data:image/png;base64,iVBORw0K");
  EXPECT_EQ(uploaded["logo"]["source"], "upload");
  EXPECT_EQ(call(Method::Post, "/companies/" + id + "/logo", {{"base64", "PHN2Zz4="}, {"mimeType", "text/html"}}).first,
            400);
  // A linked logo keeps its address both as the shown and as the source URL, rather than being
  // turned into inline data as an upload is.
  auto [byurl, linked] =
      call(Method::Post, "/companies/" + id + "/logo/url", {{"url", "https://cdn.example/logo.svg"}});
  EXPECT_EQ(linked["logo"]["url"], "https://cdn.example/logo.svg");
  EXPECT_EQ(linked["logo"]["sourceUrl"], "https://cdn.example/logo.svg");
  EXPECT_EQ(call(Method::Post, "/companies/" + id + "/logo/url", {{"url", "file:///etc/passwd"}}).first, 400);
  EXPECT_EQ(call(Method::Delete, "/companies/" + id + "/logo").second["logo"], nullptr);
}

}  // namespace
}  // namespace kw::test
