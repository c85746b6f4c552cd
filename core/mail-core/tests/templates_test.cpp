/*
 * Tests how templates are rendered, listed, fetched, cached, previewed and put on or taken off a
 * draft. The plain tests call the rendering and draft-field functions directly on tables of cases;
 * the fixture tests run a signed-in engine against a fake mail service and go through the RPC
 * methods or the C++ calls beneath them. A fetch asks for a template's record and then its HTML,
 * and the resulting cache entry feeds previews and tells a template's subject from one the user
 * wrote. Many tests therefore depend on order: what was cached before a call, and when the request
 * log was last cleared, decide what is expected.
 */
#include "templates/templates.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "compose/compose.hpp"
#include "mail_core/rpc.hpp"
#include "signed_in_test.hpp"
#include "state/engine_internal.hpp"
#include "test_support.hpp"

namespace kw::templates {
namespace {

namespace fake = test::fake;
using nlohmann::json;

// The rule has three outcomes: a value that is not blank is filled in, a missing or blank value
// gives way to the default after the bar, and with no default the placeholder stays exactly as
// written.
TEST(RenderPlaceholders, FillsByTheOneRule) {
  // Blank covers Unicode white space too, so a tab and U+3000 count as no value, while the padded
  // value keeps its spaces when it is filled in. Names are case-sensitive: Name is set and name is
  // not.
  const Variables vars = {{"first_name", "Ann"},
                          {"blank", " \t\u3000"},
                          {"padded", "  Bo  "},
                          {"Name", "Upper"},
                          {"markup", "<b>\"Tom\" & 'Jo'</b>"},
                          {"entity", "&lt;"},
                          {"x", "X"}};
  // The escape flag touches values only. The same markup value comes out escaped with true and raw
  // with false, whereas a default such as <b>bold</b> is the template's own text and passes
  // through even with true.
  struct Case {
    std::string text;
    bool escape;
    std::string expected;
  };
  // Traced examples: in {{{x}}} the inner pairs match, so one brace is left on each side and the
  // result is {X}. In {{nobody|a|b}} the first bar ends the name and the rest, a|b, is the
  // default. A default holding a single closing brace, as in {{ x | a}b }}, matches nothing and
  // the text stays. Escaping is not idempotent: &lt; becomes &amp;lt;.
  const std::vector<Case> cases = {
      {"Dear {{ first_name }},", true, "Dear Ann,"},
      {"Dear {{first_name}}", true, "Dear Ann"},
      {"Dear {{ blank }},", true, "Dear {{ blank }},"},
      {"Dear {{ nobody }},", true, "Dear {{ nobody }},"},
      {"{{ nobody | friend }}", true, "friend"},
      {"{{ blank | friend }}", true, "friend"},
      {"{{nobody|}}", true, ""},
      {"{{ nobody |   spaced out\t}}", true, "spaced out"},
      {"[{{ padded }}]", true, "[  Bo  ]"},
      {"{{ markup }}", true, "&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jo&#39;&lt;/b&gt;"},
      {"{{ markup }}", false, "<b>\"Tom\" & 'Jo'</b>"},
      {"{{ entity }}", true, "&amp;lt;"},
      {"{{ nobody | <b>bold</b> }}", true, "<b>bold</b>"},
      {"{{ first.name }} {{ 1st }} {{ x | a}b }}", true, "{{ first.name }} {{ 1st }} {{ x | a}b }}"},
      {"{{{x}}}", true, "{X}"},
      {"{{x|a|b}} {{nobody|a|b}}", true, "X a|b"},
      {"{{ name }} {{ Name }}", true, "{{ name }} Upper"},
      {"{{ x }}{{x}} and {{ x }", true, "XX and {{ x }"},
      // Unicode white space around the name: U+0085 and U+3000 among it.
      {"{{\u0085x\u3000}} {{\u00a0nobody\u2028|\u3000d\u0085}}", true, "X d"},
      {"{{\u200bx}}", true, "{{\u200bx}}"},  // a zero-width space is no white space
      {"}}{{ x }}}}", true, "}}X}}"},
      {"no placeholders", true, "no placeholders"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_placeholders(c.text, vars, c.escape), c.expected) << c.text;
  }
  // Invalid UTF-8 is repaired before the pattern runs.
  EXPECT_EQ(render_placeholders("\xFF{{ x }}", vars, true), "\xEF\xBF\xBDX");
  // Missing uses the same test as rendering: a name that is absent and a name whose value is blank
  // are alike, so the list of missing variables agrees with the placeholders that stay unfilled.
  EXPECT_TRUE(is_missing_variable(vars, "blank"));
  EXPECT_TRUE(is_missing_variable(vars, "nobody"));
  EXPECT_FALSE(is_missing_variable(vars, "padded"));
}

TEST(RenderPlaceholders, ManyOpeningsCostOnePass) {
  // Openings without a closing pair after them are each looked at once, not once per later one.
  std::string text;
  // With 200,000 openings, a scan that restarted at each one and ran to the end would take about
  // 20 billion steps, so a return to quadratic matching shows up as a test that hardly finishes.
  for (int i = 0; i < 200'000; ++i) text += "{{a|";
  text += "}";
  // A single closing brace completes no placeholder, so the text must come back unchanged. Adding
  // one more brace makes the pair; the result then loses the first four characters and both
  // closing braces, leaving 199,999 openings as the default.
  EXPECT_EQ(render_placeholders(text, {}, true), text);
  // With the pair, the first opening takes every later one as its default.
  EXPECT_EQ(render_placeholders(text + "}", {}, true), std::string(text.begin() + 4, text.end() - 1));
}

TEST(DraftTemplateSteps, PutOnAndTakeOff) {
  // B declares a and b but not z. That decides which of the draft's variables survive the change
  // of template below.
  const TemplateView b{"tb", "pb", "B", "B subject", "<p/>", {"a"}, {"b"}};
  const std::optional<std::string> a_subject = "A subject";
  struct Case {
    std::string name;
    DraftTemplateFields draft;
    std::optional<std::string> old_subject;
    std::string subject_after;
  };
  // The old subject passed in is A's as last known. The draft's subject is replaced only if it
  // equals that text or is blank; with nullopt there is nothing to compare with, so even the text
  // "A subject" is kept as the user's.
  const DraftTemplateFields with_a{"A subject", "ta", "A", {{"a", "1"}, {"z", "2"}}};
  const std::vector<Case> put_on = {
      {"subject still A's", with_a, a_subject, "B subject"},
      {"subject the user's", {"Mine", "ta", "A", {}}, a_subject, "Mine"},
      {"subject blank", {" \u3000", "ta", "A", {}}, a_subject, "B subject"},
      {"A's subject but A unknown", with_a, std::nullopt, "A subject"},
  };
  // Each case is copied because put_template_on changes the draft in place and the table is const.
  for (auto c : put_on) {
    put_template_on(c.draft, b, c.old_subject);
    EXPECT_EQ(c.draft.subject, c.subject_after) << c.name;
    EXPECT_EQ(c.draft.template_id, "tb") << c.name;
    EXPECT_EQ(c.draft.template_name, "B") << c.name;
  }
  DraftTemplateFields kept = with_a;
  put_template_on(kept, b, a_subject);
  EXPECT_EQ(kept.variables, (Variables{{"a", "1"}}));  // z dropped, no b added

  // Taking a template off clears its id, name and variables in all three cases here; only the
  // subject depends on the comparison with the old template's subject.
  DraftTemplateFields off = with_a;
  take_template_off(off, a_subject);
  EXPECT_EQ(off, (DraftTemplateFields{"", std::nullopt, std::nullopt, {}}));
  DraftTemplateFields unknown = with_a;
  take_template_off(unknown, std::nullopt);  // after a restart: the subject is the user's
  EXPECT_EQ(unknown, (DraftTemplateFields{"A subject", std::nullopt, std::nullopt, {}}));
  DraftTemplateFields changed{"Mine", "ta", "A", {{"a", "1"}}};
  take_template_off(changed, a_subject);
  EXPECT_EQ(changed.subject, "Mine");
}

class TemplatesTest : public test::SignedInTest {
 protected:
  // Derived fixtures must call this first: t() reads from the mail service that is started here,
  // and call() needs the engine that is opened last.
  void SetUp() override {
    serve_mail();
    boxes_.add(ann());
    open_signed_in();
  }
  test::FakeTemplates& t() { return mail_->templates(); }
  Result<Json> call(const std::string& method, const json& args) { return rpc::call(engine(), method, args); }

  // The requests other than sign-in and renewal, as "METHOD path".
  std::vector<std::string> sent() {
    // The result keeps the order of the request log, so comparing it with a list checks both which
    // requests went out and their sequence. Tests call clear_log first when they want only the
    // requests of the next step.
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path.find("/mailbox-auth/") == std::string::npos) out.push_back(r.method + " " + r.path);
    }
    return out;
  }
};

TEST_F(TemplatesTest, ListsPublishedTemplatesWithTheirTimesAndMakers) {
  // The rows cover the filter and the optional fields. Status is compared exactly, so "Published"
  // is dropped along with "draft". The last row is an array instead of an object, read by position
  // as id, publicId, name and status, and its absent time and maker become null.
  fake_.on("GET", "/v1/mailbox/templates",
           fake::json(json::array({
               {{"id", "t1"},
                {"publicId", "p1"},
                {"name", "Welcome"},
                {"status", "published"},
                {"updatedAt", "1970-01-01T00:00:01.0009Z"},
                {"createdByMailbox", {{"id", "mb1"}, {"address", "a@x"}}}},
               {{"id", "t2"}, {"publicId", "p2"}, {"name", "Caps"}, {"status", "Published"}},
               {{"id", "t3"}, {"publicId", "p3"}, {"name", "Draft"}, {"status", "draft"}},
               {{"id", "t4"},
                {"publicId", "p4"},
                {"name", "Offset"},
                {"status", "published"},
                {"updatedAt", "2024-05-01T10:00:00+02:00"},
                {"createdByMailbox", nullptr}},
               {{"id", "t5"},
                {"publicId", "p5"},
                {"name", "Early"},
                {"status", "published"},
                {"updatedAt", "1969-12-31T23:59:59.9995Z"}},
               {"t6", "p6", "Positional", "published"},
           })));
  auto listed = call("templates", {{"accountId", "mb1"}});
  ASSERT_TRUE(listed) << listed.error().message;
  // Times are milliseconds since 1970, rounded down rather than towards zero: 1.0009 s gives 1000,
  // and half a millisecond before the epoch gives -1, not 0. The offset is applied as well, so
  // 10:00+02:00 is 08:00 UTC.
  EXPECT_EQ(*listed, json::parse(R"([
      {"id":"t1","madeBy":"a@x","name":"Welcome","publicId":"p1","updatedAt":1000},
      {"id":"t4","madeBy":null,"name":"Offset","publicId":"p4","updatedAt":1714550400000},
      {"id":"t5","madeBy":null,"name":"Early","publicId":"p5","updatedAt":-1},
      {"id":"t6","madeBy":null,"name":"Positional","publicId":"p6","updatedAt":null}])"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/templates"}));

  // One bad row fails the whole list.
  fake_.on("GET", "/v1/mailbox/templates",
           fake::json(json::array(
               {{{"id", "t1"}, {"publicId", "p1"}, {"name", "W"}, {"status", "published"}, {"updatedAt", "soon"}}})));
  auto bad = call("templates", {{"accountId", "mb1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "unexpected_response");
}

TEST_F(TemplatesTest, FetchMakesTwoRequestsEachWithItsOwnWaitAndRenewal) {
  t().add_template("mb1", {.id = "t1",
                           .name = "W",
                           .subject = "Hi {{ n }}",
                           .html = "<p>{{ n }}</p>",
                           .required = {"n"},
                           .optional = {"m"}});
  // The record's answer closes the back-off gate, so the source's request waits on its own; the
  // source is refused once as an expired session, so it renews on its own.
  std::atomic<int> html_calls{0};
  // The handler notes the limit while it is still answering, so the gate is already closed when
  // the engine turns to the HTML request. It also answers with a different id from the one in the
  // path, which the cache checks at the end rely on.
  fake_.on("GET", "/v1/mailbox/templates/:id", [&](const test::FakeRequest&) {
    ApiError limited;
    limited.kind = ErrorKind::RateLimited;
    limited.retry_after_ms = 2'000;
    engine().state().rate_limit.note(limited);
    return fake::json({{"id", "t1-served"},
                       {"publicId", "p"},
                       {"name", "W"},
                       {"status", "draft"},
                       {"subject", "Hi {{ n }}"},
                       {"variables", {{"required", {"n"}}, {"optional", {"m"}}}}});
  });
  // Only the first HTML request is refused. The count is atomic because the handler and the test
  // need not run on the same thread.
  fake_.on("GET", "/v1/mailbox/templates/:id/html", [&](const test::FakeRequest&) {
    return ++html_calls == 1 ? fake::error(401, "unauthorized", "Sign in again.")
                             : fake::status(200, "<p>{{ n }}</p>", "text/html");
  });
  // Read before the call starts, so that one more wait can only be counted after this point and
  // the test does not mistake an earlier wait for the one it expects.
  const std::size_t waits = clock_.waits();
  // The call blocks on the fake clock until the test advances it, so it must run on another
  // thread; called directly here it would never return.
  auto fetched = std::async(std::launch::async, [&] { return call("template", {{"accountId", "mb1"}, {"id", "t1"}}); });
  ASSERT_TRUE(clock_.wait_for_waits(waits + 1));
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/templates/t1"}));
  // Exactly the retry time noted above. Up to here the log holds only the record request, which
  // shows that the HTML request was held back and not sent early.
  clock_.advance(2'000);
  auto view = fetched.get();
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view, json::parse(R"({"id":"t1-served","name":"W","optional":["m"],"publicId":"p","required":["n"],
                                   "sourceHtml":"<p>{{ n }}</p>","subject":"Hi {{ n }}"})"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/templates/t1", "GET /v1/mailbox/templates/t1/html",
                                              "GET /v1/mailbox/templates/t1/html"}));
  // One renewal serves the refused request, and the differing authorization headers show that the
  // repeat was sent with the new session and not with the old one.
  EXPECT_EQ(boxes_.refreshes(), 1);
  const auto requests = fake_.requests();
  EXPECT_NE(requests.front().header("authorization"), requests.back().header("authorization"));

  // Cached under the id that was asked for, not the one answered.
  EXPECT_TRUE(cached_template(engine(), "mb1", "t1"));
  EXPECT_FALSE(cached_template(engine(), "mb1", "t1-served"));
  // The account and the id must stay separate in the cache key: joined without a separator, mb1
  // with t1 and mb1t with 1 would give the same text and one account could read another's entry.
  EXPECT_FALSE(cached_template(engine(), "mb1t", "1"));
}

