/*
 * Checks how directory answers (contacts, audiences, companies) are decoded and written back, how
 * the calls that fetch them build their requests, and how a proxied request passes through. The
 * record tests need no server: a table row gives an answer text, a record type's reader and writer
 * run over it, and the resulting text is compared with the expected one. The endpoint tests first
 * set routes on the fixture's fake service, then call through the fixture's client, and finally
 * read the service's request log to see what really went out. That log is shared within a test, so
 * the order of calls and the point where it is cleared matter.
 */
#include "mail_api/directory.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// What the front end receives for an answer text: the record written back (compact, keys
// sorted), or "refused: <the reader's text>".
template <class T>
std::string written(const std::string& text) {
  // A key that appears twice does not stop the text here: `{"total":5,"total":-1}` still decodes,
  // and the later value, -1, is the one written back.
  auto value = kw::json::parse(text, kw::json::Repeats::Noted);
  // This text has no "refused: " prefix on purpose of the table: a mistyped answer in a row then
  // fails even where any refusal would do, and no dumped JSON text can equal it.
  if (!value) return "not json";
  auto decoded = T::deserialize(*value);
  if (!decoded) return "refused: " + decoded.error();
  return json(*decoded).dump();
}

// One row of a table. `write` is an instance of `written<T>`, and since its signature does not
// mention T, rows for different record types can stand in the same table.
struct RecordCase {
  std::string name;
  std::string (*write)(const std::string&);
  std::string answer;
  std::string expected;  // a JSON text, "refused: <text>", or "refused" for any refusal
};

// Runs the rows through their own `write` and compares texts. Expectations are non-fatal and carry
// the row's name, so one failing row does not hide the ones after it.
void check(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    const std::string got = c.write(c.answer);
    // The bare word must be caught first. It lacks the colon and blank of "refused: ", so the
    // branch below would hand it to `json::parse`, which throws on it.
    if (c.expected == "refused") {
      EXPECT_TRUE(got.starts_with("refused: ")) << c.name << ": " << got;
    } else {
      // Expected JSON is parsed and dumped again, so rows may order keys and break lines freely
      // and still match the compact, sorted output. A "refused: " text is not JSON and is compared
      // as it stands.
      EXPECT_EQ(got, c.expected.starts_with("refused: ") ? c.expected : json::parse(c.expected).dump()) << c.name;
    }
  }
}

// A record as written: the defaults of every member, then `members` over them.
std::string with_defaults(const char* defaults, const std::string& members) {
  // `update` replaces whole top-level values and does not merge nested objects: a given `company`
  // object takes the place of null entirely, so a row must spell out its inner members. A key
  // unknown to the defaults, such as `people`, is added. Empty `members` parses as `{}` and
  // changes nothing.
  json out = json::parse(defaults);
  out.update(json::parse("{" + members + "}"));
  return out.dump();
}
// The id "c1" and the email "e" are not defaults of the record but the values the rows send, so a
// row using this helper must send the same two or override them here.
std::string contact(const std::string& members = "") {
  return with_defaults(R"({"id":"c1","email":"e","name":"","role":null,"phone":null,"status":"","audiences":[],
                           "company":null,"createdAt":null})",
                       members);
}
// As with contacts, "co1" and "Acme" have to be sent by the row; the other members are what the
// record holds when the answer leaves them out. A `CompanyDetail` row must add `people` itself.
std::string company(const std::string& members = "") {
  return with_defaults(R"({"id":"co1","name":"Acme","domain":"","mono":"","color":"","logo":null,"status":"",
                           "category":null,"city":null,"country":null,"what":null,"teamSize":null,"founded":null,
                           "contactEmail":null,"contactPhone":null,"peopleCount":0})",
                       members);
}

