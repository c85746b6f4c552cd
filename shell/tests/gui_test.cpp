// The shell in a real desktop session (run under tests/gui/session.sh: Xvfb, a private session
// bus and an unlocked keyring, fresh HOME and XDG folders): set-up with the secret store and the
// engine, the main window with the embedded page, the bridge, the tray and the close rule.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bridge.hpp"
#include "commands.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/rpc.hpp"
#include "secret.hpp"
#include "shell.hpp"
#include "test_support.hpp"
#include "tray.hpp"

namespace {

using kw::Json;
using namespace kw::shell;

constexpr gint64 TIMEOUT_US = 60'000'000;  // generous: a loaded two-core machine

bool wait_for(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + TIMEOUT_US;
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs an async function body in the view's page and gives its JSON-encoded result.
Json run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          gchar* s = jsc_value_to_string(value);
          o->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          o->text = Json({{"jsError", error ? error->message : "?"}}).dump();
          if (error) g_error_free(error);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(wait_for([&] { return out.done; }));
  Json parsed = Json::parse(out.text, nullptr, false);
  return parsed.is_discarded() ? Json(out.text) : parsed;
}

// {"ok": value} or {"err": value} of one command call from the page.
Json invoke(WebKitWebView* view, const std::string& cmd, const Json& args) {
  return run_js(view, "try { return JSON.stringify({ok: await window.__KW__.invoke(" + Json(cmd).dump() + ", " +
                          args.dump() + ")}); } catch (e) { return JSON.stringify({err: e}); }");
}

bool page_loaded(WebKitWebView* view) {
  return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
}

class Shell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto ctx = kw::config::build_context();
    ASSERT_TRUE(ctx);
    app_ = new App(std::move(*ctx));
    auto ok = setup_app(*app_);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(wait_for([] { return page_loaded(app_->main_view); }));
    // The front end has drawn into its root.
    ASSERT_TRUE(wait_for([] {
      return run_js(app_->main_view, "return document.getElementById('root')?.childElementCount || 0;") != 0;
    }));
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
    EXPECT_TRUE(kw::shell::is_database_key(*made));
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
  struct Snap {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } snap;
  webkit_web_view_get_snapshot(
      app_->main_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Snap*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &snap);
  ASSERT_TRUE(wait_for([&] { return snap.done; }));
  ASSERT_NE(snap.surface, nullptr);
  const std::string png = std::string(KW_SCREENSHOT_DIR) + "/main-window.png";
  EXPECT_EQ(cairo_surface_write_to_png(snap.surface, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(snap.surface);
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
  bool has_settings = false;
  for (const auto& arm : kw::rpc::arms()) has_settings = has_settings || arm.name == "settings";
  Json settings = invoke(v, "mail", {{"method", "settings"}, {"args", Json::object()}});
  if (has_settings) {
    EXPECT_TRUE(settings.contains("ok") && settings["ok"].is_object()) << settings;
  } else {
    EXPECT_EQ(settings["err"]["code"], "unknown_method") << settings;  // reached the engine
  }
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
}

TEST_F(Shell, SmallCommands) {
  WebKitWebView* v = app_->main_view;
  *app_->state->keep_in_tray.lock() = true;
  EXPECT_EQ(invoke(v, "set_keep_in_tray", Json::object()),
            Json({{"err", "invalid args `on` for command `set_keep_in_tray`: command set_keep_in_tray missing "
                          "required key on"}}));
  Json wrong = invoke(v, "set_keep_in_tray", {{"on", "on"}});
  ASSERT_TRUE(wrong["err"].is_string());
  EXPECT_TRUE(wrong["err"].get<std::string>().starts_with("invalid args `on` for command `set_keep_in_tray`: "));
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
  EXPECT_NE(kw::test::read_file(entry).find("Exec=\""), std::string::npos);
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

// The file chooser the native dialog falls back to without a portal, once it is on screen.
GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER(it->data);
  g_list_free(tops);
  return found;
}

TEST_F(Shell, PathsPickedInTheDialogsAreGranted) {
  WebKitWebView* v = app_->main_view;
  kw::test::TempDir dir;
  const auto target = dir / "saved.txt";
  EXPECT_FALSE(kw::grants::may_write(target));
  run_js(v, "window.__save = undefined; window.__KW__.invoke('plugin:dialog|save', {defaultPath: 'saved.txt'})"
            ".then((p) => { window.__save = p; }); return '';");
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
  gtk_file_chooser_set_current_name(chooser, "saved.txt");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return JSON.stringify(window.__save ?? 'pending');") != "pending"; }));
  EXPECT_EQ(run_js(v, "return JSON.stringify(window.__save);"), target.string());
  EXPECT_TRUE(kw::grants::may_write(target));
  EXPECT_FALSE(kw::grants::may_read(target));

  // A cancelled open dialog answers an empty list and grants nothing.
  run_js(v, "window.__open = undefined; window.__KW__.invoke('plugin:dialog|open', {multiple: true, directory: false, "
            "filters: [{name: 'Text', extensions: ['txt']}]}).then((p) => { window.__open = p; }); return '';");
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_for([&] { return run_js(v, "return JSON.stringify(window.__open ?? 'pending');") != "pending"; }));
  EXPECT_EQ(run_js(v, "return JSON.stringify(window.__open);"), Json::array());

  // The message dialog answers true for Yes and false for No.
  for (auto [response, answer] : {std::pair{GTK_RESPONSE_YES, true}, std::pair{GTK_RESPONSE_NO, false}}) {
    run_js(v, "window.__ask = undefined; window.__KW__.invoke('plugin:dialog|message', {message: 'Delete?', title: null, "
              "kind: 'warning', buttons: 'YesNo'}).then((p) => { window.__ask = p; }); return '';");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(wait_for([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* it = tops; it != nullptr; it = it->next)
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) dialog = GTK_WIDGET(it->data);
      g_list_free(tops);
      return dialog != nullptr;
    }));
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
  const Json refused = {{"err", "Your desktop did not accept the change. Set it in your system's default applications."}};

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
  WebKitWebView* other = new_plain_webview();
  g_object_ref_sink(other);
  webkit_web_view_load_html(other, "<html><body>other</body></html>", "kw-app://localhost/");
  ASSERT_TRUE(wait_for([&] { return page_loaded(other); }));
  EXPECT_EQ(run_js(other, "return typeof window.__KW__;"), "undefined");
  EXPECT_EQ(run_js(other, "return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kw);"),
            "undefined");
  // Events go to the main page only.
  run_js(app_->main_view, "window.__seen = 0; window.__KW__.listen('probe', () => window.__seen++); return '';");
  EXPECT_TRUE(app_->bridge->emit("probe", true));
  ASSERT_TRUE(wait_for([&] { return run_js(app_->main_view, "return window.__seen;") == 1; }));
  EXPECT_EQ(run_js(other, "return typeof window.__KW__;"), "undefined");
  g_object_unref(other);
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
  ASSERT_TRUE(wait_for([&] { return page_loaded(view) && std::string(webkit_web_view_get_uri(view)).starts_with("http:"); }));
  EXPECT_EQ(run_js(view, "return typeof window.__KW__;"), "undefined");
  // Posting to the handler by hand gets a refusal, never the command's value.
  Json reply = run_js(view, "return await window.webkit.messageHandlers.kw.postMessage(JSON.stringify({cmd: 'api_origin', args: {}}));");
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
