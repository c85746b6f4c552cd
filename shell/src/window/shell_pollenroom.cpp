/*
 * Lays a second webview over the main page and connects it to the launcher object that drives it.
 * The launcher calls back through a host of closures that reach the main thread, where the view is
 * created, navigated and destroyed. Commands from the page store a placement and a theme in the
 * launcher's guarded fields, and a route asked for too early waits there as well, so a view made
 * later picks up what was set before it existed. Progress and failures travel back as a status,
 * which the page can hear as an event or ask for.
 */
#include "window/shell_pollenroom.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>

#include <gio/gio.h>

#include "kw_base/time.hpp"
#include "mail_core/rpc.hpp"
#include "window/commands.hpp"
#include "window/events.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace pollenroom {

namespace {

// A fixed wait counted from the request to load, not tied to the load-finished event.
constexpr std::int64_t ROUTE_DELAY_MS = 1500;
// Margins and sizes GTK can lay out: the page's numbers are held to these.
constexpr double MAX_PIXELS = 100000;

// Runs `job` on the main thread and waits for it: at once when called there.
template <class F>
auto on_main_and_wait(F job) -> decltype(job()) {
  using R = decltype(job());
  // Waiting here for a source that this same thread must dispatch would never end, so the owner of
  // the context runs the job directly.
  if (g_main_context_is_owner(g_main_context_default())) return job();
  // Shared because std::function needs a copyable callable, and a promise can only be moved.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  auto* run = new std::function<void()>([job = std::move(job), done]() mutable {
    if constexpr (std::is_void_v<R>) {
      job();
      done->set_value();
    } else {
      done->set_value(job());
    }
  });
  // A source of the main context runs only when the main thread turns it.
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority than GTK's redraws; a thread is blocked on this one,
  // so it is raised to that of ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      run, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference after the attach. Once the callback returns
  // G_SOURCE_REMOVE the source is destroyed, and its notify deletes the function.
  g_source_unref(source);
  // Blocks until the main loop has run the job, so a caller must not hold a lock that the job
  // takes, such as the placement guard that create_view needs.
  return result.get();
}

// Fire and forget: with no callback given, neither the script's result nor its error is reported.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Gives an empty string when the text has no valid scheme, which then matches none of the schemes
// the callers compare with.
std::string scheme_of(std::string_view url) {
  const std::string owned(url);
  gchar* scheme = g_uri_parse_scheme(owned.c_str());
  std::string out = scheme ? scheme : "";
  g_free(scheme);
  return out;
}

// With least 1, a width of 0.2 becomes 1 and 250000 becomes 100000; with least 0, an offset of -3
// becomes 0 and 240.4 becomes 240.
int pixels(double value, double least) {
  return static_cast<int>(std::lround(std::clamp(std::max(value, least), 0.0, MAX_PIXELS)));
}

void apply_theme(App& app, WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  // The host is compared as text, so "localhost" does not count as local here.
  const bool local = parsed != nullptr && g_strcmp0(g_uri_get_host(parsed), "127.0.0.1") == 0;
  if (parsed != nullptr) g_uri_unref(parsed);
  // Copies the value out and releases the guard at the end of the statement. An empty value means
  // no theme has been set yet, and the page is left as it is.
  const std::optional<bool> dark = *app.pollenroom->dark.lock();
  if (local && dark) run_script(view, theme_script(*dark));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // New windows go on to "create"; responses are WebKit's.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves the decision to WebKit's default handling; any other scheme, or a missing
  // address, is ignored below and the view stays on its page.
  if (uri != nullptr && is_web_scheme(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr) open_externally(uri);
  // Null tells WebKit that no new webview is made, so a popup never opens inside the shell.
  return nullptr;
}

// A new document loses what a script did to the previous one, so the theme is sent again with each
// load.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) apply_theme(*static_cast<App*>(data), view);
}

void on_view_destroyed(GtkWidget* widget, gpointer data) {
  auto* app = static_cast<App*>(data);
  // The comparison keeps the late end of an older view from clearing the pointer to a newer one.
  if (app->pollenroom_view == WEBKIT_WEB_VIEW(widget)) app->pollenroom_view = nullptr;
}

}  // namespace

std::shared_ptr<Pollenroom> make_launcher(App& app) {
  ViewHost host;
  host.exists = [&app] { return on_main_and_wait([&app] { return app.pollenroom_view != nullptr; }); };
  // The link can be captured by reference because the call waits for the job; navigate below keeps
  // its own copy instead.
  host.create = [&app](const std::string& link) { on_main_and_wait([&app, &link] { create_view(app, link); }); };
  host.navigate = [&app](const std::string& link) {
    on_main_thread([&app, link] {
      if (app.pollenroom_view != nullptr) webkit_web_view_load_uri(app.pollenroom_view, link.c_str());
    });
  };
  host.close = [&app] {
    on_main_and_wait([&app] {
      // Destroying the widget emits "destroy", which clears pollenroom_view, so exists already
      // answers false when close returns.
      if (app.pollenroom_view != nullptr) gtk_widget_destroy(GTK_WIDGET(app.pollenroom_view));
    });
  };
  host.emit = [&app](const std::string& status) { emit_event(app, "pollenroom", status); };
  return Pollenroom::create(std::move(host));
}

bool is_web_scheme(std::string_view url) {
  const std::string scheme = scheme_of(url);
  return scheme == "http" || scheme == "https";
}

void open_externally(std::string_view url) {
  const std::string scheme = scheme_of(url);
  // Other schemes, such as file, are dropped silently and never reach the desktop's handlers.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  const std::string owned(url);
  g_app_info_launch_default_for_uri(owned.c_str(), nullptr, nullptr);
}

