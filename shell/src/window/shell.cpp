/*
 * Builds and runs the application's process: run() prepares GTK and the context, the
 * GtkApplication's command line leads once to setup_app(), and that opens the key, the engine and
 * the tray around a main window that is already loading. The App object ties this together; GTK
 * and WebKit callbacks get it as a bare pointer, and its window pointers become null when the
 * window is destroyed. A later launch is passed to the running process instead of setting up a
 * second one. The window's size, place and state are kept in a JSON file between runs.
 */
#include "window/shell.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "kw_base/file_io.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "launch/launch_args.hpp"
#include "launch/pollenroom.hpp"
#include "mail_core/diagnostics.hpp"
#include "mail_core/services.hpp"
#include "updates/updates.hpp"
#include "window/bridge.hpp"
#include "window/drawing.hpp"
#include "window/events.hpp"
#include "window/notify.hpp"
#include "window/part_scheme.hpp"
#include "window/raw_bytes.hpp"
#include "window/secret.hpp"
#include "window/shell_pollenroom.hpp"
#include "window/shell_updates.hpp"
#include "window/tray.hpp"

namespace kw::shell {

namespace {

// The window state keeps the mode the umask gives, as the desktop's own files do.
constexpr mode_t DESKTOP_FILE_MODE = 0666;
// The first pair applies when no size is stored; the second is a floor for the user's resizing and
// for stored sizes.
constexpr int WIDTH = 1220, HEIGHT = 780, MIN_WIDTH = 900, MIN_HEIGHT = 560;

// ---- the application's own scheme: every request answered from the asset table.

void serve_app_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Asked first because the reserved path is no asset; true means the request is already finished,
  // even if it failed.
  if (raw_bytes::serve(request, app->main_view)) return;
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets::serve(app->context.assets, path ? path : "", app->context.app.csp);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(served->bytes));
  // The stream only points at the string, which is deleted with the stream; the empty function
  // keeps the memory from being released twice.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "kw-bytes", bytes, [](gpointer b) { delete static_cast<std::string*>(b); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- window events

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Saved while the window is still there and visible; after the hide the file would record it as
  // invisible.
  save_window_state(*app);
  bool keep = *app->state->keep_in_tray.lock();
  if (!keep) return FALSE;  // the window closes; with no other window the application ends
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handler, which would destroy the window.
  return TRUE;
}

void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  auto* app = static_cast<App*>(data);
  const bool focused = gtk_window_is_active(GTK_WINDOW(window));
  *app->state->focused.lock() = focused;
  if (app->bridge) app->bridge->emit("focus-changed", focused);
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Saved a moment after the last move or resize, not at every step of a drag.
  if (app->state_save_source != 0) g_source_remove(app->state_save_source);
  // Each event restarts the wait: moves at 0, 100 and 200 ms lead to one save at 700 ms.
  app->state_save_source = g_timeout_add(
      500,
      +[](gpointer d) {
        auto* a = static_cast<App*>(d);
        // Cleared because returning G_SOURCE_REMOVE ends this source; the next event would
        // otherwise remove an id that no longer exists.
        a->state_save_source = 0;
        save_window_state(*a);
        return G_SOURCE_REMOVE;
      },
      app);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // The bridge was built on the webview, so it goes before the pointers are cleared.
  // focus_main_window() and save_window_state() check main_window for null, so a save timer still
  // pending finds nothing to save.
  app->bridge.reset();
  app->main_view = nullptr;
  app->pollenroom_view = nullptr;
  app->overlay = nullptr;
  app->main_window = nullptr;
}

// The opener's link rule: a primary-button link click that asks for a new window (target
// "_blank", or Ctrl or Shift held) without Meta or Alt opens http, https, mailto and tel links
// with the desktop instead of in the webview.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  // The cast holds only for the two decision types let through above.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return FALSE;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  // A plain click on an https link stays in the webview; the same click with Ctrl held arrives as
  // a navigation action and is treated as a new window.
  const bool new_window =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (!new_window || webkit_navigation_action_get_mouse_button(action) != 1 ||
      (modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) != 0)
    return FALSE;
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  gchar* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
  const std::string s = scheme ? scheme : "";
  g_free(scheme);
  // An address without a scheme matches none of these and is left to WebKit.
  if (s != "http" && s != "https" && s != "mailto" && s != "tel") return FALSE;
  g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  // Ignoring keeps the webview where it is; TRUE tells WebKit that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

std::filesystem::path xdg_folder(const char* base, const config::ApplicationConfig& config) {
  // By default this gives ~/.local/share, ~/.config or ~/.cache followed by the identifier.
  return std::filesystem::path(base) / config.identifier;
}

}  // namespace

App::App(config::Context ctx) : context(std::move(ctx)) {}
App::~App() {
  tasks.stop();
  // A pending save holds a pointer to this App and must not fire after it.
  if (state_save_source != 0) g_source_remove(state_save_source);
}

