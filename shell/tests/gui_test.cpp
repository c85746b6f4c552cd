// The shell in a real desktop session (run under tests/gui/session.sh: Xvfb, a private session
// bus and an unlocked keyring, fresh HOME and XDG folders): set-up with the secret store and the
// engine, the main window with the embedded page, the bridge, the tray and the close rule.
#include <cairo.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/facts.hpp"
#include "gui_support.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/rpc.hpp"
#include "test_support.hpp"
#include "window/bridge.hpp"
#include "window/commands.hpp"
#include "window/events.hpp"
#include "window/secret.hpp"
#include "window/shell.hpp"
#include "window/tray.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;

// Starts a call whose answer the test waits for later: `window[name]` becomes {ok} or {err}.
void start_invoke(WebKitWebView* view, const std::string& name, const std::string& cmd, const Json& args) {
  run_js(view, "window." + name + " = undefined; window.__KW__.invoke(" + Json(cmd).dump() + ", " + args.dump() +
                   ").then((v) => { window." + name + " = {ok: v}; }, (e) => { window." + name +
                   " = {err: e}; }); return '';");
}
// The answer of a started call, or "pending".
Json answer_of(WebKitWebView* view, const std::string& name) {
  return run_js(view, "return JSON.stringify(window." + name + " ?? 'pending');");
}
Json wait_answer(WebKitWebView* view, const std::string& name) {
  EXPECT_TRUE(wait_for([&] { return answer_of(view, name) != "pending"; }));
  return answer_of(view, name);
}

class Shell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    auto ctx = kw::config::build_context();
    ASSERT_TRUE(ctx);
    app_ = new App(std::move(*ctx));
    auto ok = setup_app(*app_);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(wait_for([] { return page_loaded(app_->main_view); }));
    // The front end has drawn into its root.
    ASSERT_TRUE(front_end_drawn(app_->main_view));
  }
  static App* app_;
};
App* Shell::app_ = nullptr;

TEST_F(Shell, FirstStartStoredAKeyAndOpenedTheEngine) {
  auto stored = read_stored_key(app_->context.app.identifier);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 64u);
  EXPECT_EQ((*stored)->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(app_->data_dir / "mail.db"));
  // The second start reads the same key.
  auto again = database_key(app_->context.app.identifier, app_->data_dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, **stored);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(g_get_user_data_dir()) / "applications" /
                                      "com.kestrelwing.mail.desktop"));
}

TEST_F(Shell, AMalformedKeyIsKeptWhileMailDbExistsAndReplacedWithoutIt) {
  const std::string id = "com.kestrelwing.mail.test-keys";
  kw::test::TempDir dir;
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "z"}) {
    ASSERT_TRUE(store_key(id, bad));
    kw::test::write_file(dir / "mail.db", "x");
    auto refused = database_key(id, dir.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Nothing was changed"), std::string::npos);
    EXPECT_EQ(**read_stored_key(id), bad);  // the entry is left as it is

    std::filesystem::remove(dir / "mail.db");
    auto made = database_key(id, dir.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(**read_stored_key(id), *made);
    EXPECT_TRUE(kw::engine::is_database_key(*made));
  }
}

TEST_F(Shell, MainWindowProperties) {
  GtkWindow* w = app_->main_window;
  ASSERT_NE(w, nullptr);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1220);
  EXPECT_EQ(height, 780);
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_STREQ(gtk_window_get_title(w), "Kestrelwing Mail");
  EXPECT_STREQ(webkit_web_view_get_uri(app_->main_view), "kw-app://localhost/");
  // A screenshot of the window as the page drew it.
  EXPECT_TRUE(save_snapshot(app_->main_view, std::string(KW_SCREENSHOT_DIR) + "/main-window.png"));
  // The minimum size holds against a smaller request.
  gtk_window_resize(w, 300, 200);
  wait_for([&] {
    gtk_window_get_size(w, &width, &height);
    return width != 1220;
  });
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 900);
  EXPECT_GE(height, 560);
  gtk_window_resize(w, 1220, 780);
  wait_for([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1220;
  });
}

TEST_F(Shell, WindowStateIsSavedAndRestored) {
  GtkWindow* w = app_->main_window;
  save_window_state(*app_);
  const auto file = app_->config_dir / ".window-state.json";
  Json saved = Json::parse(kw::test::read_file(file));
  for (const char* key : {"width", "height", "x", "y", "maximized", "visible", "decorated", "fullscreen"})
    EXPECT_TRUE(saved["main"].contains(key)) << key;
  EXPECT_EQ(saved["main"]["decorated"], false);
  EXPECT_EQ(saved["main"]["visible"], true);

  saved["main"]["width"] = 1000;
  saved["main"]["height"] = 700;
  kw::test::write_file(file, saved.dump());
  restore_window_state(*app_);
  int width = 0, height = 0;
  ASSERT_TRUE(wait_for([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1000 && height == 700;
  }));
  // A damaged file changes nothing.
  kw::test::write_file(file, "{not json");
  restore_window_state(*app_);
  gtk_window_resize(w, 1220, 780);
  ASSERT_TRUE(wait_for([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1220 && height == 780;
  }));
}

