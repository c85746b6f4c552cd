// The fake's enrichment agent: each operator's agent settings with their defaults, limits, fixed
// guardrails and built-in prompt templates, the prompt they make, the AI tools on the server and
// the workspace's research keys.
#include <algorithm>
#include <array>
#include <utility>

#include "fake_workspace.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// These caps are enforced by checked_settings and the helpers it calls, and limits() reports most
// of them to the client, so changing a number here moves the check and the reported limit
// together. The instructions, title, description and prompt caps count characters, not bytes.
constexpr std::int64_t MAX_INSTRUCTIONS = 2000;
constexpr std::int64_t MAX_PATHS = 12;
constexpr std::int64_t MAX_PAGES = 12;
constexpr std::int64_t MAX_TEMPLATES = 12;
constexpr std::int64_t MAX_TITLE = 60;
constexpr std::int64_t MAX_DESCRIPTION = 140;
constexpr std::int64_t MAX_PROMPT = 1500;
// Counted in bytes, unlike the text limits above; site_path allows only ASCII, so for an accepted
// path the two counts agree. It is not part of limits().
constexpr std::size_t MAX_PATH = 80;
// Compared with the trimmed key. It must stay at 4 or more, because research_keys_json cuts the
// last four bytes off a stored key for its hint.
constexpr std::size_t MIN_KEY = 8;

// The one list of profile fields, used both for the keys of the "fields" setting and for the
// fields a prompt template names. A name missing here is refused in both places.
constexpr std::array<std::string_view, 21> FIELDS = {
    "what",          "operate", "businessModel", "category",     "city",         "country", "founded",
    "teamSize",      "markets", "languages",     "contactEmail", "contactPhone", "tech",    "projects",
    "talkingPoints", "signals", "customFields",  "people",       "logo",         "social",  "categories"};
constexpr std::array<std::string_view, 9> LANGUAGES = {"website", "en", "de", "sq", "it", "fr", "es", "pt", "nl"};
// In the prompt preview "required" and "skip" each get a line of their own, while a "gather" field
// is not mentioned, just like a field with no mode at all.
constexpr std::array<std::string_view, 3> MODES = {"required", "gather", "skip"};

struct ResearchProvider {
  std::string_view id;
  std::string_view label;
};
// The order here is the order of the rows research_keys_json returns, and the ids are the only
// values accepted as the :provider part of the key routes.
constexpr std::array<ResearchProvider, 3> RESEARCH = {
    ResearchProvider{"hunter", "Hunter"}, {"google_places", "Google Places"}, {"companies_house", "Companies House"}};

// Built once and returned by reference, so a caller that wants to add rules must copy the list
// first, as prompt_preview does.
const std::vector<std::string>& fixed_guardrails() {
  static const std::vector<std::string> rules = {
      "Only write what the pages read say; never invent a fact.", "Leave a field empty rather than guess.",
      "Never list a person's private address or phone as the company's.",
      "Keep names, brands, addresses, emails, URLs and numbers exactly as written."};
  return rules;
}

// The ids are what an operator's "hidden" list is matched against, so renaming one would bring a
// hidden template back into view. The inner "fields" lists become JSON arrays because their items
// are plain strings, not key and value pairs.
json builtin_templates() {
  return json::array({{{"id", "builtin-pricing"},
                       {"title", "Pricing and plans"},
                       {"description", "What they charge and how they package it"},
                       {"prompt", "Read /pricing and /plans and sum up their prices, plans and who each plan is for."},
                       {"fields", {"businessModel", "talkingPoints"}},
                       {"builtin", true}},
                      {{"id", "builtin-team"},
                       {"title", "Who runs it"},
                       {"description", "The founders and the people to write to"},
                       {"prompt", "Read /team and /about and list the founders and managers with their roles."},
                       {"fields", {"people", "teamSize", "founded"}},
                       {"builtin", true}},
                      {{"id", "builtin-hiring"},
                       {"title", "Hiring"},
                       {"description", "Open roles and what they say about growth"},
                       {"prompt", "Read /careers and /jobs and tell what they are hiring for."},
                       {"fields", {"signals", "talkingPoints"}},
                       {"builtin", true}},
                      {{"id", "talking-points"},
                       {"title", "Talking points"},
                       {"description", "Recent facts to open an email with"},
                       {"prompt", "Read /news and /blog and suggest three recent talking points for outreach."},
                       {"fields", {"projects", "talkingPoints"}},
                       {"builtin", true}},
                      {{"id", "basics"},
                       {"title", "The basics"},
                       {"description", "What they do, where and since when"},
                       {"prompt", "Read /about and /contact: what they do, their city, country and founding year."},
                       {"fields", {"what", "city", "country", "founded"}},
                       {"builtin", true}}});
}