// Must run on the main thread, as it touches the widget directly. No placement hides the view
// without destroying it, so its page is kept.
void place_window(WebKitWebView* view, const std::optional<Rect>& placement) {
  GtkWidget* widget = GTK_WIDGET(view);
  if (!placement) {
    gtk_widget_hide(widget);
    return;
  }
  gtk_widget_set_margin_start(widget, pixels(placement->x, 0));
  gtk_widget_set_margin_top(widget, pixels(placement->y, 0));
  gtk_widget_set_size_request(widget, pixels(placement->width, 1), pixels(placement->height, 1));
  gtk_widget_show(widget);
}

// Runs on the main thread with app.pollenroom already set. It returns nothing: a failure is told
// through the launcher's status.
void create_view(App& app, const std::string& link) {
  Pollenroom& launcher = *app.pollenroom;
  if (app.main_window == nullptr || app.overlay == nullptr) {
    launcher.set_status(error_status(std::string(COULD_NOT_OPEN), std::string(WINDOW_GONE)));
    return;
  }
  const std::optional<Rect> placement = *launcher.placement.lock();
  WebKitWebView* view = new_plain_webview(app.context.app);
  if (view == nullptr) {
    launcher.set_status(error_status(std::string(COULD_NOT_OPEN), "the Pollenroom view could not be created"));
    return;
  }
  GtkWidget* widget = GTK_WIDGET(view);
  gtk_widget_set_name(widget, std::string(VIEW_LABEL).c_str());
  // Aligned to the start on both axes, the view takes its margins as offsets from the overlay's
  // top left corner.
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  gtk_widget_set_margin_start(widget, placement ? pixels(placement->x, 0) : 0);
  gtk_widget_set_margin_top(widget, placement ? pixels(placement->y, 0) : 0);
  gtk_widget_set_size_request(widget, placement ? pixels(placement->width, 1) : 1,
                              placement ? pixels(placement->height, 1) : 1);
  // The handlers are connected before the load begins, so the first navigation already passes the
  // policy and theme steps.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), &app);
  gtk_overlay_add_overlay(app.overlay, widget);
  app.pollenroom_view = view;
  webkit_web_view_load_uri(view, link.c_str());
  place_window(view, placement);
  launcher.set_status(PollenroomStatus::open());

  auto pending = launcher.pending_route.lock();
  if (!*pending) return;
  // Taking the route out under the lock means it is used once and not replayed in a later view.
  std::string route = std::exchange(*pending, std::nullopt).value();
  try {
    app.tasks.spawn("pollenroom-route", [&app, view, route](std::stop_token stop) {
      if (!time::sleep_for(ROUTE_DELAY_MS, stop)) return;
      on_main_thread([&app, view, route] {
        // The view may have been closed or replaced during the wait. The old pointer is only
        // compared, and used once it is known to be the current view.
        if (app.pollenroom_view == view) run_script(view, route_script(route));
      });
    });
  } catch (const std::system_error&) {
    // No thread for the route: it is dropped.
  }
}

void open_route(App& app, std::string_view route) {
  if (!valid_route(route)) return;
  const std::string owned(route);
  // Testing for a view and storing the route both happen on the main thread, as create_view does,
  // so a route cannot slip between the two. A second early route replaces the first.
  on_main_thread([&app, owned] {
    if (app.pollenroom_view != nullptr)
      run_script(app.pollenroom_view, route_script(owned));
    else
      *app.pollenroom->pending_route.lock() = owned;
  });
}

// Creates no view itself: the page hears the menu action and has to ask for the start.
void show(App& app) {
  on_main_thread([&app] {
    focus_main_window(app);
    emit_menu_action(app, "pollenroom");
  });
}

}  // namespace pollenroom

void pollenroom_start(App& app, Invocation, Responder respond) {
  app.pollenroom->start();
  // The answer does not say whether the view opened; that comes through the status.
  respond(Answer::resolve(nullptr));
}

// A route that open_route finds invalid is dropped there, and the command still resolves.
void pollenroom_go(App& app, Invocation call, Responder respond) {
  auto page = read_text_arg(call.args, "page", call.name);
  if (!page) return respond(Answer::reject(page.error()));
  pollenroom::open_route(app, *page);
  respond(Answer::resolve(nullptr));
}

// A missing or null "rect" hides the view. A malformed one is rejected before anything is stored,
// so the previous placement stands.
void pollenroom_place(App& app, Invocation call, Responder respond) {
  std::optional<pollenroom::Rect> rect;
  if (const Json* value = json::member(call.args, "rect"); value != nullptr && !value->is_null()) {
    auto read = pollenroom::read_rect(*value);
    if (!read) return respond(Answer::reject(rpc::invalid_args("rect", call.name, read.error())));
    rect = *read;
  }
  *app.pollenroom->placement.lock() = rect;
  if (app.pollenroom_view != nullptr) pollenroom::place_window(app.pollenroom_view, rect);
  respond(Answer::resolve(nullptr));
}

void pollenroom_theme(App& app, Invocation call, Responder respond) {
  auto dark = read_bool_arg(call.args, "dark", call.name);
  if (!dark) return respond(Answer::reject(dark.error()));
  *app.pollenroom->dark.lock() = *dark;
  // The stored value serves later loads; a page already showing needs the script now.
  if (app.pollenroom_view != nullptr)
    webkit_web_view_evaluate_javascript(app.pollenroom_view, pollenroom::theme_script(*dark).c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  respond(Answer::resolve(nullptr));
}

void pollenroom_status(App& app, Invocation, Responder respond) {
  const std::optional<pollenroom::PollenroomStatus> status = *app.pollenroom->status.lock();
  // Resolves with null while no status has been set.
  if (!status) return respond(Answer::resolve(nullptr));
  respond(Answer::resolve_text(pollenroom::status_text(*status)));
}

}  // namespace kw::shell