TEST(DirectoryRecords, ContactsAndAudiencesAsTheFrontEndReceivesThem) {
  auto page_of = [](const std::string& written_contact) {
    return R"({"items":[)" + written_contact + R"(],"total":0,"page":0,"totalPages":0,"totalAll":0})";
  };
  // Leaving a member out and sending null differ: a missing `color` becomes "", but a null one is
  // refused, while `role` and `company` take null. A record may also come as an array read by
  // position, so `["c1","Ada","e"]` fills id, name and email and leaves the rest at their
  // defaults; ten values exceed the nine members and are refused. Times are written in UTC, so
  // 09:08:09+02:00 becomes 07:08:09Z, and a fraction gets three digits, .12 becoming .120.
  check({
      {"empty page", written<ContactPage>, "{}", R"({"items":[],"total":0,"page":0,"totalPages":0,"totalAll":0})"},
      {"contact of defaults, unknown keys dropped", written<ContactPage>,
       R"({"items":[{"id":"c1","email":"e","role":null,"notes":"x"}],"extra":{"a":[1]}})", page_of(contact())},
      {"contact without email", written<ContactPage>, R"({"items":[{"id":"c1","name":"Ada"}]})",
       "refused: missing field `email`"},
      {"company null", written<WsContact>, R"({"id":"c1","email":"e","company":null})", contact()},
      {"company without a name", written<WsContact>, R"({"id":"c1","email":"e","company":{"id":"co1"}})",
       "refused: missing field `name`"},
      {"company of defaults", written<WsContact>, R"({"id":"c1","email":"e","company":{"id":"co1","name":"A","x":1}})",
       contact(R"("company":{"id":"co1","name":"A","domain":"","mono":"","color":"","category":null,"city":null,
                            "logoUrl":null})")},
      {"createdAt with an offset", written<WsContact>,
       R"({"id":"c1","email":"e","createdAt":"2024-05-06T09:08:09+02:00"})",
       contact(R"("createdAt":"2024-05-06T07:08:09Z")")},
      {"createdAt with 120 ms", written<WsContact>, R"({"id":"c1","email":"e","createdAt":"2024-05-06T07:08:09.12Z"})",
       contact(R"("createdAt":"2024-05-06T07:08:09.120Z")")},
      {"createdAt a word", written<WsContact>, R"({"id":"c1","email":"e","createdAt":"yesterday"})", "refused"},
      {"total 3.0", written<ContactPage>, R"({"total":3.0})",
       "refused: invalid type: found a floating-point number, expected i64"},
      {"total as text", written<ContactPage>, R"({"total":"3"})",
       "refused: invalid type: found a string, expected i64"},
      {"total -1, the last of two", written<ContactPage>, R"({"total":5,"total":-1})",
       R"({"items":[],"total":-1,"page":0,"totalPages":0,"totalAll":0})"},
      {"contact as its members", written<ContactPage>, R"({"items":[["c1","Ada","e"]]})",
       page_of(contact(R"("name":"Ada")"))},
      {"contact of ten members", written<WsContact>, R"(["c1","","e","r","p","s",[],null,null,1])",
       "refused: invalid length 10, expected fewer elements in array"},
      {"audience refs", written<WsContact>,
       R"({"id":"c1","email":"e","audiences":[{"id":"a1","name":"VIP","count":9},["a2","New","#fff"]]})",
       contact(R"("audiences":[{"id":"a1","name":"VIP","color":""},{"id":"a2","name":"New","color":"#fff"}])")},
      {"audience without color", written<AudienceList>, R"({"audiences":[{"id":"a1","name":"VIP","count":4}]})",
       R"({"audiences":[{"id":"a1","name":"VIP","color":"","count":4}],"totalContacts":0})"},
      {"audience color null", written<AudienceList>, R"({"audiences":[{"id":"a1","name":"VIP","color":null}]})",
       "refused: invalid type: found null, expected a string"},
      {"audiences null", written<AudienceList>, R"({"audiences":null})",
       "refused: invalid type: found null, expected a sequence"},
      {"no audiences", written<AudienceList>, "{}", R"({"audiences":[],"totalContacts":0})"},
      {"contacts answer null", written<ContactPage>, "null",
       "refused: invalid type: found null, expected struct ContactPage"},
  });
}

TEST(DirectoryRecords, CompaniesAsTheFrontEndReceivesThem) {
  auto listed = [](const std::string& written_company) {
    return R"({"items":[)" + written_company + R"(],"total":0})";
  };
  // In array form a company needs at least its two required members: `["co1","Acme"]` is accepted
  // and `["co1"]` is refused with length 1 of 16. `CompanyDetail` takes no array at all, though it
  // carries the same members plus `people`. A null logo stays null, but an object must have its
  // `url`. Numbers are not turned into text, and a negative `peopleCount` passes unchanged.
  check({
      {"empty list", written<CompanyList>, "{}", R"({"items":[],"total":0})"},
      {"company of defaults, logo null", written<CompanyList>,
       R"({"items":[{"id":"co1","name":"Acme","logo":null,"x":1}]})", listed(company())},
      {"logo {}", written<WsCompany>, R"({"id":"co1","name":"Acme","logo":{}})", "refused: missing field `url`"},
      {"logo kept", written<WsCompany>, R"({"id":"co1","name":"Acme","logo":{"url":"https://l/1.png","w":2}})",
       company(R"("logo":{"url":"https://l/1.png"})")},
      {"teamSize a number", written<WsCompany>, R"({"id":"co1","name":"Acme","teamSize":12})",
       "refused: invalid type: found an integer, expected a string"},
      {"founded a number", written<WsCompany>, R"({"id":"co1","name":"Acme","founded":1999})",
       "refused: invalid type: found an integer, expected a string"},
      {"texts as sent", written<WsCompany>, R"({"id":"co1","name":"Acme","teamSize":"11-50","founded":" 1999"})",
       company(R"("teamSize":"11-50","founded":" 1999")")},
      {"peopleCount -1", written<WsCompany>, R"({"id":"co1","name":"Acme","peopleCount":-1})",
       company(R"("peopleCount":-1)")},
      {"peopleCount 2.5", written<WsCompany>, R"({"id":"co1","name":"Acme","peopleCount":2.5})",
       "refused: invalid type: found a floating-point number, expected i64"},
      {"an item of two texts", written<CompanyList>, R"({"items":[["co1","Acme"]]})", listed(company())},
      {"an item of one text", written<CompanyList>, R"({"items":[["co1"]]})",
       "refused: invalid length 1, expected struct WsCompany with 16 elements"},
      {"items null", written<CompanyList>, R"({"items":null})",
       "refused: invalid type: found null, expected a sequence"},
      {"an item without id", written<CompanyList>, R"({"items":[{"id":"co1","name":"A"},{"name":"B"}]})",
       "refused: missing field `id`"},
      {"detail without people", written<CompanyDetail>, R"({"id":"co1","name":"Acme"})", company(R"("people":[])")},
      {"detail with people", written<CompanyDetail>,
       R"({"id":"co1","name":"Acme","people":[{"id":"p1","email":"p@x","phone":null,"notes":"n"}]})",
       company(R"("people":[{"id":"p1","name":"","email":"p@x","role":null,"phone":null,"status":""}])")},
      {"person without email", written<CompanyDetail>, R"({"id":"co1","name":"Acme","people":[{"id":"p1"}]})",
       "refused: missing field `email`"},
      {"people null", written<CompanyDetail>, R"({"id":"co1","name":"Acme","people":null})",
       "refused: invalid type: found null, expected a sequence"},
      {"detail as an array", written<CompanyDetail>, R"(["co1","Acme"])",
       "refused: invalid type: found a sequence, expected struct CompanyDetail"},
      {"detail null", written<CompanyDetail>, "null",
       "refused: invalid type: found null, expected struct CompanyDetail"},
  });

  // The company's members and its people side by side, in sorted order.
  auto detail = CompanyDetail::deserialize(json::parse(R"({"id":"co1","name":"Acme"})"));
  // Stops the test before the dereference below if the record was refused.
  ASSERT_TRUE(detail);
  const json out = *detail;
  std::vector<std::string> keys;
  // `items()` walks the object in key order, so the list can be compared directly. It must hold 17
  // keys, the company's 16 and `people`; a company nested under a key of its own would show up
  // here.
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "city", "color", "contactEmail", "contactPhone", "country",
                                            "domain", "founded", "id", "logo", "mono", "name", "people", "peopleCount",
                                            "status", "teamSize", "what"}));
}

TEST(DirectoryQueries, ContactsQueryPairs) {
  struct Case {
    ContactsQuery query;
    std::string expected;
  };
  // Page numbers below 1 become 1, and the page size is held within 1 to 200, so 500 and 250 give
  // 200 and 0 gives 1. `q` is trimmed, the ideographic space U+3000 included, and dropped when
  // nothing is left. `audience_id` is dropped when empty but not trimmed: " x " goes out as `+x+`.
  // Designated initializers must follow the members' declaration order.
  const std::vector<Case> cases = {
      {{}, "page=1&pageSize=100"},
      {{.q = "  ada  ", .page = 0, .page_size = 500}, "q=ada&page=1&pageSize=200"},
      {{.page = 7, .page_size = 0}, "page=7&pageSize=1"},
      {{.page_size = 200}, "page=1&pageSize=200"},
      {{.page_size = 250}, "page=1&pageSize=200"},
      {{.audience_id = "", .q = " \t\u3000"}, "page=1&pageSize=100"},
      {{.audience_id = " x ", .q = "R&D"}, "audienceId=+x+&q=R%26D&page=1&pageSize=100"},
      {{.q = " acme "}, "q=acme&page=1&pageSize=100"},
  };
  for (const auto& c : cases) EXPECT_EQ(contacts_query(c.query).text(), c.expected);
}

using DirectoryEndpoints = EndpointTest;

TEST_F(DirectoryEndpoints, ReadsGoToTheirPathsWithTheOperatorToken) {
  fake_.on("GET", "/v1/audiences", fake::json({{"audiences", json::array()}, {"totalContacts", 3}}));
  fake_.on("GET", "/v1/contacts", fake::json(json::object()));
  fake_.on("GET", "/v1/companies", fake::json(json::object()));
  // One pattern serves the three ids below. It matches "a/b" too, because the id is
  // percent-encoded into a single path segment before it is sent.
  fake_.on("GET", "/v1/companies/:id", fake::json({{"id", "x"}, {"name", "X"}}));

  ASSERT_EQ(audiences(*client_, "op-token")->total_contacts, 3);
  ASSERT_TRUE(contacts(*client_, "op-token", {.q = "R&D"}));
  // A filter of blanks counts as none, so this request carries no query, whereas " acme " is
  // trimmed and sent as `q=acme`.
  ASSERT_TRUE(companies(*client_, "op-token", std::string("   ")));
  ASSERT_TRUE(companies(*client_, "op-token", std::string(" acme ")));
  ASSERT_TRUE(company(*client_, "op-token", "a/b"));
  ASSERT_TRUE(company(*client_, "op-token", "ab-12"));
  ASSERT_TRUE(company(*client_, "op-token", "x?y"));

  std::vector<std::string> sent;
  // The log keeps the order of the calls, so the expected list below must follow the order of the
  // calls above. Its paths are still encoded, which lets `%2F` and `%3F` be checked.
  for (const auto& r : fake_.requests()) {
    sent.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    EXPECT_EQ(r.header("authorization"), "Bearer op-token");
    EXPECT_FALSE(r.header("idempotency-key"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"GET /v1/audiences", "GET /v1/contacts?q=R%26D&page=1&pageSize=100",
                                            "GET /v1/companies", "GET /v1/companies?q=acme", "GET /v1/companies/a%2Fb",
                                            "GET /v1/companies/ab-12", "GET /v1/companies/x%3Fy"}));

  // An empty id sends nothing; an empty answer fits no record.
  fake_.clear_log();
  // The log was cleared just before, so the count of 0 below speaks for this call alone and not
  // for the seven earlier ones.
  auto empty = company(*client_, "op-token", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "empty_id");
  EXPECT_EQ(fake_.request_count(), 0u);
  // A 204 has no body and is read as null, which a list refuses; the earlier `{}` was accepted
  // because the list's members have defaults. The reader's own text ends up in parentheses in the
  // message.
  fake_.on("GET", "/v1/companies", fake::status(204));
  auto none = companies(*client_, "op-token", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "unexpected_response");
  EXPECT_EQ(none.error().message,
            "Kestrelwing answered in a way this app does not understand (invalid type: found null, expected struct "
            "CompanyList).");
}

using ProxiedRequests = EndpointTest;

TEST_F(ProxiedRequests, GoOutAsGivenAndComeBackRaw) {
  fake_.on("PATCH", "/v1/templates/7",
           fake::status(200, R"({"a":1})", "application/json").replayed().header("Content-Disposition", "inline"));
  // The method is sent in upper case and the path gets the `/v1` prefix, while the `/../` in the
  // query is left unresolved. The body's length is given explicitly because it starts with a NUL:
  // built from the literal alone, the string would be empty. The 8 bytes are the NUL and the seven
  // of `{"b":2}`.
  auto answer = workspace_request(*client_, "op-token",
                                  {.method = "patch",
                                   .path = "/templates/7?next=/a/../b",
                                   .content_type = "application/json",
                                   .accept = "application/json",
                                   .idempotency_key = "key-1",
                                   .body = std::string("\x00{\"b\":2}", 8)});
  ASSERT_TRUE(answer) << answer.error().message;
  // Comparing the whole struct also pins the members that should stay empty, here `retry_after`.
  EXPECT_EQ(*answer, (ProxiedAnswer{.status = 200,
                                    .body = R"({"a":1})",
                                    .content_type = "application/json",
                                    .content_disposition = "inline",
                                    .retry_after = std::nullopt}));
  const auto sent = fake_.last();
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.path + "?" + sent.query, "/v1/templates/7?next=/a/../b");
  EXPECT_EQ(sent.header("authorization"), "Bearer op-token");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("idempotency-key"), "key-1");
  EXPECT_EQ(sent.body, std::string("\x00{\"b\":2}", 8));

  // Error statuses are answers; only a 401 fails, as the Auth failure of its body.
  fake_.on("GET", "/v1/contacts/9", fake::error(404, "not_found", "Not Found").retry_after("120"));
  // The 404 comes back as a value with its body untouched, and Retry-After stays the text "120"
  // rather than a number.
  auto missing = workspace_request(*client_, "op-token", {.method = "GET", .path = "/contacts/9"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":{"code":"not_found","message":"Not Found"}})");
  EXPECT_EQ(missing->content_type, "application/json");
  EXPECT_EQ(missing->retry_after, "120");
  fake_.on("GET", "/v1/auth/me", fake::error(401, "unauthorized", "Sign in again.").retry_after("5"));
  // The code comes from the error body, but the Retry-After of 5 sent with this 401 is not carried
  // into the failure.
  auto refused = workspace_request(*client_, "op-token", {.method = "GET", .path = "/auth/me"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
  EXPECT_EQ(refused.error().code, "unauthorized");
  EXPECT_FALSE(refused.error().retry_after_ms);

  // A header of bytes above 0x7E counts as absent; the body still comes.
  fake_.on("GET", "/v1/site-logo", fake::status(200, "png", "image/png").header("Content-Disposition", "a\xE9.png"));
  auto logo = workspace_request(*client_, "op-token", {.method = "GET", .path = "/site-logo"});
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->content_disposition, std::nullopt);
  EXPECT_EQ(logo->body, "png");
}

TEST_F(ProxiedRequests, ABrokenRequestSendsNothing) {
  // A plain GET of `/contacts` would succeed against this route, so a row that fails below was
  // turned down for its own broken part.
  fake_.on("GET", "/v1/contacts", fake::json(json::object()));
  // Each row breaks one part of an otherwise usable request. The NUL path is built with a length,
  // since a plain literal would end before the NUL and leave a good path.
  const std::vector<std::pair<std::string, ProxiedRequest>> cases = {
      {"bad method", {.method = "", .path = "/contacts"}},
      {"method with a blank", {.method = "GE T", .path = "/contacts"}},
      {"CR LF in the path", {.method = "GET", .path = "/contacts/x\r\nHost: y"}},
      {"NUL in the path", {.method = "GET", .path = std::string("/contacts\0x", 10)}},
      {"CR LF in a content type", {.method = "GET", .path = "/contacts", .content_type = "a/b\r\nX-Evil: 1"}},
      {"LF in accept", {.method = "GET", .path = "/contacts", .accept = "a\nb"}},
      {"CR in a key", {.method = "GET", .path = "/contacts", .idempotency_key = "k\r"}},
  };
  // These refusals have the same kind and code as a failed connection, so a caller can tell them
  // apart only by the reason at the end of the message, such as "(bad method)".
  for (const auto& [name, request] : cases) {
    auto answer = workspace_request(*client_, "op-token", request);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().kind, ErrorKind::Network) << name;
    EXPECT_EQ(answer.error().code, "network") << name;
  }
  // Read once after the loop, the count covers all the rows together.
  EXPECT_EQ(fake_.request_count(), 0u);
  auto bad = workspace_request(*client_, "op-token", {.method = "", .path = "/contacts"});
  EXPECT_EQ(bad.error().message, "Can't reach Kestrelwing. Check your connection and try again. (bad method)");
}

TEST_F(ProxiedRequests, ARedirectIsTheAnswerAndItsTargetSeesNothing) {
  // A second service with a log of its own. Its route answers properly, so a client that followed
  // the redirect would get that answer instead of the 302, and the visit would be counted here.
  test::FakeService elsewhere;
  elsewhere.on("GET", "/x", fake::json({{"stolen", true}}));
  fake_.on("GET", "/v1/contacts", fake::status(302).header("Location", elsewhere.url("/x")));
  auto answer = workspace_request(*client_, "op-token", {.method = "GET", .path = "/contacts"});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace kw::api
