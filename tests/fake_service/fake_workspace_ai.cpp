// The fake's server-side AI: the company and e-mail assistants' streams, the context handed to the
// bridge with its one-use token, storing a bridge enrichment, opening lines, and the switch that
// takes the server's AI away (stdin "server-ai off").
#include <algorithm>
#include <utility>

#include "fake_ai_bridge.hpp"
#include "fake_common.hpp"
#include "fake_workspace.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// Shared by the assist routes, which answer it once they find server_ai_ off.
FakeAnswer no_ai() { return fake::error(503, "ai_unavailable", "No AI is installed on the server."); }

// The stream is sent as one finished body. No separator is added between the lines, so each one
// has to bring its own line end.
FakeAnswer stream_of(const std::vector<std::string>& lines) {
  std::string body;
  for (const auto& line : lines) body += line;
  return fake::status(200, std::move(body), "application/x-ndjson");
}

// An empty optional becomes null rather than a missing key, so a reader of the context finds the
// same five members for each company.
json company_facts(const FakeWsCompany& c) {
  return {{"id", c.id},
          {"name", c.name},
          {"domain", c.domain},
          {"city", c.city ? json(*c.city) : json(nullptr)},
          {"what", c.what ? json(*c.what) : json(nullptr)}};
}

// Writes one patch member into the company: the listed texts into their members, the rest into
// the profile object the answers merge in.
void apply_member(FakeWsCompany& c, const std::string& key, const json& value) {
  // Pairs the key used in the JSON with the address of the member it fills, so a new text member
  // needs one more row here. Without its row the value would land in the profile instead.
  const std::pair<const char*, std::optional<std::string>*> texts[] = {{"category", &c.category},
                                                                       {"city", &c.city},
                                                                       {"country", &c.country},
                                                                       {"what", &c.what},
                                                                       {"teamSize", &c.team_size},
                                                                       {"founded", &c.founded},
                                                                       {"contactEmail", &c.contact_email},
                                                                       {"contactPhone", &c.contact_phone}};
  for (const auto& [name, member] : texts) {
    if (key != name) continue;
    if (value.is_string()) {
      *member = value.get<std::string>();
    } else {
      // Anything but a string, null included, clears the member: {"city": null} leaves the company
      // without a city.
      member->reset();
    }
    return;
  }
  // Keys outside the table are stored as they came, with no check of their type. company_out later
  // starts from this object and writes the fixed members over it.
  c.profile[key] = value;
}

}  // namespace

void FakeWorkspace::set_server_ai(bool on) {
  // The switch is guarded by mu_, here and in the getter; the route handlers below read server_ai_
  // directly.
  std::lock_guard lock(mu_);
  server_ai_ = on;
}

bool FakeWorkspace::server_ai() const {
  std::lock_guard lock(mu_);
  return server_ai_;
}

// p is the prefix put before each path. The handlers read the company from params.at("id"), so the
// :id in these paths has to keep that name.
void FakeWorkspace::route_ai(FakeService& fake, const std::string& p) {
  route(fake, "GET", p + "/templates/ai/providers", &FakeWorkspace::ai_providers);
  route(fake, "POST", p + "/companies/:id/ai/context", &FakeWorkspace::company_ai_context);
  route(fake, "POST", p + "/companies/:id/ai/assist", &FakeWorkspace::company_ai_assist);
  route(fake, "POST", p + "/companies/:id/enrich/apply", &FakeWorkspace::enrich_apply);
  route(fake, "POST", p + "/companies/:id/opening-line", &FakeWorkspace::opening_line);
  route(fake, "POST", p + "/personalized-emails/ai/context", &FakeWorkspace::email_ai_context);
  route(fake, "POST", p + "/personalized-emails/ai/assist", &FakeWorkspace::email_ai_assist);
}

// The agent's providers answer, with every tool shown as not installed while the server's AI is off.
FakeAnswer FakeWorkspace::ai_providers(const FakeOperator& op, Directory& dir, const FakeRequest& request) {
  FakeAnswer answer = server_providers(op, dir, request);
  // With the AI on, or when the list itself was refused, the answer passes through untouched.
  if (server_ai_ || answer.status != 200) return answer;
  // Parsed without exceptions. A body that is not JSON comes back as discarded, and the first
  // answer is then returned as it was.
  json list = json::parse(answer.body, nullptr, false);
  if (list.is_discarded()) return answer;
  // Takes a bare array as well as an object with a providers member. items is a reference, so the
  // change made through it ends up in the list that is returned.
  json& items = list.is_array() ? list : list["providers"];
  if (items.is_array()) {
    for (auto& provider : items) provider["installed"] = false;
  }
  return fake::json(list);
}