std::filesystem::path data_folder(const config::ApplicationConfig& config) {
  return xdg_folder(g_get_user_data_dir(), config);
}
std::filesystem::path config_folder(const config::ApplicationConfig& config) {
  return xdg_folder(g_get_user_config_dir(), config);
}
std::filesystem::path cache_folder(const config::ApplicationConfig& config) {
  return xdg_folder(g_get_user_cache_dir(), config);
}

// The name picks the folders: "app" and "web" keep separate cookies and storage. The caller owns
// the returned reference.
WebKitWebContext* new_web_context(const config::ApplicationConfig& config, std::string_view name) {
  const std::string data = (data_folder(config) / "webkit" / name).string();
  const std::string cache = (cache_folder(config) / "webkit" / name).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// ---- window state

namespace {

// The stored states by window label; an empty object when the file is missing or damaged.
Json read_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = kw::json::parse(text);
  // Anything but an object, such as a list, is treated like a damaged file, so callers can look up
  // labels at once.
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

}  // namespace

void restore_window_state(App& app) {
  Json all = read_window_states(app.config_dir / ".window-state.json");
  if (!all.contains(MAIN_LABEL) || !all[MAIN_LABEL].is_object()) return;
  const Json& s = all[MAIN_LABEL];
  // A value of the wrong type counts as missing: a width of 900.5 or "900" gives the fallback.
  auto num = [&](const char* k, int fallback) {
    return s.contains(k) && s[k].is_number_integer() ? s[k].get<int>() : fallback;
  };
  auto flag = [&](const char* k, bool fallback) {
    return s.contains(k) && s[k].is_boolean() ? s[k].get<bool>() : fallback;
  };
  GtkWindow* w = app.main_window;
  // A stored width of 700 becomes 900. The size is set before maximising, so that leaving the
  // maximised state has a normal size to return to.
  gtk_window_resize(w, std::max(num("width", WIDTH), MIN_WIDTH), std::max(num("height", HEIGHT), MIN_HEIGHT));
  if (s.contains("x") && s.contains("y")) gtk_window_move(w, num("x", 0), num("y", 0));
  gtk_window_set_decorated(w, flag("decorated", false));
  if (flag("maximized", false)) gtk_window_maximize(w);
  if (flag("fullscreen", false)) gtk_window_fullscreen(w);
}

void save_window_state(App& app) {
  GtkWindow* w = app.main_window;
  if (w == nullptr) return;
  std::error_code ec;
  std::filesystem::create_directories(app.config_dir, ec);
  std::filesystem::path file = app.config_dir / ".window-state.json";
  // Read again so that entries under other labels survive the rewrite.
  Json all = read_window_states(file);
  // A window not yet realised has no GdkWindow and counts as not full-screen.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  const bool maximized = gtk_window_is_maximized(w), fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Starts from the old entry: when a window of 1300 by 800 is maximised, width and height stay
  // 1300 and 800 in the file and only the flags change.
  Json s = all.contains(MAIN_LABEL) && all[MAIN_LABEL].is_object() ? std::move(all[MAIN_LABEL]) : Json::object();
  // A maximised or full-screen window keeps the size it will go back to.
  if (!maximized && !fullscreen) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    s["width"] = width, s["height"] = height, s["x"] = x, s["y"] = y;
  }
  s["maximized"] = maximized;
  s["fullscreen"] = fullscreen;
  s["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  s["decorated"] = static_cast<bool>(gtk_window_get_decorated(w));
  all[MAIN_LABEL] = std::move(s);
  (void)file_io::write_replacing(file, all.dump(2), DESKTOP_FILE_MODE);
}

// ---- the main window

std::expected<void, std::string> load_main_window(App& app) {
  WebKitWebContext* context = new_web_context(app.context.app, "app");
  const std::string scheme(APP_SCHEME);
  // The schemes are registered before the view exists, so its first load can use them.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_app_asset, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // WebKit doesn't treat a secure scheme as mixed content, and lets a CORS-enabled one receive
  // cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  register_part_scheme(app, context);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  if (view == nullptr) return std::unexpected(std::string("the main window's webview could not be created"));
  app.main_view = WEBKIT_WEB_VIEW(view);
  drawing::apply(app.main_view);
  // Made before the load at the end, so no page runs without it.
  app.bridge = std::make_unique<Bridge>(app, app.main_view);

  // A GtkApplication runs for as long as it has windows, so this window keeps the process alive
  // even while hidden in the tray.
  GtkWidget* window = app.gtk ? gtk_application_window_new(app.gtk) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(std::string("the main window could not be created"));
  app.main_window = GTK_WINDOW(window);
  gtk_widget_set_name(window, std::string(MAIN_LABEL).c_str());
  gtk_window_set_title(app.main_window, app.context.app.product_name.c_str());
  gtk_window_set_decorated(app.main_window, FALSE);
  gtk_window_set_default_size(app.main_window, WIDTH, HEIGHT);
  GdkGeometry hints{};
  hints.min_width = MIN_WIDTH;
  hints.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(app.main_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GList* icons = nullptr;
  for (int size : ICON_SIZES) icons = g_list_append(icons, app_icon(size));
  gtk_window_set_icon_list(app.main_window, icons);
  // The window has taken its own references to the icons; this frees the list and the ones made
  // here.
  g_list_free_full(icons, g_object_unref);
  GtkWidget* overlay = gtk_overlay_new();
  app.overlay = GTK_OVERLAY(overlay);
  gtk_container_add(GTK_CONTAINER(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &app);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), &app);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &app);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_configure), &app);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &app);

  // Applied before the window is shown, so it first appears with its stored size and state.
  restore_window_state(app);
  const std::string start = fmt::format("{}/", APP_ORIGIN);
  webkit_web_view_load_uri(app.main_view, start.c_str());
  return {};
}

