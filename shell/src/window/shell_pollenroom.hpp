// The Pollenroom view in the main window and the page's Pollenroom commands. The view is a plain
// webview (its own context, no bridge, no part scheme) laid over the main webview at the agents
// tab's pane; GTK and WebKit are touched on the main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "launch/pollenroom.hpp"
#include "window/bridge.hpp"

namespace kw::shell {

struct App;

namespace pollenroom {

// The launcher state of this application, whose view host is the main window.
std::shared_ptr<Pollenroom> make_launcher(App& app);

// Creates the view for the page link at the stored placement (hidden without one), sets the
// status open, and applies a waiting route 1.5 s later. Main thread.
void create_view(App& app, const std::string& link);
// Moves and sizes the view to the placement (each side at least 1) and shows it; hides it
// without one.
void place_window(WebKitWebView* view, const std::optional<Rect>& placement);
// A route of the grammar: run at once in the view, or kept until the view exists.
void open_route(App& app, std::string_view route);
// Focuses the main window, then sends "menu" "pollenroom". From any thread.
void show(App& app);

// The view's handlers: navigation stays on http and https; a new window goes to the desktop
// (http, https, mailto) and is never opened; the theme is set at each load of the tool's page.
bool is_web_scheme(std::string_view url);
void open_externally(std::string_view url);

}  // namespace pollenroom

// The page's commands, each answered at once.
void pollenroom_start(App& app, Invocation call, Responder respond);
void pollenroom_go(App& app, Invocation call, Responder respond);
void pollenroom_place(App& app, Invocation call, Responder respond);
void pollenroom_theme(App& app, Invocation call, Responder respond);
void pollenroom_status(App& app, Invocation call, Responder respond);

}  // namespace kw::shell
