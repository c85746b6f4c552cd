// The desktop shell: one GtkApplication (single instance over D-Bus), the set-up that opens the
// engine, the main window with the embedded front end, the tray and the window events.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/config.hpp"
#include "core/desktop_entry.hpp"
#include "core/facts.hpp"
#include "mail_core/engine.hpp"

namespace kw::updates {
class Updates;
}
namespace kw::shell::pollenroom {
class Pollenroom;
}

namespace kw::shell {

inline constexpr std::string_view LOG_TARGET = "kestrelwing_mail_lib";

class Bridge;
class DeepLinks;
class Tray;
namespace notify {
class Notifier;
}

inline constexpr std::string_view MAIN_LABEL = "main";
// The application's own URI scheme and origin: the page and its assets come only from here.
inline constexpr std::string_view APP_SCHEME = "kw-app";
inline constexpr std::string_view APP_ORIGIN = "kw-app://localhost";

// What commands and handlers share (made by the set-up, never replaced).
struct AppState {
  std::shared_ptr<Engine> engine;
  rt::Guarded<bool> keep_in_tray{true};
  rt::Guarded<bool> focused{true};
};

// The process's one application and what the set-up made.
struct App {
  config::Context context;
  GtkApplication* gtk = nullptr;  // absent in tests that build the window alone
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::unique_ptr<AppState> state;
  InstallInfo install{"unknown", UpdateMode::Off};
  // The process's arguments after the program, as it was started (before GTK took its own out):
  // the restart after an update passes them on.
  std::vector<std::string> args;
  std::unique_ptr<updates::Updates> updates;
  GtkWindow* main_window = nullptr;
  // The main window's content: the main webview, with the Pollenroom view laid over it.
  GtkOverlay* overlay = nullptr;
  WebKitWebView* main_view = nullptr;
  WebKitWebView* pollenroom_view = nullptr;
  std::shared_ptr<pollenroom::Pollenroom> pollenroom;
  std::unique_ptr<DeepLinks> deep_links;
  bool set_up = false;  // the first launch's set-up has run
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<notify::Notifier> notifier;
  guint state_save_source = 0;
  int exit_code = 0;
  // The shell's background tasks (the event forwarder, the update checker and checks); stopped and joined at exit
  // before the rest of the application goes, and declared last so that it also goes first.
  rt::TaskSet tasks;

  explicit App(config::Context ctx);
  ~App();
};

// The whole life of the process after start-up; returns the exit code.
int run(int argc, char** argv);

// The single-instance layer: the application with the identifier, whose first command line runs
// the set-up and whose later ones (a second launch, handed over on the session bus) go to
// `handle_second_instance`; the desktop's activation brings the window forward.
GtkApplication* new_application(App& app);
// What the end of the run loop does before the process ends: a running Pollenroom child is
// stopped.
void on_run_exit(App& app);

// The set-up hook: data folder, logging, the main window's page loading (shown once the rest is
// ready), key, engine, device facts, live mode, keep_in_tray, state, install kind and update
// state, tray, the notifications' action listener,
// the engine-event forwarder and, for an install that updates itself, the update checker. An
// error is the text shown at exit.
std::expected<void, std::string> setup_app(App& app);

// The application's per-user folders: XDG data home / config home / cache home joined with the
// identifier.
std::filesystem::path data_folder(const config::ApplicationConfig& config);
std::filesystem::path config_folder(const config::ApplicationConfig& config);
std::filesystem::path cache_folder(const config::ApplicationConfig& config);
// A web context of its own whose site data and caches lie in "webkit/<name>" of the
// application's data and cache folders, never in the desktop-wide ones.
WebKitWebContext* new_web_context(const config::ApplicationConfig& config, std::string_view name);

// The main window with its webview loading the page; `load_main_window` leaves it unshown.
std::expected<void, std::string> build_main_window(App& app);
std::expected<void, std::string> load_main_window(App& app);
void focus_main_window(App& app);
// Emits "menu" with the action as a JSON string; false when there is no page to hear it.
bool emit_menu_action(App& app, std::string_view action);
void on_tray_menu(App& app, std::string_view id);
// A second launch: its arguments (program path first) and working folder (not used), handed over
// by the single-instance layer. The deep-link component sees the arguments first; then a Pollenroom
// argument shows Pollenroom (with its route), or else the window comes forward and the link
// arguments are forwarded, unless the deep-link component already took this launch's one link.
void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// For each link among `texts`, in order: the window comes forward and the page hears "open-url"
// with the text unchanged. From any thread.
void forward_open_urls(App& app, std::vector<std::string> texts);
// The listener of the deep-link component: a JSON array of URL texts, forwarded normalised; any
// other payload is ignored whole.
void on_deep_link_urls(App& app, std::string_view payload_json);
// The first launch's hand-offs, 1.5 s of the process clock after set-up, as tasks of the shell.
void show_pollenroom_later(App& app);
void forward_start_urls_later(App& app, std::vector<std::string> urls);
// Set-up's steps for the launch: the Pollenroom argument of the process's own arguments (its
// route kept for the view, Pollenroom shown later); the desktop's handler of the link schemes,
// the deep-link listener and the start-up links.
void handle_launch_args(App& app);
void register_deep_link_schemes(App& app);
void listen_deep_links(App& app);
void hand_off_start_urls(App& app);

// A webview for any page that is not the app's own: its own WebKitWebContext, no bridge, no
// handler, no app scheme, its site data apart from the app's. The Pollenroom view is made with it.
WebKitWebView* new_plain_webview(const config::ApplicationConfig& config);

// The window state file ".window-state.json" in the configuration folder: size, position,
// maximised, visible, decorated and full screen of every window by label.
void restore_window_state(App& app);
void save_window_state(App& app);

}  // namespace kw::shell