// In these braces a list made up of pairs that start with a text becomes an object, as for
// "fields", while a list of plain texts becomes an array, as for "pages". The empty lists need
// json::array(), since bare braces would give null and checked_settings demands arrays there.
json default_settings() {
  return {{"instructions", ""},
          {"language", "website"},
          {"fields", {{"what", "required"}, {"category", "required"}}},
          {"pages", {"/products", "/contact"}},
          {"maxPages", 6},
          {"followLinksOnly", true},
          {"guardrails", {{"ownLanguage", false}, {"citePages", true}}},
          {"provider", nullptr},
          {"model", nullptr},
          {"useAi", true},
          {"promptTemplates", {{"custom", json::array()}, {"hidden", json::array()}}}};
}

// The numbers a client needs to check its input before saving, nested so that the limits of a
// single template sit beside the limit on how many there may be.
json limits() {
  return {
      {"instructions", MAX_INSTRUCTIONS},
      {"paths", MAX_PATHS},
      {"maxPages", MAX_PAGES},
      {"templates",
       {{"custom", MAX_TEMPLATES}, {"title", MAX_TITLE}, {"description", MAX_DESCRIPTION}, {"prompt", MAX_PROMPT}}}};
}

// The message travels inside a one-item list, next to a statusCode that repeats the HTTP status.
FakeAnswer bad(const std::string& message) {
  return fake::json({{"message", json::array({message})}, {"statusCode", 400}}, 400);
}
FakeAnswer agent_forbidden() { return fake::error(403, "forbidden", "Your role cannot change the enrichment agent."); }

// The match is exact and case sensitive. Reading the settings, the preview and the key list needs
// no such role; only the handlers that change something ask.
bool may_manage(const std::string& role) { return role == "Owner" || role == "Admin"; }

// A value that is not text counts as no match instead of throwing, so callers can pass the null
// that stands in for a missing member and get an ordinary refusal.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, const json& v) {
  return v.is_string() && std::ranges::find(values, v.get<std::string>()) != values.end();
}

// Characters (code points) of UTF-8 text.
std::int64_t characters(const std::string& text) {
  // Continuation bytes in UTF-8 have the top bits 10, so counting the other bytes counts code
  // points. For "é", stored as c3 a9, c3 counts and a9 does not, which gives 1.
  return std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
}

// ASCII only and independent of the locale, so the bytes of accented letters are refused in a
// path.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One or more segments, each "/" then a letter or digit and then letters, digits or ._~%-.
bool site_path(const std::string& path) {
  if (path.empty() || path.size() > MAX_PATH) return false;
  std::size_t i = 0;
  while (i < path.size()) {
    // Looking one character past the slash refuses "/", "//a", "/../a" and a trailing slash: in
    // "/about/" the second slash is at index 6 of 7, so nothing follows it. "/a/b" passes with i
    // going 0, 2, 4.
    if (path[i] != '/' || i + 1 >= path.size() || !alnum(path[i + 1])) return false;
    // Steps over the slash and the first character, both already checked; the inner loop then
    // stops at the next slash, which the outer loop tests as the start of a new segment.
    i += 2;
    while (i < path.size() && path[i] != '/') {
      const char c = path[i];
      if (!alnum(c) && c != '.' && c != '_' && c != '~' && c != '%' && c != '-') return false;
      ++i;
    }
  }
  return true;
}

// A text member of at most `max` characters; an error message when it is not.
std::optional<std::string> text_member_error(const json& object, const char* key, std::int64_t max, bool required) {
  const auto it = object.find(key);
  // A missing member and one of the wrong type get the same message, so even an optional text must
  // be sent, if only as an empty one.
  if (it == object.end() || !it->is_string()) return std::string(key) + ": must be text";
  if (characters(it->get<std::string>()) > max)
    return std::string(key) + ": at most " + std::to_string(max) + " characters";
  // Text made only of spaces, tabs or line breaks counts as empty. This is only a test; accepted
  // text is stored with its outer spaces intact.
  if (required && it->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::string(key) + ": must not be empty";
  }
  return std::nullopt;
}

