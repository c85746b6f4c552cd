// The application's context, fixed when the program is built: who it is, what its page may load
// (the content security policy), how its components are set up, and which framework commands
// the page may call. The data lives in config/*.json and is embedded by the asset generator; it
// is read once at assembly and only read afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets.hpp"
#include "kw_base/error.hpp"

namespace kw::config {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string desktop_entry;  // "<identifier>.desktop": the one entry name everywhere
  PackageInfo package;
  std::string dev_url;
  std::string api_base;                   // the built-in service base, ending in "/v1"
  std::vector<assets::CspDirective> csp;  // sorted by directive name
  std::vector<std::string> deep_link_schemes;
  nlohmann::json plugins;
  std::vector<std::string> icons;
};

// One grant of one framework command.
struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // always empty here
  bool local = true;                  // the page served from the asset table
  std::optional<unsigned> scope;
};

struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantSet {
  std::map<std::string, std::vector<CommandGrant>> grants;  // by command key "plugin:c|cmd"
  std::map<unsigned, CommandScope> scopes;
  std::map<std::string, CommandScope> component_scopes;
  std::size_t grant_count() const;
};

// The texts' keys in the asset table.
inline constexpr std::string_view APPLICATION_KEY = "application.json";
inline constexpr std::string_view CAPABILITIES_KEY = "capabilities.json";

Result<ApplicationConfig> read_application(std::string_view json_text);
Result<GrantSet> read_capabilities(std::string_view json_text);

// The context of this build: configuration, grants and the front end's assets.
struct Context {
  ApplicationConfig app;
  GrantSet grants;
  assets::AssetTable assets;
};
Result<Context> build_context();

// The scopes a permitted call receives: those of its kept grants and its component's.
struct Permitted {
  std::vector<const CommandScope*> scopes;
};
// Checks a framework command ("plugin:…") from a window label and a page origin (local or not)
// against the grant set; refuses with "Command <key> not allowed by ACL".
std::expected<Permitted, std::string> check_command(const GrantSet& grants, std::string_view key,
                                                    std::string_view window_label, bool local_origin);

// The opener's URL check: some allow entry's "url" pattern matches the whole URL and no deny
// entry does; refuses with "Not allowed to open url <url>".
std::expected<void, std::string> check_url(const Permitted& permitted, std::string_view url);

// Glob matching of the grant patterns: "*" (and "**") match any run of characters, "?" one.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kw::config