TEST_F(Shell, TheBridgeAndTheMailCommand) {
  WebKitWebView* v = app_->main_view;
  EXPECT_EQ(run_js(v, "return window.__KW__.platform;"), "linux");
  Json settings = invoke(v, "mail", {{"method", "settings"}, {"args", Json::object()}});
  EXPECT_TRUE(settings.contains("ok") && settings["ok"].is_object()) << settings;
  Json unknown = invoke(v, "mail", {{"method", "noSuchMethod"}, {"args", Json::object()}});
  ASSERT_TRUE(unknown.contains("err")) << unknown;
  EXPECT_EQ(unknown["err"]["code"], "unknown_method");
  EXPECT_EQ(unknown["err"]["kind"], "Refused");
  EXPECT_TRUE(unknown["err"].contains("retryAfterMs"));
  // "args" may be any JSON value; a missing one is the plain-text rejection.
  EXPECT_TRUE(invoke(v, "mail", {{"method", "noSuchMethod"}, {"args", 7}})["err"].is_object());
  EXPECT_TRUE(invoke(v, "mail", {{"method", "settings"}})["err"].is_string());
  EXPECT_EQ(invoke(v, "Mail", Json::object()), Json({{"err", "Command Mail not found"}}));
  EXPECT_EQ(invoke(v, "plugin:window|set_title", {{"label", "main"}}),
            Json({{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(invoke(v, "plugin:updater|check", Json::object()),
            Json({{"err", "Command plugin:updater|check not allowed by ACL"}}));
  EXPECT_EQ(invoke(v, "plugin:event|listen", {{"event", "menu"}}), Json({{"ok", nullptr}}));
  // A text no UTF-8 can carry (a lone surrogate) is the page's usual coded refusal, from the shell.
  Json surrogate = run_js(v,
                          "try { await window.__KW__.invoke('mail', {method: 'settings', args: {x: '\\ud800'}}); "
                          "return JSON.stringify('resolved'); } catch (e) { return JSON.stringify(e); }");
  EXPECT_EQ(surrogate["code"], "bad_argument") << surrogate;
  EXPECT_EQ(surrogate["kind"], "Refused") << surrogate;
}

TEST_F(Shell, EachPageLoadHasANonceOfItsOwnKeptOutOfTheDom) {
  WebKitWebView* v = app_->main_view;
  const std::string first = app_->bridge->nonce();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string quoted = Json(first).dump();
  const Json origin = invoke(v, "api_origin", Json::object());
  ASSERT_TRUE(origin.contains("ok")) << origin;
  EXPECT_EQ(run_js(v, "return document.documentElement.outerHTML.includes(" + quoted + ");"), false);
  EXPECT_EQ(run_js(v, "return String(window.__KW__.invoke).includes(" + quoted + ");"), false);

  webkit_web_view_reload(v);
  ASSERT_TRUE(wait_for([&] { return app_->bridge->nonce() != first && page_loaded(v); }));
  ASSERT_TRUE(front_end_drawn(v));
  EXPECT_EQ(invoke(v, "api_origin", Json::object()), origin);
}

TEST_F(Shell, SmallCommands) {
  WebKitWebView* v = app_->main_view;
  *app_->state->keep_in_tray.lock() = true;
  EXPECT_EQ(invoke(v, "set_keep_in_tray", Json::object()),
            Json({{"err",
                   "invalid args `on` for command `set_keep_in_tray`: command set_keep_in_tray missing "
                   "required key on"}}));
  EXPECT_EQ(invoke(v, "set_keep_in_tray", {{"on", "on"}}),
            Json({{"err",
                   "invalid args `on` for command `set_keep_in_tray`: invalid type: found a string, expected a "
                   "boolean"}}));
  EXPECT_TRUE(*app_->state->keep_in_tray.lock());
  EXPECT_EQ(invoke(v, "set_keep_in_tray", {{"on", false}, {"extra", 1}}), Json({{"ok", nullptr}}));
  EXPECT_FALSE(*app_->state->keep_in_tray.lock());
  EXPECT_EQ(invoke(v, "set_keep_in_tray", {{"on", true}}), Json({{"ok", nullptr}}));

  ::setenv("KW_API_BASE", "http://127.0.0.1:4010/v1", 1);
  EXPECT_EQ(invoke(v, "api_origin", Json::object()), Json({{"ok", "http://127.0.0.1:4010/v1"}}));
  ::unsetenv("KW_API_BASE");
  EXPECT_EQ(invoke(v, "api_origin", Json::object()), Json({{"ok", app_->context.app.api_base}}));
}

TEST_F(Shell, FrameworkCommands) {
  WebKitWebView* v = app_->main_view;
  const auto entry = std::filesystem::path(g_get_user_config_dir()) / "autostart" / "com.kestrelwing.mail.desktop";
  EXPECT_EQ(invoke(v, "plugin:autostart|is_enabled", Json::object()), Json({{"ok", false}}));
  EXPECT_EQ(invoke(v, "plugin:autostart|enable", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(v, "plugin:autostart|is_enabled", Json::object()), Json({{"ok", true}}));
  EXPECT_NE(kw::test::read_file(entry).find("\nExec=" + desktop_exec_quote(launch_program().string()) + "\n"),
            std::string::npos);
  EXPECT_EQ(invoke(v, "plugin:autostart|disable", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(entry));

  EXPECT_EQ(invoke(v, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            Json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_TRUE(invoke(v, "plugin:opener|open_url", Json::object())["err"].is_string());
  EXPECT_EQ(invoke(v, "plugin:window|minimize", {{"label", "other"}}), Json({{"err", "window not found"}}));
  // A granted command the shell does not offer is unknown to it.
  EXPECT_EQ(invoke(v, "plugin:os|arch", Json::object()), Json({{"err", "Command plugin:os|arch not found"}}));

  // The focus flag and the page's "focus-changed" event follow the window.
  run_js(v, "window.__focus = []; window.__KW__.listen('focus-changed', (f) => window.__focus.push(f)); return '';");
  gtk_window_present(app_->main_window);
  wait_for([&] { return gtk_window_is_active(app_->main_window); });
  if (gtk_window_is_active(app_->main_window)) {  // Xvfb without a window manager may not give focus
    EXPECT_TRUE(*app_->state->focused.lock());
  }
  g_object_notify(G_OBJECT(app_->main_window), "is-active");
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return window.__focus.length;") != 0; }));
  EXPECT_EQ(run_js(v, "return JSON.stringify(window.__focus.slice(-1)[0]);"),
            static_cast<bool>(gtk_window_is_active(app_->main_window)));
}

// The visible top-level window of a type, once it is on screen.
GtkWidget* shown_window(GType type) {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr; it = it->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  g_list_free(tops);
  return found;
}
GtkMessageDialog* shown_message_dialog() {
  GtkWidget* w = shown_window(GTK_TYPE_MESSAGE_DIALOG);
  return w ? GTK_MESSAGE_DIALOG(w) : nullptr;
}

TEST_F(Shell, CommandArgumentsOfTheWrongTypeAreRefusedNotThrown) {
  WebKitWebView* v = app_->main_view;
  // Once a JSON library exception inside a GLib callback, which ended the program.
  EXPECT_EQ(invoke(v, "plugin:dialog|open", {{"multiple", "yes"}, {"directory", false}, {"filters", Json::array()}}),
            Json({{"err",
                   "invalid args `multiple` for command `plugin:dialog|open`: invalid type: found a string, "
                   "expected a boolean"}}));
  EXPECT_EQ(shown_chooser(), nullptr);
  EXPECT_EQ(invoke(v, "plugin:dialog|message", {{"message", Json::array({"Delete?"})}}),
            Json({{"err",
                   "invalid args `message` for command `plugin:dialog|message`: invalid type: found a sequence, "
                   "expected a string"}}));
  EXPECT_EQ(invoke(v, "plugin:opener|reveal_item_in_dir", {{"path", 5}}),
            Json({{"err",
                   "invalid args `path` for command `plugin:opener|reveal_item_in_dir`: invalid type: found an "
                   "integer, expected a string"}}));
  // Filters of other shapes are passed over: the dialog still opens and answers.
  start_invoke(v, "__open", "plugin:dialog|open",
               {{"multiple", nullptr},
                {"filters", Json::array({5, {{"name", 7}, {"extensions", "txt"}}, {{"extensions", {1, "md"}}}})}});
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(wait_answer(v, "__open"), Json({{"ok", Json::array()}}));
}

TEST_F(Shell, PathsPickedInTheDialogsAreGranted) {
  WebKitWebView* v = app_->main_view;
  kw::test::TempDir dir;
  const auto target = dir / "saved.txt";
  EXPECT_FALSE(kw::grants::may_write(target));
  run_js(v,
         "window.__save = undefined; window.__KW__.invoke('plugin:dialog|save', {defaultPath: 'saved.txt'})"
         ".then((p) => { window.__save = p; }); return '';");
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  save_in(chooser, dir.path(), "saved.txt");
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return JSON.stringify(window.__save ?? 'pending');") != "pending"; }));
  EXPECT_EQ(run_js(v, "return JSON.stringify(window.__save);"), target.string());
  EXPECT_TRUE(kw::grants::may_write(target));
  EXPECT_FALSE(kw::grants::may_read(target));

  // A cancelled open dialog answers an empty list and grants nothing.
  run_js(v,
         "window.__open = undefined; window.__KW__.invoke('plugin:dialog|open', {multiple: true, directory: false, "
         "filters: [{name: 'Text', extensions: ['txt']}]}).then((p) => { window.__open = p; }); return '';");
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return JSON.stringify(window.__open ?? 'pending');") != "pending"; }));
  EXPECT_EQ(run_js(v, "return JSON.stringify(window.__open);"), Json::array());

  // The message dialog answers true for Yes and false for No.
  for (auto [response, answer] : {std::pair{GTK_RESPONSE_YES, true}, std::pair{GTK_RESPONSE_NO, false}}) {
    run_js(v,
           "window.__ask = undefined; window.__KW__.invoke('plugin:dialog|message', {message: 'Delete?', title: null, "
           "kind: 'warning', buttons: 'YesNo'}).then((p) => { window.__ask = p; }); return '';");
    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(wait_for([&] { return (dialog = shown_message_dialog()) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    ASSERT_TRUE(wait_for([&] { return run_js(v, "return JSON.stringify(window.__ask ?? 'pending');") != "pending"; }));
    EXPECT_EQ(run_js(v, "return JSON.stringify(window.__ask);"), answer);
  }
}

TEST_F(Shell, MakeDefaultMailApp) {
  WebKitWebView* v = app_->main_view;
  kw::test::TempDir bin;
  const std::string path = std::getenv("PATH");
  const auto fake = bin / "xdg-settings";
  const auto record = bin / "args";
  const Json ok = {{"ok", "Kestrelwing Mail is your default mail app."}};
  const Json refused = {
      {"err", "Your desktop did not accept the change. Set it in your system's default applications."}};

  kw::test::write_file(fake, "#!/bin/sh\necho \"$@\" > " + record.string() + "\nexit 0\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  EXPECT_EQ(invoke(v, "make_default_mail_app", Json::object()), ok);
  EXPECT_EQ(kw::test::read_file(record), "set default-url-scheme-handler mailto com.kestrelwing.mail.desktop\n");

  kw::test::write_file(fake, "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(invoke(v, "make_default_mail_app", Json::object()), refused);

  kw::test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(invoke(v, "make_default_mail_app", Json::object()), refused);
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(Shell, MakeDefaultMailAppDoesNotHoldTheMainThread) {
  WebKitWebView* v = app_->main_view;
  kw::test::TempDir bin;
  const std::string path = std::getenv("PATH");
  const auto started = bin / "started", go = bin / "go";
  // A desktop tool that takes its time: it runs until the test lets it finish (or gives up).
  kw::test::write_file(bin / "xdg-settings", "#!/bin/sh\n: > " + started.string() + "\ni=0\nwhile [ ! -e " +
                                                 go.string() +
                                                 " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                                 "exit 0\n");
  std::filesystem::permissions(bin / "xdg-settings", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  start_invoke(v, "__default", "make_default_mail_app", Json::object());
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(started); }));
  // The tool is still running, and the page still runs script and hears no answer yet.
  EXPECT_EQ(answer_of(v, "__default"), "pending");
  kw::test::write_file(go, "");
  EXPECT_EQ(wait_answer(v, "__default"), Json({{"ok", "Kestrelwing Mail is your default mail app."}}));
  ::setenv("PATH", path.c_str(), 1);
}

// "Make default" with the desktop's own tool, as a GNOME desktop runs it, on the entry set-up
// wrote: the tool accepts the entry, and the desktop then names it the mailto handler.
TEST_F(Shell, MakeDefaultMailAppWithTheDesktopsOwnTool) {
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  EXPECT_EQ(invoke(app_->main_view, "make_default_mail_app", Json::object()),
            Json({{"ok", "Kestrelwing Mail is your default mail app."}}));
  int status = -1;
  EXPECT_EQ(run_program({"xdg-settings", "get", "default-url-scheme-handler", "mailto"}, &status),
            "com.kestrelwing.mail.desktop\n");
  EXPECT_EQ(status, 0);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ensure_desktop_entry(app_->context.app);  // the tool may have added a type of its own
}

// Run from an AppImage, the desktop's entries start the image, not the program in the image's
// mount, which is gone once the program ends.
TEST_F(Shell, TheEntriesOfAnAppImageStartTheImage) {
  const kw::config::ApplicationConfig& cfg = app_->context.app;
  kw::test::TempDir apps;
  const auto image = apps / "Kestrelwing Mail.AppImage";
  kw::test::write_file(image, "");
  ::setenv("APPIMAGE", image.c_str(), 1);
  ensure_desktop_entry(cfg);
  const auto entry = std::filesystem::path(g_get_user_data_dir()) / "applications" / cfg.desktop_entry;
  EXPECT_NE(kw::test::read_file(entry).find("\nExec=\"" + image.string() + "\" %U\n"), std::string::npos);
  const auto login = std::filesystem::path(g_get_user_config_dir()) / "autostart" / cfg.desktop_entry;
  EXPECT_EQ(invoke(app_->main_view, "plugin:autostart|enable", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_NE(kw::test::read_file(login).find("\nExec=\"" + image.string() + "\"\n"), std::string::npos);
  EXPECT_EQ(invoke(app_->main_view, "plugin:autostart|disable", Json::object()), Json({{"ok", nullptr}}));

  ::unsetenv("APPIMAGE");
  ensure_desktop_entry(cfg);
  std::error_code ec;
  EXPECT_EQ(kw::test::read_file(entry), desktop_entry_text(cfg, std::filesystem::read_symlink("/proc/self/exe", ec)));
}

// The user's icons follow this build's artwork: one that differs (an older one) is written
// again, one that matches is left as it is.
TEST_F(Shell, TheUsersIconsFollowTheBuild) {
  const kw::config::ApplicationConfig& cfg = app_->context.app;
  auto icon = [&](int size) {
    return std::filesystem::path(g_get_user_data_dir()) / "icons" / "hicolor" /
           (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (cfg.identifier + ".png");
  };
  auto pixels_of = [](GdkPixbuf* pixbuf) {
    std::string out;
    if (pixbuf == nullptr) return out;
    GBytes* bytes = gdk_pixbuf_read_pixel_bytes(pixbuf);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out.assign(data, size);
    g_bytes_unref(bytes);
    g_object_unref(pixbuf);
    return out;
  };
  struct stat before {};
  ASSERT_EQ(::stat(icon(32).c_str(), &before), 0);
  GdkPixbuf* old_art = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
  gdk_pixbuf_fill(old_art, 0xff0000ff);
  ASSERT_TRUE(gdk_pixbuf_save(old_art, icon(128).c_str(), "png", nullptr, nullptr));
  g_object_unref(old_art);

  ensure_desktop_entry(cfg);
  EXPECT_EQ(pixels_of(gdk_pixbuf_new_from_file(icon(128).c_str(), nullptr)), pixels_of(app_icon(128)));
  struct stat after {};
  ASSERT_EQ(::stat(icon(32).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// WebKit keeps what pages store and its caches in the application's own data and cache folders,
// the app's page and other pages each in their own.
TEST_F(Shell, WebKitKeepsItsDataInTheApplicationsFolders) {
  const kw::config::ApplicationConfig& cfg = app_->context.app;
  auto folders_of = [](WebKitWebView* view) {
    WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
    const gchar* data = webkit_website_data_manager_get_base_data_directory(m);
    const gchar* cache = webkit_website_data_manager_get_base_cache_directory(m);
    return Json::array({data ? data : "", cache ? cache : ""});
  };
  EXPECT_EQ(folders_of(app_->main_view), Json::array({(data_folder(cfg) / "webkit" / "app").string(),
                                                      (cache_folder(cfg) / "webkit" / "app").string()}));
  WebKitWebView* other = new_plain_webview(cfg);
  g_object_ref_sink(other);
  EXPECT_EQ(folders_of(other), Json::array({(data_folder(cfg) / "webkit" / "web").string(),
                                            (cache_folder(cfg) / "webkit" / "web").string()}));
  g_object_unref(other);
  // WebKit's own folders (named after the program) were never made.
  for (const std::string base : {g_get_user_data_dir(), g_get_user_cache_dir()})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(base) / g_get_prgname())) << base;
}

// A file manager on the session bus, on a thread and a connection of its own, that holds each
// ShowItems call until the test lets it answer.
class SlowFileManager {
 public:
  SlowFileManager() {
    thread_ = std::thread([this] { run(); });
    wait_for([&] { return state() != 0; });
  }
  ~SlowFileManager() {
    stop_ = true;
    if (context_ != nullptr) g_main_context_wakeup(context_);
    thread_.join();
  }
  bool owned() { return state() == 1; }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return held_ != nullptr;
  }
  // Answers the held call: as the file manager does, or with a failure.
  void answer(bool ok) {
    std::lock_guard lock(mutex_);
    if (held_ == nullptr) return;
    if (ok)
      g_dbus_method_invocation_return_value(held_, nullptr);
    else
      g_dbus_method_invocation_return_dbus_error(held_, "org.freedesktop.DBus.Error.Failed", "no window");
    held_ = nullptr;
  }

 private:
  int state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set_state(int s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    context_ = context;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address == nullptr
                               ? nullptr
                               : g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, nullptr);
    g_free(address);
    if (bus == nullptr) {
      set_state(2);
    } else {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
          "</method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer self) {
            auto* fm = static_cast<SlowFileManager*>(self);
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            std::lock_guard lock(fm->mutex_);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(iter, "&s", &uri)) fm->uris_.emplace_back(uri);
            g_variant_iter_free(iter);
            fm->held_ = invocation;
          },
          nullptr,
          nullptr,
          {}};
      guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
      guint name = g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<SlowFileManager*>(self)->set_state(1); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<SlowFileManager*>(self)->set_state(2); },
          this, nullptr);
      while (!stop_) g_main_context_iteration(context, TRUE);
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(bus, object);
      g_dbus_node_info_unref(node);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<GMainContext*> context_{nullptr};
  std::mutex mutex_;
  int state_ = 0;  // 0 starting, 1 owns the name, 2 failed
  std::vector<std::string> uris_;
  GDBusMethodInvocation* held_ = nullptr;
};

TEST_F(Shell, RevealInFolderWaitsForTheFileManagerWithoutHoldingTheMainThread) {
  WebKitWebView* v = app_->main_view;
  SlowFileManager fm;
  ASSERT_TRUE(fm.owned());
  for (bool shown : {true, false}) {  // a file manager that fails leaves the folder to the desktop
    start_invoke(v, "__reveal", "plugin:opener|reveal_item_in_dir", {{"path", "/tmp/kw gui/report.txt"}});
    ASSERT_TRUE(wait_for([&] { return fm.holding(); }));
    // The file manager holds its answer; the page still runs script and hears none yet.
    EXPECT_EQ(answer_of(v, "__reveal"), "pending");
    fm.answer(shown);
    EXPECT_EQ(wait_answer(v, "__reveal"), Json({{"ok", nullptr}}));
  }
  EXPECT_EQ(fm.uris(), std::vector<std::string>(2, "file:///tmp/kw%20gui/report.txt"));
}

TEST_F(Shell, TheLogsSaveDialogSavesWhereTheUserConfirmed) {
  WebKitWebView* v = app_->main_view;
  kw::test::TempDir dir;
  kw::test::write_file(dir / "logs.txt", "kept");
  // The page's logs dialog suggests a ".txt" name; the user types another.
  auto save_as = [&](const std::string& typed) {
    start_invoke(v, "__save", "plugin:dialog|save", {{"defaultPath", "kestrelwing-mail-logs-2025-03-01.txt"}});
    GtkFileChooser* chooser = nullptr;
    EXPECT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
    if (chooser == nullptr) return;
    EXPECT_STREQ(gtk_file_chooser_get_current_name(chooser), "kestrelwing-mail-logs-2025-03-01.txt");
    save_in(chooser, dir.path(), typed);
  };
  auto asked = [&](GtkResponseType response) {
    GtkMessageDialog* question = nullptr;
    EXPECT_TRUE(wait_for([&] { return (question = shown_message_dialog()) != nullptr; }));
    if (question == nullptr) return std::string();
    gchar* text = nullptr;
    g_object_get(question, "text", &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(question), response);
    return out;
  };

  // "logs" is saved as "logs.txt", which exists: the user is asked, and No saves nothing.
  save_as("logs");
  EXPECT_NE(asked(GTK_RESPONSE_CANCEL).find("\u201clogs.txt\u201d already exists"), std::string::npos);
  EXPECT_EQ(wait_answer(v, "__save"), Json({{"ok", nullptr}}));
  EXPECT_FALSE(kw::grants::may_write(dir / "logs.txt"));
  EXPECT_FALSE(kw::grants::may_write(dir / "logs"));

  // Replace: the answer is the confirmed path, and the logs are written there and nowhere else.
  save_as("logs");
  asked(GTK_RESPONSE_ACCEPT);
  const Json replaced = wait_answer(v, "__save");
  EXPECT_EQ(replaced, Json({{"ok", (dir / "logs.txt").string()}}));
  Json saved = invoke(v, "mail", {{"method", "saveLogs"}, {"args", {{"path", replaced["ok"]}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  EXPECT_EQ(saved["ok"]["path"], (dir / "logs.txt").string());
  EXPECT_TRUE(kw::test::read_file(dir / "logs.txt").starts_with("Kestrelwing Mail"));

  // A new name is completed without a question; a name the export keeps stays as typed.
  for (auto [typed, answered] : {std::pair{"fresh", "fresh.txt"}, std::pair{"notes.LOG", "notes.LOG"}}) {
    save_as(typed);
    EXPECT_EQ(wait_answer(v, "__save"), Json({{"ok", (dir / answered).string()}})) << typed;
    EXPECT_EQ(shown_message_dialog(), nullptr);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(Shell, ASandboxedChildFrameIsNeverAnswered) {
  WebKitWebView* v = app_->main_view;
  *app_->state->keep_in_tray.lock() = true;
  // A page of the app's origin with a sandboxed frame that runs a script of its own, as the
  // message body's frame will: it finds the handler WebKit exposes to frames and posts to it.
  const std::string child =
      "<script>"
      "const report = (r) => parent.postMessage(JSON.stringify(r), '*');"
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kw;"
      "const out = {handler: !!h, bridge: typeof window.__KW__};"
      "try { out.parent = typeof parent.__KW__; } catch (e) { out.parent = 'blocked'; }"
      "const call = JSON.stringify({cmd: 'set_keep_in_tray', args: {on: false}});"
      "const tries = h ? [call, '0'.repeat(64) + call, {cmd: 'set_keep_in_tray', args: {on: false}}] : [];"
      "Promise.all(tries.map((m) => h.postMessage(m).then((r) => ({reply: r === undefined ? 'none' : r}),"
      "  (e) => ({failed: String(e)})))).then((replies) => { out.replies = replies; report(out); });"
      "</script>";
  std::string child_text = Json(child).dump();
  for (std::size_t at = 0; (at = child_text.find("</", at)) != std::string::npos; at += 3)
    child_text.insert(at + 1, "\\");
  const std::string page =
      "<html><body><script>window.addEventListener('message', (e) => { window.__child = e.data; });"
      "const frame = document.createElement('iframe'); frame.sandbox = 'allow-scripts'; frame.srcdoc = " +
      child_text + "; document.body.appendChild(frame);</script></body></html>";
  const Json origin = invoke(v, "api_origin", Json::object());
  webkit_web_view_load_html(v, page.c_str(), "kw-app://localhost/frames.html");
  ASSERT_TRUE(
      wait_for([&] { return page_loaded(v) && std::string(webkit_web_view_get_uri(v)).ends_with("/frames.html"); }));
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return typeof window.__child;") == "string"; }));
  const Json report = run_js(v, "return window.__child;");
  EXPECT_EQ(report["bridge"], "undefined");
  EXPECT_EQ(report["parent"], "blocked");
  // WebKit gives frames the handler too: the nonce is what keeps them out. Each post is left
  // unanswered (WebKit settles it with no value).
  EXPECT_EQ(report["handler"], true);
  EXPECT_EQ(report["replies"], Json::array({{{"reply", "none"}}, {{"reply", "none"}}, {{"reply", "none"}}})) << report;
  EXPECT_TRUE(*app_->state->keep_in_tray.lock());  // nothing ran
  // The top frame's calls work.
  EXPECT_EQ(invoke(v, "api_origin", Json::object()), origin) << report;

  const std::string start = std::string(APP_ORIGIN) + "/";
  webkit_web_view_load_uri(v, start.c_str());
  ASSERT_TRUE(wait_for([&] { return page_loaded(v) && start == webkit_web_view_get_uri(v); }));
  ASSERT_TRUE(front_end_drawn(v));
}

TEST_F(Shell, TrayEntriesFocusTheWindowAndSendMenuEvents) {
  WebKitWebView* v = app_->main_view;
  ASSERT_TRUE(app_->tray);
  run_js(v, "window.__menus = []; window.__KW__.listen('menu', (p) => window.__menus.push(p)); return '';");
  gtk_widget_hide(GTK_WIDGET(app_->main_window));
  ASSERT_TRUE(app_->tray->activate("tray_new"));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app_->main_window)));
  ASSERT_TRUE(app_->tray->activate("tray_pollenroom"));
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return JSON.stringify(window.__menus);").size() == 2; }));
  EXPECT_EQ(run_js(v, "return JSON.stringify(window.__menus);"), Json({"new_message", "pollenroom"}));
  ASSERT_TRUE(app_->tray->activate("tray_open"));
  EXPECT_FALSE(app_->tray->activate("tray_other"));
}

TEST_F(Shell, ASecondWebviewHasNoBridge) {
  WebKitWebView* other = new_plain_webview(app_->context.app);
  g_object_ref_sink(other);
  webkit_web_view_load_html(other, "<html><body>other</body></html>", "kw-app://localhost/");
  ASSERT_TRUE(wait_for([&] { return page_loaded(other); }));
  EXPECT_EQ(run_js(other, "return typeof window.__KW__;"), "undefined");
  EXPECT_EQ(
      run_js(other,
             "return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kw);"),
      "undefined");
  // Events go to the main page only.
  run_js(app_->main_view, "window.__seen = 0; window.__KW__.listen('probe', () => window.__seen++); return '';");
  EXPECT_TRUE(app_->bridge->emit("probe", true));
  ASSERT_TRUE(wait_for([&] { return run_js(app_->main_view, "return window.__seen;") == 1; }));
  EXPECT_EQ(run_js(other, "return typeof window.__KW__;"), "undefined");
  g_object_unref(other);
}

// A development build is no install that updates itself: outside /usr and /opt it is "unknown"
// with mode "off". The commands still answer, with the status's keys in their order.
TEST_F(Shell, TheUpdateCommandsOfABuildThatDoesNotUpdateItself) {
  WebKitWebView* v = app_->main_view;
  const InstallInfo install = detect_install(install_facts());
  ASSERT_NE(install.mode, UpdateMode::InApp);
  EXPECT_EQ(app_->install.kind, install.kind);
  const std::string status = R"({"support":{"mode":")" + std::string(update_mode_name(install.mode)) +
                             R"(","install":")" + install.kind + R"("},"currentVersion":"0.1.30",)" +
                             R"("state":{"state":"idle"}})";
  if (install.kind == "unknown") {
    EXPECT_EQ(status, R"({"support":{"mode":"off","install":"unknown"},"currentVersion":"0.1.30",)"
                      R"("state":{"state":"idle"}})");
  }
  // The answers as the page reads them, keys in their order.
  auto answer_text = [&](const char* command) {
    return run_js(v, std::string("try { return JSON.stringify({ok: JSON.stringify(await window.__KW__.invoke('") +
                         command + "', {}))}); } catch (e) { return JSON.stringify({err: e}); }");
  };
  run_js(v,
         "window.__updates = []; window.__probes = 0;"
         "window.__KW__.listen('update-state', (p) => window.__updates.push(p));"
         "window.__KW__.listen('update-probe', () => window.__probes++); return '';");
  EXPECT_EQ(answer_text("update_status"), Json({{"ok", status}}));
  EXPECT_EQ(answer_text("update_check"), Json({{"ok", status}}));
  // No event follows the check: once its task has ended (the shell's tasks joined, the event
  // forwarder started again), a probe sent after it arrives alone.
  app_->tasks.stop();
  spawn_event_forwarder(*app_);
  emit_event(*app_, "update-probe", Json(true));
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return window.__probes;") == 1; }));
  EXPECT_EQ(run_js(v, "return JSON.stringify(window.__updates);"), Json::array());
  EXPECT_EQ(answer_text("update_status"), Json({{"ok", status}}));

  EXPECT_EQ(invoke(v, "update_restart", Json::object()), Json({{"err", "There is no update ready to install."}}));
  EXPECT_EQ(answer_text("update_status"), Json({{"ok", status}}));
}

TEST_F(Shell, ZClosingFollowsKeepInTrayAndAnOffOriginPageHasNoBridge) {
  // keep_in_tray on: a close request hides the window, which stays.
  *app_->state->keep_in_tray.lock() = true;
  gtk_window_close(app_->main_window);
  ASSERT_TRUE(wait_for([&] { return !gtk_widget_get_visible(GTK_WIDGET(app_->main_window)); }));
  ASSERT_NE(app_->main_window, nullptr);
  focus_main_window(*app_);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app_->main_window)));

  // A page off the app's origin gets neither the bridge nor answers.
  WebKitWebView* view = app_->main_view;
  webkit_web_view_load_html(view, "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
  ASSERT_TRUE(
      wait_for([&] { return page_loaded(view) && std::string(webkit_web_view_get_uri(view)).starts_with("http:"); }));
  EXPECT_EQ(run_js(view, "return typeof window.__KW__;"), "undefined");
  // Posting to the handler by hand gets a refusal, never the command's value.
  Json reply = run_js(
      view,
      "return await window.webkit.messageHandlers.kw.postMessage(JSON.stringify({cmd: 'api_origin', args: {}}));");
  EXPECT_EQ(reply, Json({{"err", "Commands are not available on this page"}}));
  EXPECT_FALSE(app_->bridge->emit("menu", "x"));

  // keep_in_tray off: the close request closes the window.
  *app_->state->keep_in_tray.lock() = false;
  gtk_window_close(app_->main_window);
  ASSERT_TRUE(wait_for([&] { return app_->main_window == nullptr; }));
  EXPECT_FALSE(emit_menu_action(*app_, "new_message"));
  focus_main_window(*app_);  // nothing to show, no crash
}

}  // namespace