// Returns the first fault, or nothing when the template is good. checked_settings copies the five
// members by name afterwards, so a member it copies has to be checked here first.
std::optional<std::string> check_template(const json& t) {
  if (!t.is_object()) return "promptTemplates.custom: each must be an object";
  // The order matters: reading an absent key with [] on a const json is undefined, so contains()
  // has to come first.
  if (!t.contains("id") || !t["id"].is_string() || t["id"].get<std::string>().empty())
    return "promptTemplates.custom: id missing";
  if (auto e = text_member_error(t, "title", MAX_TITLE, true)) return "template " + *e;
  if (auto e = text_member_error(t, "description", MAX_DESCRIPTION, false)) return "template " + *e;
  if (auto e = text_member_error(t, "prompt", MAX_PROMPT, true)) return "template " + *e;
  const auto fields = t.find("fields");
  if (fields == t.end() || !fields->is_array() || fields->empty()) return "template fields: pick at least one";
  for (const auto& f : *fields) {
    if (!one_of(FIELDS, f)) return "template fields: unknown field";
  }
  return std::nullopt;
}

// The edited settings as the fake keeps them, or the message of the first member at fault.
std::pair<json, std::optional<std::string>> checked_settings(const json& body) {
  // Must stay first, because value() throws on anything that is not an object.
  if (!body.is_object()) return {nullptr, "settings: must be an object"};
  // A save replaces the settings as a whole and does not merge with the stored ones. Known members
  // are copied over one by one, so unknown members in the body are dropped.
  json out = default_settings();
  if (auto e = text_member_error(body, "instructions", MAX_INSTRUCTIONS, false)) return {nullptr, e};
  out["instructions"] = body["instructions"];
  if (!one_of(LANGUAGES, body.value("language", json()))) return {nullptr, "language: unknown language"};
  out["language"] = body["language"];
  // A missing "fields" means no modes at all, not the default ones, and a missing "pages" below
  // likewise means an empty list. An explicit null is refused in both.
  const json fields = body.value("fields", json::object());
  if (!fields.is_object()) return {nullptr, "fields: must be an object"};
  for (const auto& [key, mode] : fields.items()) {
    // The key is wrapped in json so one_of can test it like any value. {"city": "gather"} passes,
    // while {"city": "maybe"} answers "fields: city is not a field mode".
    if (!one_of(FIELDS, json(key)) || !one_of(MODES, mode)) return {nullptr, "fields: " + key + " is not a field mode"};
  }
  out["fields"] = fields;
  const json pages = body.value("pages", json::array());
  if (!pages.is_array() || static_cast<std::int64_t>(pages.size()) > MAX_PATHS) {
    return {nullptr, "pages: at most " + std::to_string(MAX_PATHS) + " paths"};
  }
  for (const auto& p : pages) {
    if (!p.is_string() || !site_path(p.get<std::string>())) return {nullptr, "pages: not a path on the site"};
  }
  out["pages"] = pages;
  const json max_pages = body.value("maxPages", json());
  // The type test comes before the range test so that get() is only called on an integer. It also
  // refuses 6.0 and "6".
  if (!max_pages.is_number_integer() || max_pages.get<std::int64_t>() < 1 ||
      max_pages.get<std::int64_t>() > MAX_PAGES) {
    return {nullptr, "maxPages: from 1 to " + std::to_string(MAX_PAGES)};
  }
  out["maxPages"] = max_pages;
  for (const char* key : {"followLinksOnly", "useAi"}) {
    if (!body.value(key, json()).is_boolean()) return {nullptr, std::string(key) + ": must be true or false"};
    out[key] = body[key];
  }
  const json guardrails = body.value("guardrails", json());
  if (!guardrails.is_object() || !guardrails.value("ownLanguage", json()).is_boolean() ||
      !guardrails.value("citePages", json()).is_boolean()) {
    return {nullptr, "guardrails: ownLanguage and citePages must be true or false"};
  }
  // Rebuilt from the two known switches, so anything else sent under "guardrails" is not stored.
  out["guardrails"] = {{"ownLanguage", guardrails["ownLanguage"]}, {"citePages", guardrails["citePages"]}};
  for (const char* key : {"provider", "model"}) {
    // A missing member is read as null and stored that way. Any text is accepted; it is not
    // compared with the providers set on the server.
    const json v = body.value(key, json());
    if (!v.is_null() && !v.is_string()) return {nullptr, std::string(key) + ": must be text or null"};
    out[key] = v;
  }
  const json templates = body.value("promptTemplates", json());
  // is_object() has to be tested first, since value() throws on other types. Both lists must be
  // present, even when empty.
  if (!templates.is_object() || !templates.value("custom", json()).is_array() ||
      !templates.value("hidden", json()).is_array()) {
    return {nullptr, "promptTemplates: custom and hidden must be lists"};
  }
  if (static_cast<std::int64_t>(templates["custom"].size()) > MAX_TEMPLATES) {
    return {nullptr, "promptTemplates: at most " + std::to_string(MAX_TEMPLATES) + " templates of your own"};
  }
  json custom = json::array();
  for (const auto& t : templates["custom"]) {
    if (auto e = check_template(t)) return {nullptr, e};
    // Copied member by member so extras are left out, and "builtin" is set to false here whatever
    // the client sent.
    custom.push_back({{"id", t["id"]},
                      {"title", t["title"]},
                      {"description", t["description"]},
                      {"prompt", t["prompt"]},
                      {"fields", t["fields"]},
                      {"builtin", false}});
  }
  // The ids are not looked up among the built-in templates; one that matches none simply hides
  // nothing.
  for (const auto& h : templates["hidden"]) {
    if (!h.is_string()) return {nullptr, "promptTemplates.hidden: must be ids"};
  }
  out["promptTemplates"] = {{"custom", std::move(custom)}, {"hidden", templates["hidden"]}};
  return {out, std::nullopt};
}