std::expected<void, std::string> build_main_window(App& app) {
  // Shows the window at once, where setup_app() calls load_main_window() itself and waits with
  // showing it.
  if (auto loaded = load_main_window(app); !loaded) return loaded;
  gtk_widget_show_all(GTK_WIDGET(app.main_window));
  return {};
}

WebKitWebView* new_plain_webview(const config::ApplicationConfig& config) {
  // This context gets no scheme of the application, so pages in it can't load its assets, message
  // parts or kept bytes.
  WebKitWebContext* context = new_web_context(config, "web");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  drawing::apply(view);
  return view;
}

void focus_main_window(App& app) {
  if (app.main_window == nullptr) return;
  // The window may be minimised, or hidden by on_delete(); both are undone before it is raised and
  // asks for the focus.
  gtk_window_deiconify(app.main_window);
  gtk_widget_show(GTK_WIDGET(app.main_window));
  gtk_window_present(app.main_window);
}

bool emit_menu_action(App& app, std::string_view action) {
  return app.bridge && app.bridge->emit("menu", std::string(action));
}

void on_tray_menu(App& app, std::string_view id) {
  if (id == "tray_open") {
    focus_main_window(app);
  } else if (id == "tray_new") {
    focus_main_window(app);
    emit_menu_action(app, "new_message");
  } else if (id == "tray_pollenroom") {
    pollenroom::show(app);
  } else if (id == "tray_quit") {
    app.exit_code = 0;
    // Quitting skips on_delete(), so the tray setting cannot hold it up; run() saves the window
    // state afterwards.
    if (app.gtk) g_application_quit(G_APPLICATION(app.gtk));
  }
}

// ---- set-up

std::expected<void, std::string> setup_app(App& app) {
  const config::ApplicationConfig& cfg = app.context.app;
  app.data_dir = data_folder(cfg);
  app.config_dir = config_folder(cfg);
  if (app.data_dir.empty()) return std::unexpected(std::string("the data folder could not be resolved"));
  (void)diagnostics::start(app.data_dir, cfg.version);

  // WebKit's processes start and the page loads while the key and the store open: the page's
  // first call is answered only after this set-up has returned. The window shows once all is
  // ready, so a start that fails shows none.
  app.state = std::make_unique<AppState>();
  // The handlers of the window use app.state, so it is made first. Its engine is still null; part
  // requests get a 404 until it is set.
  if (auto window = load_main_window(app); !window) return window;

  // The engine is opened with this key; one that can't be read or made ends the start before that.
  auto key = database_key(cfg.identifier, app.data_dir);
  if (!key) return std::unexpected(key.error());

  auto engine = Engine::open(
      {.api_base = api_base_url(cfg.api_base), .data_dir = app.data_dir, .db_key = *key, .background = true});
  if (!engine) {
    KW_ERROR(LOG_TARGET, "the engine did not open", {"code", engine.error().code}, {"reason", engine.error().message});
    return std::unexpected(engine.error().message);
  }
  std::shared_ptr<Engine> e = *engine;
  if (std::string label = host_device_label(); !label.empty()) services::set_device_name(*e, std::move(label));
  services::set_live_mode(*e, services::LiveMode::Always);

  // From here on serve_part() finds the engine; its tasks hold their own shared pointer to it.
  app.state->engine = e;
  *app.state->keep_in_tray.lock() = keep_in_tray_from(services::settings(*e));
  app.pollenroom = pollenroom::make_launcher(app);

  const InstallFacts facts = install_facts();
  app.install = detect_install(facts);
  make_updates(app, facts);

  // The last step that can fail the start, so the window is shown only after it.
  auto tray = Tray::build(app);
  if (!tray) return std::unexpected(tray.error());
  app.tray = std::move(*tray);

  ensure_desktop_entry(cfg);
  gtk_widget_show_all(GTK_WIDGET(app.main_window));
  handle_launch_args(app);
  notify::register_action_types(app);
  spawn_event_forwarder(app);
  spawn_update_checker(app);
  register_deep_link_schemes(app);
  listen_deep_links(app);
  hand_off_start_urls(app);
  return {};
}