TEST_F(TemplatesTest, AFailedFetchKeepsTheOlderEntry) {
  t().add_template("mb1", {.id = "t1", .name = "W", .subject = "First", .html = "<p>one</p>"});
  ASSERT_TRUE(fetch_template(engine(), "mb1", "t1"));
  t().add_template("mb1", {.id = "t1", .name = "W", .subject = "Second", .html = "<p>two</p>"});
  // Only the HTML request fails; the record is still served, now with the subject Second. Finding
  // First in the cache afterwards shows that an entry is replaced only when both requests have
  // succeeded.
  fake_.on("GET", "/v1/mailbox/templates/:id/html", fake::error(500, "boom", "It broke."));
  auto failed = fetch_template(engine(), "mb1", "t1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "boom");
  EXPECT_EQ(cached_template(engine(), "mb1", "t1")->subject, "First");

  // An unknown template: the service's failure, nothing cached.
  fake_.clear_log();
  // The HTML route still answers 500 here, so getting not_found instead of boom shows that a
  // failed record request ends the fetch before the HTML is asked for.
  auto unknown = call("template", {{"accountId", "mb1"}, {"id", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
  EXPECT_FALSE(cached_template(engine(), "mb1", "nope"));

  // An empty id sends nothing.
  fake_.clear_log();
  auto empty = call("template", {{"accountId", "mb1"}, {"id", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "empty_id");
  EXPECT_TRUE(sent().empty());
}

TEST_F(TemplatesTest, PreviewFetchesOnceThenRendersFromTheCache) {
  // The required list names a twice and the HTML ends in an invalid byte on purpose. The first
  // checks that the missing list is passed on without removing duplicates, the second that the
  // source is repaired to U+FFFD.
  t().add_template("mb1", {.id = "t1",
                           .name = "W",
                           .subject = "Hello {{ a }}",
                           .html = "<p>{{ a }} and {{ b }} from {{ c | us }}</p>\xFF",
                           .required = {"a", "b", "a"}});
  // The value of b is only spaces, so it is reported as missing and its placeholder stays visible
  // in the HTML, while c has no value but a default and is not required, so it is not reported.
  const json args = {{"accountId", "mb1"}, {"id", "t1"}, {"variables", {{"a", "1"}, {"b", "  "}}}};
  auto shown = call("templatePreview", args);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ((*shown)["subject"], "Hello 1");
  EXPECT_EQ((*shown)["missing"], json::array({"b"}));
  EXPECT_NE((*shown)["html"].get<std::string>().find("1 and {{ b }} from us"), std::string::npos) << *shown;
  EXPECT_NE((*shown)["html"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << *shown;
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/templates/t1", "GET /v1/mailbox/templates/t1/html"}));

  fake_.clear_log();
  struct Case {
    json subject;
    std::string expected;
  };
  // A null or blank subject argument falls back to the template's own subject. Any other text is
  // rendered in its place with its outer spaces kept, so " Re {{ a }} " becomes " Re 1 ".
  for (const auto& c : std::vector<Case>{{nullptr, "Hello 1"}, {" \u3000", "Hello 1"}, {" Re {{ a }} ", " Re 1 "}}) {
    json with = args;
    with["subject"] = c.subject;
    with["variables"] = {{"a", "1"}, {"b", "2"}};
    auto again = call("templatePreview", with);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["subject"], c.expected) << c.subject;
    EXPECT_EQ((*again)["missing"], json::array());
  }
  // Null variables mean no values at all, and the missing list is then the required list as it
  // stands: a, b, a.
  auto no_values = call("templatePreview", {{"accountId", "mb1"}, {"id", "t1"}, {"variables", nullptr}});
  ASSERT_TRUE(no_values);
  EXPECT_EQ((*no_values)["missing"], json::array({"a", "b", "a"}));
  // The log was cleared after the first preview, so this covers every preview since then: none of
  // them asked the service again.
  EXPECT_TRUE(sent().empty());

  // The arguments are read in order; a variable that is no text refuses the call.
  auto bad = call("templatePreview", {{"accountId", "mb1"}, {"id", "t1"}, {"variables", {{"a", 1}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_argument");
  EXPECT_TRUE(bad.error().message.starts_with("variables: ")) << bad.error().message;
}

TEST_F(TemplatesTest, PreviewHoldsNoMarkupMadeByAValue) {
  const std::string remote = t().asset_url("banner.png");
  // The three placeholders sit in three contexts: element text, a quoted attribute and an unquoted
  // attribute. Escaping is enough for the first two. In the third a space ends the attribute
  // value, and a space is not escaped, so the sanitiser has to run after the values are filled in.
  t().add_template("mb1", {.id = "t1",
                           .name = "W",
                           .subject = "S",
                           .html = "<p>{{ text }}</p><span title=\"{{ quoted }}\">q</span>"
                                   "<span title={{ bare }}>b</span>"
                                   "<img src=\"" +
                                   remote + "\" alt=\"banner\">"});
  auto shown = template_preview(engine(), "mb1", "t1",
                                {{"text", "<img src=x onerror=alert(1)>"},
                                 {"quoted", "\" onmouseover=\"alert(1)"},
                                 {"bare", "x onmouseover=alert(1)"}},
                                std::nullopt);
  ASSERT_TRUE(shown) << shown.error().message;
  const std::string& html = shown->html;
  // The values are text: the first is shown as written, the second stays inside its title, the
  // third made an attribute of its own, which the sanitiser dropped.
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("title=\"&quot; onmouseover=&quot;alert(1)\""), std::string::npos) << html;
  // The search includes the opening quote because the words onerror= and onmouseover= legitimately
  // remain as escaped text. Only a real attribute, written out with a plain quote, would match.
  EXPECT_EQ(html.find("onerror=\""), std::string::npos) << html;
  EXPECT_EQ(html.find("onmouseover=\""), std::string::npos) << html;
  // An escaped tag begins with &lt; and is not counted, so a count of one means that the
  // template's own picture is the only image element.
  std::size_t images = 0;
  for (auto at = html.find("<img"); at != std::string::npos; at = html.find("<img", at + 1)) ++images;
  EXPECT_EQ(images, 1u) << html;
  // The template's own remote picture is shown.
  EXPECT_NE(html.find("src=\"" + remote + "\""), std::string::npos) << html;
  EXPECT_EQ(html.find("data-kw-src"), std::string::npos) << html;
}

TEST_F(TemplatesTest, SignaturePreviewFindsTheAddressOfTheFirstNonBlankRow) {
  // The argument is trimmed and compared without regard to case, but a row's address is taken as
  // it stands. This row's leading space therefore keeps it from matching even though its HTML is
  // not blank.
  t().add_signature("mb1", {.address = " ann@x.test", .name = "Leading blank", .html = "<p>no</p>"});
  t().add_signature("mb1", {.address = "ann@x.test", .name = "Blank", .html = " \n\u3000"});
  t().add_signature("mb1", {.address = "ÄNN@x.test",
                            .name = "Ann",
                            .html = "<p onclick=\"x()\">Ann <img src=\"https://x.test/a.png\"></p>"});
  t().add_signature("mb1", {.address = "ann@x.test", .name = "Later", .html = "<p>later</p>"});
  auto found = call("signaturePreview", {{"accountId", "mb1"}, {"address", "  Änn@X.TEST \t"}});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ((*found)["name"], "Ann");
  const std::string html = (*found)["html"];
  EXPECT_EQ(html.find("onclick"), std::string::npos) << html;
  EXPECT_NE(html.find("src=\"https://x.test/a.png\""), std::string::npos) << html;

  // This address passes over the first row for its leading space and the second for its blank
  // HTML, and the row spelled with Ä is a different address, so the last row is the first that
  // fits.
  auto later = call("signaturePreview", {{"accountId", "mb1"}, {"address", "ANN@x.test"}});
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["name"], "Later");
  // Finding no signature is a normal answer, null, and not an error. A malformed list is an error:
  // below, a row without html fails the call although its address matches.
  EXPECT_EQ(*call("signaturePreview", {{"accountId", "mb1"}, {"address", "bo@x.test"}}), nullptr);

  fake_.on("GET", "/v1/mailbox/signatures", fake::json(json::array()));
  EXPECT_EQ(*call("signaturePreview", {{"accountId", "mb1"}, {"address", "ann@x.test"}}), nullptr);
  fake_.on("GET", "/v1/mailbox/signatures", fake::json(json::array({{{"address", "a"}, {"name", "n"}}})));
  EXPECT_EQ(call("signaturePreview", {{"accountId", "mb1"}, {"address", "a"}}).error().code, "unexpected_response");
}

TEST_F(TemplatesTest, TheCacheOutlivesASignOutAndNotARestart) {
  t().add_template("mb1", {.id = "t1", .name = "W", .subject = "Cached"});
  ASSERT_TRUE(fetch_template(engine(), "mb1", "t1"));
  // Without a template id there is no old subject, and an id that is not cached gives the same
  // empty answer, so callers treat both as a subject they cannot attribute to a template.
  EXPECT_EQ(old_template_subject(engine(), "mb1", std::string("t1")), "Cached");
  EXPECT_EQ(old_template_subject(engine(), "mb1", std::nullopt), std::nullopt);
  ASSERT_TRUE(auth::sign_out(engine(), "mb1"));
  EXPECT_EQ(old_template_subject(engine(), "mb1", std::string("t1")), "Cached");

  // A reopened engine starts with an empty cache.
  auto reopened = fx_->reopen();
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(old_template_subject(**reopened, "mb1", std::string("t1")), std::nullopt);
}

// ---- Putting a template on a draft and taking it off

class DraftTemplateTest : public TemplatesTest {
 protected:
  void SetUp() override {
    TemplatesTest::SetUp();
    // These templates are only registered with the service; nothing is cached yet. A test that
    // needs A's subject to be recognised must fetch A itself first.
    t().add_template("mb1", {.id = "ta", .name = "A", .subject = "A subject", .html = "<p>a</p>", .required = {"a"}});
    t().add_template(
        "mb1",
        {.id = "tb", .name = "B", .subject = "B {{ a }}", .html = "<p>b</p>", .required = {"a"}, .optional = {"b"}});
  }

  // A stored draft that carries template A, with the variables a = 1 and z = 2.
  compose::Draft draft_with_a(const std::string& subject) {
    auto saved = compose::saveDraft(engine(),
                                    {.account_id = "mb1",
                                     .subject = subject,
                                     .body = "Hello",
                                     .template_id = "ta",
                                     .template_name = "A",
                                     .variables = {{"a", "1"}, {"z", "2"}}},
                                    true);
    // This is an EXPECT because a fatal assertion can only be used in a function returning void.
    // On failure an empty draft is returned, so the caller goes on and fails at its own checks.
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : compose::Draft{};
  }
  Result<Json> set_template(const std::string& draft_id, const json& template_id) {
    // The id is sent with the draft: prefix here, while other calls in these tests pass it bare;
    // the method accepts both forms.
    return call("setDraftTemplate", {{"draftId", "draft:" + draft_id}, {"templateId", template_id}});
  }
  // setDraftTemplate of B with `meanwhile` run while the service holds B's HTML request.
  Result<Json> put_b_while_held(const std::string& draft_id, const std::function<void()>& meanwhile) {
    // One promise tells the test that the request has arrived, the other lets the handler answer.
    // Between the two the fetch is certainly under way, so the step in the middle needs no sleeps
    // to hit the right moment.
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler must run only once, since setting the promise a second time throws. It refers to
    // a local of this function, which is why the route is replaced before returning.
    fake_.on("GET", "/v1/mailbox/templates/:id/html", [&arrived, released](const test::FakeRequest&) {
      arrived.set_value();
      released.wait();
      return fake::status(200, "<p>b</p>", "text/html");
    });
    auto put = std::async(std::launch::async, [&] { return set_template(draft_id, "tb"); });
    // The limit is real time, not the fake clock. It turns a request that never comes into a
    // failed test instead of one that hangs.
    if (arrived.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      meanwhile();
    } else {
      ADD_FAILURE() << "the HTML request never came";
    }
    // Done on both branches and before get(): a handler still waiting here would block the call,
    // and get() would then wait forever.
    release.set_value();
    auto result = put.get();
    fake_.on("GET", "/v1/mailbox/templates/:id/html", fake::status(200, "<p>b</p>", "text/html"));
    return result;
  }
  // The stored draft as the method `draft` writes it.
  json stored(const std::string& id) { return *call("draft", {{"id", id}}); }
};

TEST_F(DraftTemplateTest, PuttingATemplateOnTakesItsSubjectWhereTheUserWroteNone) {
  ASSERT_TRUE(fetch_template(engine(), "mb1", "ta"));  // A's subject is cached
  struct Case {
    std::string subject;
    std::string after;
  };
  // The comparison with A's subject is exact. "A subject " with a trailing space counts as the
  // user's own text and stays, although a subject of nothing but white space counts as unwritten.
  for (const auto& c : std::vector<Case>{{"A subject", "B {{ a }}"},  // still A's: B's, unfilled
                                         {"Mine", "Mine"},            // the user's own
                                         {" \u3000\t", "B {{ a }}"},  // blank
                                         {"A subject ", "A subject "}}) {
    const compose::Draft d = draft_with_a(c.subject);
    fake_.clear_log();
    auto put = set_template(d.id, "tb");
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ((*put)["subject"], c.after) << c.subject;
    EXPECT_EQ((*put)["templateId"], "tb");
    EXPECT_EQ((*put)["templateName"], "B");
    EXPECT_EQ((*put)["variables"], json({{"a", "1"}}));  // z dropped, no b added
    EXPECT_EQ((*put)["body"], "Hello");
    EXPECT_EQ((*put)["sync"], "saving");  // saved with push
    EXPECT_EQ(*put, stored(d.id));
    // Both requests go out in each round, although B is already cached from the second round on:
    // putting a template on fetches it afresh, unlike a preview.
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/mailbox/templates/tb", "GET /v1/mailbox/templates/tb/html"}));
  }

  // Putting A on again compares with A's subject as cached before this refresh.
  const compose::Draft again = draft_with_a("A subject");
  // Only the service's copy changes here; the cache still holds "A subject". The old subject has
  // to be read before the fetch overwrites the entry, or the draft's text would no longer equal
  // A's and would be kept as the user's. The new A declares no variables, so the draft ends with
  // none.
  t().add_template("mb1", {.id = "ta", .name = "A2", .subject = "A renewed", .html = "<p>a</p>"});
  auto put = set_template(again.id, "ta");
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ((*put)["subject"], "A renewed");
  EXPECT_EQ((*put)["templateName"], "A2");
  EXPECT_EQ((*put)["variables"], json::object());
}

TEST_F(DraftTemplateTest, TakingATemplateOffEmptiesOnlyItsCachedSubjectAndAsksNothing) {
  ASSERT_TRUE(fetch_template(engine(), "mb1", "ta"));
  const compose::Draft same = draft_with_a("A subject");
  const compose::Draft mine = draft_with_a("Mine");
  fake_.clear_log();
  auto off = set_template(same.id, nullptr);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ((*off)["subject"], "");
  EXPECT_EQ((*off)["templateId"], nullptr);
  EXPECT_EQ((*off)["templateName"], nullptr);
  EXPECT_EQ((*off)["variables"], json::object());
  EXPECT_EQ((*off)["sync"], "saving");
  EXPECT_EQ(*off, stored(same.id));
  // The bare id and the absent templateId are both deliberate: leaving the argument out does the
  // same as sending null.
  auto kept = call("setDraftTemplate", {{"draftId", mine.id}});  // templateId absent: none
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["subject"], "Mine");
  EXPECT_EQ((*kept)["templateId"], nullptr);
  EXPECT_EQ((*kept)["variables"], json::object());
  EXPECT_TRUE(sent().empty());

  // A reopened engine has not fetched A: the subject is the user's own.
  const compose::Draft later = draft_with_a("A subject");
  // The stored draft survives the reopening but the cached templates do not. The subject is the
  // same text that was emptied above, so the different outcome comes from the cache alone.
  auto reopened = fx_->reopen();
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto after_restart = set_template(later.id, nullptr);
  ASSERT_TRUE(after_restart) << after_restart.error().message;
  EXPECT_EQ((*after_restart)["subject"], "A subject");
  EXPECT_EQ((*after_restart)["templateId"], nullptr);
  EXPECT_EQ((*after_restart)["variables"], json::object());
}

TEST_F(DraftTemplateTest, AFailureLeavesTheDraftAsItWas) {
  const compose::Draft d = draft_with_a("A subject");
  const json before = stored(d.id);
  struct Case {
    json template_id;
    std::string code;
    std::vector<std::string> sent;
  };
  // The expected requests show how far each call got: an unknown id stops after the record
  // request, and an empty one is refused before anything is sent.
  for (const auto& c : std::vector<Case>{
           {"nope", "not_found", {"GET /v1/mailbox/templates/nope"}},
           {"", "empty_id", {}},  // an empty id sends nothing
       }) {
    fake_.clear_log();
    auto failed = set_template(d.id, c.template_id);
    ASSERT_FALSE(failed) << c.template_id;
    EXPECT_EQ(failed.error().code, c.code) << c.template_id;
    EXPECT_EQ(sent(), c.sent) << c.template_id;
    EXPECT_EQ(stored(d.id), before) << c.template_id;
  }

  ASSERT_TRUE(compose::deleteDraft(engine(), d.id));
  // Both directions are tried because they take different paths: putting a template on involves a
  // fetch and taking one off does not, yet a deleted draft must give the same error.
  for (const json& template_id : {json("tb"), json(nullptr)}) {
    auto gone = set_template(d.id, template_id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "draft_not_found");
    EXPECT_EQ(gone.error().message, "That draft is no longer on this device.");
  }
  EXPECT_EQ(call("setDraftTemplate", {{"templateId", "tb"}}).error().code, "bad_argument");
  // The draft is already deleted at this point, so bad_argument instead of draft_not_found shows
  // that the arguments are checked before the draft is looked up.
  EXPECT_EQ(call("setDraftTemplate", {{"draftId", d.id}, {"templateId", 7}}).error().code, "bad_argument");
}

// While the template is fetched, the page saves the draft: the template is put on the draft as
// then stored, so nothing typed meanwhile is lost, and A's subject counts only while the stored
// draft still carries A.
TEST_F(DraftTemplateTest, ASaveDuringTheFetchIsKept) {
  ASSERT_TRUE(fetch_template(engine(), "mb1", "ta"));
  struct Case {
    std::string name;
    std::function<void(compose::Draft&)> typed;  // the save made during the fetch
    std::string subject_after;
  };
  // In the third case the subject still equals A's cached subject, but the save made meanwhile
  // took A off, so the text now belongs to the user and stays. Deciding from the draft as it was
  // before the fetch would wrongly replace it with B's subject.
  const std::vector<Case> cases = {
      {"new body and subject", [](compose::Draft& d) { d.subject = "Typed subject"; }, "Typed subject"},
      {"new body, A kept", [](compose::Draft&) {}, "B {{ a }}"},
      {"new body, A taken off",
       [](compose::Draft& d) {
         d.template_id.reset();
         d.template_name.reset();
       },
       "A subject"},
  };
  for (const auto& c : cases) {
    const compose::Draft d = draft_with_a("A subject");
    auto done = put_b_while_held(d.id, [&] {
      // The save starts from the draft as first stored and changes the body in every case. Finding
      // that body in the result shows that the template was put on the newer copy and not on one
      // read before the fetch.
      compose::Draft typed = d;
      typed.body = "Typed more";
      c.typed(typed);
      auto autosaved = call("saveDraft", {{"draft", json(typed)}});
      EXPECT_TRUE(autosaved) << autosaved.error().message;
    });
    ASSERT_TRUE(done) << c.name << ": " << done.error().message;
    EXPECT_EQ((*done)["body"], "Typed more") << c.name;
    EXPECT_EQ((*done)["subject"], c.subject_after) << c.name;
    EXPECT_EQ((*done)["templateId"], "tb") << c.name;
    EXPECT_EQ((*done)["templateName"], "B") << c.name;
    EXPECT_EQ((*done)["variables"], json({{"a", "1"}})) << c.name;
    EXPECT_EQ(*done, stored(d.id)) << c.name;
  }

  // A draft deleted during the fetch stays deleted.
  const compose::Draft d = draft_with_a("A subject");
  // The fatal assertion leaves only the lambda, so the helper still releases the held request and
  // the call can finish.
  auto gone = put_b_while_held(d.id, [&] { ASSERT_TRUE(compose::deleteDraft(engine(), d.id)); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "draft_not_found");
  // Checked apart from the call's own error: the late answer must not have written the draft back
  // into the store.
  EXPECT_EQ(compose::draft(engine(), d.id).error().code, "draft_not_found");
}

}  // namespace
}  // namespace kw::templates