// Null settings mean the operator has saved nothing, so the shared defaults apply. The result is a
// reference into the agent or to the static defaults, so do not keep it across a change of
// agent.settings.
const json& settings_of(const FakeAgent& agent) {
  static const json defaults = default_settings();
  return agent.settings.is_null() ? defaults : agent.settings;
}

// The separator goes in front of an item once the text has something in it, so "a" and "b" with ",
// " give "a, b" and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(between)) + item;
  return out;
}

// Turns the two switches into sentences, own language first. With the defaults only the citation
// rule comes out.
std::vector<std::string> setting_guardrails(const json& settings) {
  std::vector<std::string> rules;
  if (settings["guardrails"].value("ownLanguage", false))
    rules.emplace_back("Answer in the company's own language as well.");
  if (settings["guardrails"].value("citePages", false)) rules.emplace_back("Cite the page each fact came from.");
  return rules;
}

}  // namespace

// Registers the handlers below under the prefix p. The :provider segment is what the two key
// handlers read from request.params, so the names must match.
void FakeWorkspace::route_agent(FakeService& fake, const std::string& p) {
  route(fake, "GET", p + "/companies/agent-settings", &FakeWorkspace::agent_settings);
  route(fake, "PUT", p + "/companies/agent-settings", &FakeWorkspace::put_agent_settings);
  route(fake, "DELETE", p + "/companies/agent-settings", &FakeWorkspace::reset_agent_settings);
  route(fake, "GET", p + "/companies/agent-settings/prompt-preview", &FakeWorkspace::prompt_preview);
  route(fake, "GET", p + "/templates/ai/providers", &FakeWorkspace::server_providers);
  route(fake, "GET", p + "/company-research/keys", &FakeWorkspace::research_keys);
  route(fake, "PUT", p + "/company-research/keys/:provider", &FakeWorkspace::put_research_key);
  route(fake, "DELETE", p + "/company-research/keys/:provider", &FakeWorkspace::delete_research_key);
}

// Replaces the whole list under the lock; server_providers then reports the new one.
void FakeWorkspace::set_server_providers(std::vector<FakeServerProvider> providers) {
  std::lock_guard lock(mu_);
  server_providers_ = std::move(providers);
}

// Setting false keeps an entry in the map, which is why research_keys_json looks at the value as
// well as at whether the entry exists.
void FakeWorkspace::set_server_research_key(const std::string& provider, bool has_key) {
  std::lock_guard lock(mu_);
  server_research_keys_[provider] = has_key;
}

