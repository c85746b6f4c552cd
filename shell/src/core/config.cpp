/*
 * Reads the embedded application configuration and capabilities into typed structures, then
 * decides from them which plugin commands and URLs are permitted. build_context parses both texts
 * and stops at the first failure. At run time check_command matches a command's grants by origin
 * and window and collects the scopes that apply, and check_url tests a URL against those scopes.
 * The collected scopes are pointers into the GrantSet, which therefore has to outlive, unchanged,
 * each Permitted made from it.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include "kw_base/json.hpp"

namespace kw::config {

namespace {

using nlohmann::json;

Result<json> parse(std::string_view text, std::string_view what) {
  auto doc = kw::json::parse(text);
  if (!doc || !doc->is_object())
    return fail(ApiError::new_("config_unreadable", fmt::format("The embedded {} could not be read.", what)));
  return std::move(*doc);
}

// A missing "allow" or "deny" counts as an empty list. Entries stay raw JSON, and check_url reads
// their "url" field later.
CommandScope read_scope(const json& value) {
  CommandScope scope;
  for (const auto& entry : value.value("allow", json::array())) scope.allow.push_back(entry);
  for (const auto& entry : value.value("deny", json::array())) scope.deny.push_back(entry);
  return scope;
}

}  // namespace

// Counts grants, not commands: a command granted twice adds 2.
std::size_t GrantSet::grant_count() const {
  std::size_t n = 0;
  for (const auto& [key, list] : grants) n += list.size();
  return n;
}

// at() and get() throw on a missing or mistyped field, and the catch turns that into one
// config_unreadable error, so a half-filled configuration is not returned.
Result<ApplicationConfig> read_application(std::string_view json_text) {
  auto doc = parse(json_text, "application configuration");
  if (!doc) return fail(doc.error());
  try {
    const json& d = *doc;
    ApplicationConfig app;
    app.product_name = d.at("productName").get<std::string>();
    app.version = d.at("version").get<std::string>();
    app.identifier = d.at("identifier").get<std::string>();
    app.desktop_entry = d.at("desktopEntry").get<std::string>();
    const json& p = d.at("package");
    app.package = {p.at("name").get<std::string>(), p.at("version").get<std::string>(),
                   p.at("authors").get<std::string>(), p.at("description").get<std::string>(),
                   p.at("packageName").get<std::string>()};
    app.dev_url = d.at("build").at("devUrl").get<std::string>();
    app.api_base = d.at("service").at("apiBase").get<std::string>();
    // The JSON library keeps object members sorted by name, so the directives come out in that
    // order and not as written in the text.
    for (const auto& [name, sources] : d.at("security").at("csp").items())
      app.csp.push_back({name, sources.get<std::string>()});
    app.plugins = d.at("plugins");
    app.deep_link_schemes = app.plugins.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
    app.icons = d.at("bundle").at("icons").get<std::vector<std::string>>();
    return app;
  } catch (const json::exception& e) {
    return fail(ApiError::new_("config_unreadable",
                               fmt::format("The embedded application configuration is incomplete ({}).", e.what())));
  }
}

Result<GrantSet> read_capabilities(std::string_view json_text) {
  auto doc = parse(json_text, "capabilities");
  if (!doc) return fail(doc.error());
  try {
    const json& d = *doc;
    const std::string window = d.at("window").get<std::string>();
    const bool local = d.at("origin").get<std::string>() == "local";
    GrantSet set;
    // The one window pattern and origin of the document apply to each grant; just the scope number
    // differs.
    auto grant = [&](std::optional<unsigned> scope) { return CommandGrant{{window}, {}, local, scope}; };
    // Builds the key that check_command looks up: component "a" with command "b" becomes
    // "plugin:a|b".
    for (const auto& [component, commands] : d.at("granted").items())
      for (const auto& command : commands)
        set.grants[fmt::format("plugin:{}|{}", component, command.get<std::string>())].push_back(grant(std::nullopt));
    // These are appended, so a command also listed under "granted" then holds several grants, and
    // each is weighed on its own.
    for (const auto& extra : d.at("extraGrants")) {
      std::optional<unsigned> scope;
      if (extra.contains("scope")) scope = extra.at("scope").get<unsigned>();
      set.grants[extra.at("command").get<std::string>()].push_back(grant(scope));
    }
    // Object keys are text, so "3" is turned into the number that a grant's scope refers to. stoul
    // throws a standard exception and not a JSON one, which is why the catch below is the wider
    // std::exception.
    for (const auto& [number, scope] : d.at("scopes").items())
      set.scopes[static_cast<unsigned>(std::stoul(number))] = read_scope(scope);
    for (const auto& [component, scope] : d.at("componentScopes").items())
      set.component_scopes[component] = read_scope(scope);
    return set;
  } catch (const std::exception& e) {
    return fail(
        ApiError::new_("config_unreadable", fmt::format("The embedded capabilities are incomplete ({}).", e.what())));
  }
}

Result<Context> build_context() {
  assets::AssetTable table = assets::app_table();
  auto app = read_application(table.text(APPLICATION_KEY));
  if (!app) return fail(app.error());
  auto grants = read_capabilities(table.text(CAPABILITIES_KEY));
  if (!grants) return fail(grants.error());
  return Context{std::move(*app), std::move(*grants), table};
}

// '?' takes one character and '*' any run, including '/' and the empty run. For "a*c" on "abcc"
// the star first takes nothing, then "b", then "bc" after the first "c" leaves text over, and the
// last "c" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A '*' in the pattern is kept out of the literal comparison, or a '*' in the text would use
    // it up as a plain character.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star = p;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Retries just after the latest star, which now takes one character more. `mark` grows each
      // time, so the loop ends.
      p = star;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover stars can match nothing, but any other leftover fails: "ab*" matches "ab" and "ab?"
  // does not.
  return p == pattern.size();
}

// An unknown command and one granted just to other windows or origins get the same refusal. One
// fitting grant is enough, and the scopes of all fitting grants are gathered.
std::expected<Permitted, std::string> check_command(const GrantSet& grants, std::string_view key,
                                                    std::string_view window_label, bool local_origin) {
  const std::string refusal = fmt::format("Command {} not allowed by ACL", key);
  auto it = grants.grants.find(std::string(key));
  if (it == grants.grants.end()) return std::unexpected(refusal);
  Permitted permitted;
  bool kept = false;
  for (const auto& grant : it->second) {
    if (grant.local != local_origin) continue;
    bool window_ok = false;
    for (const auto& pattern : grant.windows) window_ok = window_ok || glob_match(pattern, window_label);
    if (!window_ok) continue;
    kept = true;
    if (grant.scope)
      if (auto s = grants.scopes.find(*grant.scope); s != grants.scopes.end()) permitted.scopes.push_back(&s->second);
  }
  if (!kept) return std::unexpected(refusal);
  // The key must start with "plugin:", whose length is the 7 skipped here; "plugin:a|b" leaves
  // "a".
  std::string_view component = key.substr(7);  // after "plugin:"
  component = component.substr(0, component.find('|'));
  // The component's scope is added even when the fitting grants name none.
  if (auto s = grants.component_scopes.find(std::string(component)); s != grants.component_scopes.end())
    permitted.scopes.push_back(&s->second);
  return permitted;
}

// A URL needs an allow match in some scope and no deny match in any, so a deny in one scope
// overrides an allow in another. With no scopes at all the URL is refused.
std::expected<void, std::string> check_url(const Permitted& permitted, std::string_view url) {
  // Entries without a text "url" are passed over and neither allow nor deny.
  auto matches = [&](const std::vector<nlohmann::json>& list) {
    for (const auto& entry : list)
      if (entry.contains("url") && entry["url"].is_string() && glob_match(entry["url"].get<std::string>(), url))
        return true;
    return false;
  };
  bool allowed = false, denied = false;
  for (const CommandScope* scope : permitted.scopes) {
    allowed = allowed || matches(scope->allow);
    denied = denied || matches(scope->deny);
  }
  if (allowed && !denied) return {};
  return std::unexpected(fmt::format("Not allowed to open url {}", url));
}

}  // namespace kw::config