// ---- the run

namespace {

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* app = static_cast<App*>(data);
  // A later launch reaches the first process here, with its arguments and folder; its exit status
  // is the 0 returned.
  if (g_application_command_line_get_is_remote(cmdline)) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (app->set_up) handle_second_instance(*app, args, cwd ? cwd : "");
    return 0;
  }
  if (app->set_up) return 0;
  // Raised before the work, so set-up runs once even when it fails.
  app->set_up = true;
  if (auto ok = setup_app(*app); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    // Destroying the window lets the application end, and on_destroy() clears main_window, so
    // run() saves no window state after a failed start.
    app->exit_code = 1;
    // Set-up is not undone: the process ends at once.
    if (app->main_window) gtk_widget_destroy(GTK_WIDGET(app->main_window));
    return 1;
  }
  return 0;
}

}  // namespace

GtkApplication* new_application(App& app) {
  // The identifier makes the process unique on the session bus; the flag sends launches, the first
  // included, through "command-line".
  GtkApplication* gtk = gtk_application_new(app.context.app.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  app.gtk = gtk;
  g_signal_connect(gtk, "command-line", G_CALLBACK(on_command_line), &app);
  // "quit" is the tray's Quit, also reachable as the application's action on the session bus.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     on_tray_menu(*static_cast<App*>(data), "tray_quit");
                   }),
                   &app);
  g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(quit));
  g_object_unref(quit);
  // The desktop's activation (Activate on the session bus, `gapplication launch`) is a launch
  // without arguments: the window comes forward.
  g_signal_connect(gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* a = static_cast<App*>(data);
                     if (a->set_up) focus_main_window(*a);
                   }),
                   &app);
  return gtk;
}

void on_run_exit(App& app) {
  if (app.pollenroom) app.pollenroom->stop();
}

int run(int argc, char** argv) {
  // Copied before GTK takes its own options out of argv.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Before any other thread runs: it may change the environment.
  drawing::before_gtk_start();
  // The context is built on a thread of its own with an 8 MiB stack, joined before the build.
  std::optional<Result<config::Context>> built;
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8388608);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        +[](void* out) -> void* {
          static_cast<std::optional<Result<config::Context>>*>(out)->emplace(config::build_context());
          return nullptr;
        },
        &built);
    pthread_attr_destroy(&attr);
    // pthread_create() returns its error instead of setting errno.
    if (rc != 0) {
      std::fprintf(stderr, "the thread that builds the application context could not be created: %s\n",
                   std::strerror(rc));
      return 1;
    }
    // Joined before built is read, because the thread writes into this function's variable.
    pthread_join(thread, nullptr);
  }
  // An empty optional means the thread stored nothing; a filled one may still hold an error.
  if (!built || !*built) {
    std::fprintf(stderr, "error while building Kestrelwing Mail: %s\n",
                 built ? (*built).error().message.c_str() : "the application context was not built");
    return 1;
  }
  // The windows' class (X11's WM_CLASS, Wayland's application id) is the entry's StartupWMClass,
  // so that docks and task bars tie the windows to the launcher and its badge.
  // GTK's start sets the class from the program name, capitalised, so it is set again after it.
  const std::string& identifier = (*built)->app.identifier;
  g_set_prgname(identifier.c_str());
  // Unlike gtk_init(), this returns false when no display opens, so the message below can be
  // printed.
  const bool gtk_started = gtk_init_check(&argc, &argv);
  drawing::after_gtk_start();
  if (!gtk_started) {
    std::fprintf(stderr,
                 "Kestrelwing Mail needs a graphical desktop session: no display could be opened (DISPLAY or "
                 "WAYLAND_DISPLAY).\n");
    return 1;
  }
  gdk_set_program_class(identifier.c_str());
  // The context is moved out of built; identifier refers into it and must not be used from here
  // on.
  App app(std::move(**built));
  app.args = std::move(args);
  GtkApplication* gtk = new_application(app);
  int status = g_application_run(G_APPLICATION(gtk), argc, argv);
  on_run_exit(app);
  app.tasks.stop();
  // Null after a normal close, when on_delete() has already saved; after Quit the window is still
  // here.
  if (app.main_window) save_window_state(app);
  app.tray.reset();
  app.bridge.reset();
  g_object_unref(gtk);
  // A failing status from GApplication wins; otherwise exit_code decides, which Quit sets to 0.
  return status != 0 ? status : app.exit_code;
}

}  // namespace kw::shell