// The one answer shared by reading, saving and resetting, so a client sees the complete new state
// after a change without asking again.
json FakeWorkspace::agent_json(const Directory& dir) const {
  const FakeAgent& agent = dir.agent;
  const json& settings = settings_of(agent);
  const json builtin = builtin_templates();
  // A copy, as the built-in templates are appended to it. The operator's own come first, then the
  // built-in ones not hidden: two custom templates and "basics" hidden give 2 + 4 = 6. The full
  // built-in list is still sent separately.
  json effective = settings["promptTemplates"]["custom"];
  const json& hidden = settings["promptTemplates"]["hidden"];
  for (const auto& t : builtin) {
    if (std::ranges::find(hidden, t["id"]) == hidden.end()) effective.push_back(t);
  }
  // Depends on whether something was saved, not on whether it differs from the defaults; saving
  // the default values still counts as customised.
  const bool customised = !agent.settings.is_null();
  json by = nullptr;
  if (customised)
    by = {{"name", agent.updated_by_name.empty() ? json(nullptr) : json(agent.updated_by_name)},
          {"email", agent.updated_by_email}};
  return {{"settings", settings},
          {"defaults", default_settings()},
          {"customised", customised},
          {"updatedAt", customised ? json(time::utc_ms_text(agent.updated_at)) : json(nullptr)},
          {"updatedBy", std::move(by)},
          {"limits", limits()},
          {"fixedGuardrails", fixed_guardrails()},
          {"builtinTemplates", builtin},
          {"promptTemplates", std::move(effective)},
          {"guardrails", {{"always", fixed_guardrails()}, {"settings", setting_guardrails(settings)}}}};
}

FakeAnswer FakeWorkspace::agent_settings(const FakeOperator&, Directory& dir, const FakeRequest&) {
  return fake::json(agent_json(dir));
}

FakeAnswer FakeWorkspace::put_agent_settings(const FakeOperator& op, Directory& dir, const FakeRequest& request) {
  // Checked before the body is read, so a role without the right gets 403 even when its settings
  // are also invalid.
  if (!may_manage(dir.info.role)) return agent_forbidden();
  auto [settings, error] = checked_settings(request.json());
  // Returns before anything is written, so a refused save leaves the earlier settings and their
  // stamp as they were.
  if (error) return bad(*error);
  dir.agent.settings = std::move(settings);
  dir.agent.updated_at = time::now_ms();
  dir.agent.updated_by_name = dir.info.user_name;
  dir.agent.updated_by_email = op.email;
  return fake::json(agent_json(dir));
}

FakeAnswer FakeWorkspace::reset_agent_settings(const FakeOperator&, Directory& dir, const FakeRequest&) {
  if (!may_manage(dir.info.role)) return agent_forbidden();
  // Null brings settings_of back to the defaults. The stamp is cleared along with it, and
  // resetting twice gives the same result.
  dir.agent.settings = nullptr;
  dir.agent.updated_at = 0;
  dir.agent.updated_by_name.clear();
  dir.agent.updated_by_email.clear();
  return fake::json(agent_json(dir));
}

// Builds the texts from the saved settings, or the defaults when nothing was saved, and changes
// nothing.
FakeAnswer FakeWorkspace::prompt_preview(const FakeOperator&, Directory& dir, const FakeRequest&) {
  const json& s = settings_of(dir.agent);
  std::vector<std::string> required;
  std::vector<std::string> skipped;
  // A nlohmann::json object is kept sorted by key, so the names come out alphabetically: the
  // defaults read "category, what", whatever order they were sent in.
  for (const auto& [field, mode] : s["fields"].items()) {
    if (mode == "required") required.push_back(field);
    if (mode == "skip") skipped.push_back(field);
  }
  // Copied on purpose, because the list behind fixed_guardrails is shared and must not grow with
  // one operator's rules. The defaults end up with 4 + 1 = 5 rules.
  std::vector<std::string> rules = fixed_guardrails();
  for (auto& rule : setting_guardrails(s)) rules.push_back(std::move(rule));
  // joined() puts "\n- " only between rules, so the first dash is written here by hand. An empty
  // field list is spelled "none" to keep the sentence whole.
  std::string system = "You read a company's website and fill its profile in the workspace.\n\nRules:\n- " +
                       joined(rules, "\n- ") + "\n\nWrite in: " + s["language"].get<std::string>() +
                       ".\nRequired fields: " + (required.empty() ? "none" : joined(required, ", ")) +
                       ".\nNever fill: " + (skipped.empty() ? "none" : joined(skipped, ", ")) + ".";
  if (!s["instructions"].get<std::string>().empty())
    system += "\n\nExtra guidance:\n" + s["instructions"].get<std::string>();
  // The home page and /about lead the list whatever the settings say. The defaults give "Read /,
  // /about, /products, /contact (at most 6 pages, only those the homepage links to)."
  std::vector<std::string> pages{"/", "/about"};
  for (const auto& p : s["pages"]) pages.push_back(p.get<std::string>());
  const std::string message = "Enrich this company from its website. Read " + joined(pages, ", ") + " (at most " +
                              std::to_string(s["maxPages"].get<std::int64_t>()) + " pages" +
                              (s["followLinksOnly"].get<bool>() ? ", only those the homepage links to" : "") + ").";
  return fake::json({{"system", std::move(system)}, {"enrichMessage", message}});
}

