// The page's commands: the framework commands ("plugin:…", checked against the grant set first)
// and the shell's own command table, each answered exactly once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "kw_base/json.hpp"
#include "window/bridge.hpp"

namespace kw::shell {

struct App;

// Runs one call; false when the name is neither a granted framework command nor in the table
// (the bridge then rejects with "Command <name> not found") and the responder was not called.
// An exception that escapes a command answers the call with the "internal" rejection.
bool handle_invoke(App& app, Invocation call, Responder respond);

// Argument reading: a missing key gives "invalid args `<key>` for command `<cmd>`: command
// <cmd> missing required key <key>"; a wrong type gives "invalid args `<key>` for command
// `<cmd>`: invalid type: found <found type>, expected <expected>" (never the value itself).
// The optional form gives none for a missing key or null.
std::expected<bool, std::string> read_bool_arg(const Json& args, std::string_view key, std::string_view command);
std::expected<std::optional<bool>, std::string> read_opt_bool_arg(const Json& args, std::string_view key,
                                                                  std::string_view command);
std::expected<std::string, std::string> read_text_arg(const Json& args, std::string_view key, std::string_view command);
std::expected<std::optional<std::string>, std::string> read_opt_text_arg(const Json& args, std::string_view key,
                                                                         std::string_view command);

// `make_default_mail_app`'s body: runs "xdg-settings set default-url-scheme-handler mailto
// <entry>" through the search path without waiting for it; `respond` hears how it ended, on the
// main thread, which goes on turning meanwhile.
void make_default_mail_app(std::string_view product_name, std::string_view desktop_entry, Responder respond);

// The framework commands the page calls (dialogs, opener, autostart, window, event), after the
// grant check; false for a granted command this shell does not offer.
bool run_framework_command(App& app, const Invocation& call, const config::Permitted& permitted, Responder& respond);

}  // namespace kw::shell