// Starts a bridge run: it hands out the company's facts with a token, which enrich_apply later
// takes back. server_ai_ is not asked here, so a context can be fetched while the server's own AI
// is off.
FakeAnswer FakeWorkspace::company_ai_context(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* company = ws_find_company(dir.companies, request.params.at("id"));
  if (company == nullptr) return fake::not_found();
  const json body = request.json();
  const std::string mode = json_text(body, "mode", "chat");
  const std::string token = "ctx-" + rt::random_hex(12).value_or("000000000000000000000000");
  // Binds the token to this company. A further call adds another token and leaves the earlier ones
  // in place until they are used.
  ai_tokens_[token] = company->id;
  json context = {{"company", company_facts(*company)},
                  {"mode", mode},
                  {"draft", body.is_object() ? body.value("draft", json(nullptr)) : json(nullptr)},
                  {"language", json_text(body, "language", "website")}};
  // The status line comes before the result line, so a reader of the stream sees progress first
  // and the token at the end.
  return stream_of({ndjson_line({{"type", "status"}, {"text", "Reading the profile of " + company->name}}),
                    ndjson_line({{"type", "result"},
                                 {"context", std::move(context)},
                                 {"message", json_text(body, "message")},
                                 {"token", token}})});
}

FakeAnswer FakeWorkspace::company_ai_assist(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* company = ws_find_company(dir.companies, request.params.at("id"));
  // An unknown company gives 404 even while the AI is off; the 503 comes second.
  if (company == nullptr) return fake::not_found();
  if (!server_ai_) return no_ai();
  const json body = request.json();
  return stream_of(fake_company_assist_lines({{"company", company_facts(*company)}}, json_text(body, "message"),
                                             json_text(body, "provider", "claude"), json_text(body, "model", "sonnet"),
                                             false));
}

// Stores what the bridge's AI found, as a run of the server's agent would end: needing review.
FakeAnswer FakeWorkspace::enrich_apply(const FakeOperator& op, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* company = ws_find_company(dir.companies, request.params.at("id"));
  if (company == nullptr) return fake::not_found();
  const json body = request.json();
  const auto token = ai_tokens_.find(json_text(body, "token"));
  // An unknown token and one issued for another company get the same 403.
  if (token == ai_tokens_.end() || token->second != company->id) {
    return fake::error(403, "invalid_token", "This enrichment was not started here, or it was saved already.");
  }
  // Removing the token before anything is stored is what makes it good for one use: sending the
  // same body again finds no token and gets the 403 above.
  ai_tokens_.erase(token);
  const json patch = body.value("patch", json::object());
  std::size_t filled = 0;
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      apply_member(*company, key, value);
      // Counts the members of the patch, including those that clear a text.
      ++filled;
    }
  }
  std::string logo_outcome = "none";
  if (const auto logo = body.find("logo"); logo != body.end() && logo->is_string()) {
    // Has to come before logo_url is overwritten, since the outcome depends on whether there was a
    // logo already.
    logo_outcome = company->logo_url ? "replaced" : "found";
    company->logo_url = logo->get<std::string>();
    // Stored beside the address because company_out joins the two into one logo object.
    company->profile["logoMeta"] = {
        {"source", "enrich"}, {"sourceUrl", *company->logo_url}, {"updatedAt", time::utc_ms_text(time::now_ms())}};
  }
  // Indexing creates the member as null when it is missing, and the next line turns that into a
  // list. Without it size() and push_back would work on null.
  json& found = company->profile["peopleFound"];
  if (!found.is_array()) found = json::array();
  std::size_t people_found = 0;
  for (const auto& person : body.value("people", json::array())) {
    // Numbered on from the length of the list: with two people stored, the next one gets an id
    // ending in "-ai-3". Adding or dismissing a person changes the status and keeps the entry, so
    // the length does not shrink.
    found.push_back({{"id", "pf-" + company->id + "-ai-" + std::to_string(found.size() + 1)},
                     {"name", json_text(person, "name")},
                     {"email", json_text(person, "email")},
                     {"status", "new"},
                     {"source", "enrich"}});
    ++people_found;
  }
  if (const auto categories = body.find("categories"); categories != body.end() && categories->is_object()) {
    // The score stands first in the pair so that sorting goes by score, highest first, and equal
    // scores by id in falling order. For software 80, media 80, health 20 and finance 10 the top
    // three are software, media and health.
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto& [id, score] : categories->items()) {
      if (score.is_number()) ranked.emplace_back(score.get<double>(), id);
    }
    std::ranges::sort(ranked, std::greater<>());
    json top = json::array();
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) top.push_back(ranked[i].second);
    company->profile["categories"] = {{"top", top}, {"scores", *categories}, {"source", "ai"}};
  }
  const json social = body.value("social", json::array());
  const json sources = body.value("sources", json::array());
  const std::size_t social_count = social.is_array() ? social.size() : 0;
  company->status = "needs_review";
  // This also ends a step-by-step run that was still going: advance_run works on "running" alone,
  // so get_company below adds no step and does not overwrite the result.
  company->profile["enrichState"] = "done";
  company->profile["enrichError"] = nullptr;
  company->profile["enrichResult"] = {{"mode", "bridge"},
                                      {"note", nullptr},
                                      {"filled", filled},
                                      {"pages", sources.is_array() ? sources.size() : 0},
                                      {"kept", 0},
                                      {"missing", json::array()},
                                      {"logo", {{"outcome", logo_outcome}}},
                                      {"people", {{"found", people_found}}},
                                      {"social", {{"found", social_count}, {"added", social_count}, {"moved", 0}}}};
  company->profile["enrichProvider"] = json_text(body, "provider", "claude");
  // body is const, and indexing a const object with a missing key is undefined in nlohmann json,
  // hence the contains check.
  company->profile["enrichModel"] = body.contains("model") ? body["model"] : json(nullptr);
  company->profile["enrichedAt"] = time::utc_ms_text(time::now_ms());
  return get_company(op, dir, request);
}