// Depends neither on the operator nor on the role. An empty default model is sent as null rather
// than as an empty text.
FakeAnswer FakeWorkspace::server_providers(const FakeOperator&, Directory&, const FakeRequest&) {
  json out = json::array();
  for (const auto& p : server_providers_) {
    json models = json::array();
    for (const auto& m : p.models) models.push_back({{"id", m.id}, {"label", m.label}, {"note", m.note}});
    out.push_back({{"id", p.id},
                   {"label", p.label},
                   {"installed", p.installed},
                   {"defaultModel", p.default_model.empty() ? json(nullptr) : json(p.default_model)},
                   {"models", std::move(models)}});
  }
  return fake::json(out);
}

// Gives a row for each known provider, with or without a key, so a client can show those still to
// be connected.
json FakeWorkspace::research_keys_json(const Directory& dir) const {
  json out = json::array();
  for (const auto& [id, label] : RESEARCH) {
    const auto stored = dir.agent.keys.find(std::string(id));
    const bool connected = stored != dir.agent.keys.end();
    const auto server = server_research_keys_.find(std::string(id));
    // The conditional yields a temporary string, and binding it to this const reference keeps it
    // alive to the end of the loop body.
    const std::string& key = connected ? stored->second.key : std::string();
    // Only the last four bytes of a key go out: "abcd1234" shows as "1234". The subtraction cannot
    // wrap, as put_research_key stores nothing shorter than MIN_KEY. The server's key is reported
    // as a fallback only while the operator has none of their own.
    out.push_back({{"provider", id},
                   {"label", label},
                   {"connected", connected},
                   {"hint", connected ? json(key.substr(key.size() - 4)) : json(nullptr)},
                   {"serverFallback", !connected && server != server_research_keys_.end() && server->second},
                   {"updatedAt", connected ? json(time::utc_ms_text(stored->second.updated_at)) : json(nullptr)}});
  }
  return out;
}

FakeAnswer FakeWorkspace::research_keys(const FakeOperator&, Directory& dir, const FakeRequest&) {
  return fake::json(research_keys_json(dir));
}

namespace {
bool research_provider(const std::string& id) {
  return std::ranges::any_of(RESEARCH, [&](const ResearchProvider& p) { return p.id == id; });
}
}  // namespace

FakeAnswer FakeWorkspace::put_research_key(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const std::string& provider = request.params.at("provider");
  // The provider is tested before the role, so an unknown one answers 404 to everybody.
  if (!research_provider(provider)) return fake::error(404, "not_found", "Not Found");
  if (!may_manage(dir.info.role)) return agent_forbidden();
  const json body = request.json();
  // A body that is not an object becomes null here, because value() would throw on it, and so ends
  // in the same "must be text" answer as a missing key.
  const json key = body.is_object() ? body.value("key", json()) : json();
  if (!key.is_string()) return bad("key: must be text");
  std::string value = key.get<std::string>();
  // Trims the spaces and line breaks a pasted key may carry. For "  abcd1234\n" first is 2 and
  // last is 9, so 9 - 2 + 1 = 8 bytes remain and the key is accepted. A blank text has no first
  // position and becomes empty, which the length test refuses.
  const auto first = value.find_first_not_of(" \t\r\n");
  const auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  if (value.size() < MIN_KEY) return bad("key: must be at least 8 characters");
  // Overwrites a key already stored for this provider, together with its time.
  dir.agent.keys[provider] = {.key = std::move(value), .updated_at = time::now_ms()};
  return fake::json(research_keys_json(dir));
}

FakeAnswer FakeWorkspace::delete_research_key(const FakeOperator&, Directory& dir, const FakeRequest& request) {
  const std::string& provider = request.params.at("provider");
  if (!research_provider(provider)) return fake::error(404, "not_found", "Not Found");
  if (!may_manage(dir.info.role)) return agent_forbidden();
  // Erasing a provider with no stored key does nothing, so a repeated delete still answers with
  // the current list. A server key may then show as the fallback again.
  dir.agent.keys.erase(provider);
  return fake::json(research_keys_json(dir));
}

}  // namespace kw::test