FakeAnswer FakeWorkspace::opening_line(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  FakeWsCompany* company = ws_find_company(dir.companies, request.params.at("id"));
  if (company == nullptr) return fake::not_found();
  // Unlike no_ai, this 503 carries the company's name and domain in its detail.
  if (!server_ai_) {
    return fake::json({{"error",
                        {{"code", "ai_unavailable"},
                         {"message", "No AI is installed on the server."},
                         {"detail", {{"facts", {{"company", company->name}, {"domain", company->domain}}}}}}}},
                      503);
  }
  return fake::json({{"line", "Loved what " + company->name + " shipped this spring."}});
}

FakeAnswer FakeWorkspace::email_ai_context(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const json body = request.json();
  // Pointers into dir.contacts. They stay good because the list is not changed while this handler
  // runs.
  std::vector<const FakeWsContact*> picked;
  // A missing key or one that is not a list gives no ids, and entries that are not strings are
  // left out.
  const auto ids = [&](const char* key) {
    std::vector<std::string> out;
    if (body.is_object() && body.contains(key) && body[key].is_array()) {
      for (const auto& id : body[key]) {
        if (id.is_string()) out.push_back(id.get<std::string>());
      }
    }
    return out;
  };
  const auto contact_ids = ids("contactIds");
  const auto company_ids = ids("companyIds");
  const std::string audience = json_text(body, "audienceId");
  for (const auto& c : dir.contacts) {
    // Three ways to be picked, joined with "or" in one pass over the contacts, so someone named by
    // id and also through an audience is counted once.
    const bool by_id = std::ranges::find(contact_ids, c.id) != contact_ids.end();
    const bool by_company = c.company_id && std::ranges::find(company_ids, *c.company_id) != company_ids.end();
    const bool by_audience = !audience.empty() && std::ranges::find(c.audience_ids, audience) != c.audience_ids.end();
    if (by_id || by_company || by_audience) picked.push_back(&c);
  }
  const auto with_company =
      std::ranges::count_if(picked, [](const FakeWsContact* c) { return c->company_id.has_value(); });
  return fake::json(
      {{"context",
        {{"recipients", {{"total", picked.size()}, {"withCompany", with_company}}}, {"fields", {"company", "city"}}}}});
}

FakeAnswer FakeWorkspace::email_ai_assist(const FakeOperator&, Directory&, const FakeRequest& request) {
  // Checked before the body is read, so the 503 does not depend on what was sent.
  if (!server_ai_) return no_ai();
  const json body = request.json();
  return stream_of(
      fake_email_assist_lines(json::object(), json_text(body, "message"), json_text(body, "model", "sonnet")));
}

}  // namespace kw::test
