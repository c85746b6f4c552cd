// The Pollenroom view in a real desktop session (tests/gui/session.sh): the launcher starts the
// fake tool on the real Node.js, and its page is laid over the main window. The process clock is
// a manual one, so the route delay and the stop's waits are moved on by hand.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gdk/gdk.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "kw_base/time.hpp"
#include "launch/pollenroom.hpp"
#include "test_support.hpp"
#include "window/bridge.hpp"
#include "window/shell.hpp"
#include "window/shell_pollenroom.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;
namespace fs = std::filesystem;

kw::time::ManualClock* clock_ = nullptr;

// Moves the clock on while a blocking call runs on the main thread.
class Pacer {
 public:
  Pacer()
      : thread_([](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (clock_->sleepers() > 0) clock_->advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}

 private:
  std::jthread thread_;
};

class Pollenroom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    clock_ = new kw::time::ManualClock();
    kw::time::set_clock(clock_);
    work_ = new kw::test::TempDir();
    ::setenv("KW_AGENTS_SCRIPT", KW_FAKE_AGENTS_JS, 1);
    ::setenv("KW_FAKE_AGENTS_PIDFILE", (*work_ / "tool.pid").c_str(), 1);
    ::setenv("SHELL", (*work_ / "no-shell").c_str(), 1);
    // The desktop's opener for web and mail links: a program that writes down what it got.
    const fs::path apps = fs::path(g_get_user_data_dir()) / "applications";
    const fs::path opener = *work_ / "opener";
    kw::test::write_file(opener, "#!/bin/sh\necho \"$1\" >> " + (*work_ / "opened").string() + "\n");
    fs::permissions(opener, fs::perms::owner_all);
    kw::test::write_file(apps / "kw-fake-opener.desktop",
                         "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" + opener.string() +
                             " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
    auto ctx = kw::config::build_context();
    ASSERT_TRUE(ctx);
    app_ = new App(std::move(*ctx));
    auto ok = setup_app(*app_);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(wait_for([] { return page_loaded(app_->main_view); }));
    ASSERT_TRUE(front_end_drawn(app_->main_view));
    GDesktopAppInfo* fake = g_desktop_app_info_new("kw-fake-opener.desktop");
    ASSERT_NE(fake, nullptr);
    for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto"})
      ASSERT_TRUE(g_app_info_set_as_default_for_type(G_APP_INFO(fake), type, nullptr));
    g_object_unref(fake);
    run_js(app_->main_view,
           "window.__rooms = []; window.__menus = [];"
           "window.__KW__.listen('pollenroom', (p) => window.__rooms.push(p));"
           "window.__KW__.listen('menu', (p) => window.__menus.push(p)); return '';");
  }

  static WebKitWebView* view() { return app_->pollenroom_view; }
  static Json rooms() { return run_js(app_->main_view, "return JSON.stringify(window.__rooms);"); }
  static std::string opened() { return kw::test::read_file(*work_ / "opened"); }
  static pid_t tool_pid() { return std::stoi(kw::test::read_file(*work_ / "tool.pid")); }
  // Waits for the launcher's view and its page.
  static void wait_view_loaded() {
    ASSERT_TRUE(wait_for([] { return view() != nullptr; }));
    ASSERT_TRUE(wait_for([] {
      const gchar* uri = webkit_web_view_get_uri(view());
      return page_loaded(view()) && uri != nullptr && std::string(uri).starts_with("http://127.0.0.1:");
    }));
  }
  // Stops the child (the main thread blocks meanwhile) and closes the view, for a fresh launch.
  static void stop_and_close() {
    {
      // The launcher notices the stop at its next poll of the clock.
      Pacer pacer;
      app_->pollenroom->stop();
      ASSERT_TRUE(app_->pollenroom->wait_idle(60'000));
    }
    if (view() != nullptr) gtk_widget_destroy(GTK_WIDGET(view()));
    ASSERT_EQ(view(), nullptr);
  }
  static void start() {
    ASSERT_EQ(invoke(app_->main_view, "pollenroom_start", Json::object()), Json({{"ok", nullptr}}));
  }

  static void TearDownTestSuite() {
    if (app_ != nullptr) close_and_settle(app_->main_window);
  }

  static App* app_;
  static kw::test::TempDir* work_;
};
App* Pollenroom::app_ = nullptr;
kw::test::TempDir* Pollenroom::work_ = nullptr;

TEST_F(Pollenroom, AFirstLaunchWithEarlyPlacementRouteAndTheme) {
  WebKitWebView* main = app_->main_view;
  EXPECT_EQ(invoke(main, "pollenroom_status", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(main, "pollenroom_place", {{"rect", {{"x", 40}, {"y", 60}, {"width", 700}, {"height", 420}}}}),
            Json({{"ok", nullptr}}));
  // The second early route replaces the first; one outside the grammar changes nothing.
  for (const char* route : {"#/new", "#/approvals", "#/no way"})
    EXPECT_EQ(invoke(main, "pollenroom_go", {{"page", route}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(main, "pollenroom_theme", {{"dark", true}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(invoke(main, "pollenroom_theme", {{"dark", "yes"}})["err"].is_string());
  EXPECT_TRUE(invoke(main, "pollenroom_place", {{"rect", "wide"}})["err"].is_string());

  // A login shell that hangs holds the launch in its search: the status is "starting".
  const fs::path shell = *work_ / "slow-shell", shell_pid = *work_ / "shell.pid";
  kw::test::write_file(shell, "#!/bin/sh\necho $$ > " + shell_pid.string() + "\nsleep 60\n");
  fs::permissions(shell, fs::perms::owner_all);
  ::setenv("SHELL", shell.c_str(), 1);
  start();
  ASSERT_TRUE(wait_for([&] { return !kw::test::read_file(shell_pid).empty(); }));
  EXPECT_EQ(invoke(main, "pollenroom_status", Json::object()), Json({{"ok", {{"state", "starting"}}}}));
  // The probe gives up 4 s after it started the shell (whenever its first wait began).
  const pid_t probed = std::stoi(kw::test::read_file(shell_pid));
  ASSERT_TRUE(wait_for([&] {
    if (::kill(probed, 0) != 0) return true;
    clock_->advance(4000);
    return false;
  }));
  ::setenv("SHELL", (*work_ / "no-shell").c_str(), 1);
  wait_view_loaded();
  ASSERT_TRUE(wait_for([] { return rooms().size() == 2; }));
  EXPECT_EQ(rooms(), Json::array({{{"state", "starting"}}, {{"state", "open"}}}));
  EXPECT_EQ(invoke(main, "pollenroom_status", Json::object()), Json({{"ok", {{"state", "open"}}}}));

  // Created at the early placement and shown.
  GtkWidget* w = GTK_WIDGET(view());
  EXPECT_STREQ(gtk_widget_get_name(w), "pollenroom");
  EXPECT_TRUE(gtk_widget_get_visible(w));
  EXPECT_EQ(gtk_widget_get_margin_start(w), 40);
  EXPECT_EQ(gtk_widget_get_margin_top(w), 60);
  int width = 0, height = 0;
  gtk_widget_get_size_request(w, &width, &height);
  EXPECT_EQ(width, 700);
  EXPECT_EQ(height, 420);
  // The early theme is applied at the load.
  EXPECT_TRUE(
      wait_for([] { return run_js(view(), "return document.documentElement.getAttribute('data-theme');") == "dark"; }));
  EXPECT_EQ(run_js(view(), "return document.documentElement.classList.contains('dark');"), true);

  // The early route waits 1.5 s after the view was made.
  EXPECT_EQ(run_js(view(), "return location.hash;"), "#/");
  ASSERT_TRUE(clock_->wait_for_sleepers(2));  // the launcher's poll and the route's delay
  clock_->advance(1499);
  EXPECT_EQ(run_js(view(), "return location.hash;"), "#/");
  clock_->advance(1);
  EXPECT_TRUE(wait_for([] { return run_js(view(), "return location.hash;") == "#/approvals"; }));
  // Later routes run at once.
  EXPECT_EQ(invoke(main, "pollenroom_go", {{"page", "#/new"}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_for([] { return run_js(view(), "return location.hash;") == "#/new"; }));

  // The view is a page of its own: no bridge, no handler, and the page's events never reach it.
  EXPECT_EQ(run_js(view(), "return typeof window.__KW__;"), "undefined");
  EXPECT_EQ(run_js(view(),
                   "return typeof (window.webkit && window.webkit.messageHandlers && "
                   "window.webkit.messageHandlers.kw);"),
            "undefined");
  EXPECT_TRUE(app_->bridge->emit("probe", true));

  // A picture of the agents page over the main window.
  ASSERT_TRUE(wait_for([] { return run_js(view(), "return document.readyState;") == "complete"; }));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(app_->main_window));
  ASSERT_NE(gdk, nullptr);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, (std::string(KW_SCREENSHOT_DIR) + "/pollenroom-over-main.png").c_str(), "png",
                              nullptr, nullptr));
  g_object_unref(shot);
}

TEST_F(Pollenroom, PlacementFollowsThePage) {
  WebKitWebView* main = app_->main_view;
  ASSERT_NE(view(), nullptr);
  GtkWidget* w = GTK_WIDGET(view());
  int width = 0, height = 0;
  // An array places like the object; a width of 0.5 gives 1.
  EXPECT_EQ(invoke(main, "pollenroom_place", {{"rect", Json::array({10, 20, 0.5, 300})}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(gtk_widget_get_margin_start(w), 10);
  EXPECT_EQ(gtk_widget_get_margin_top(w), 20);
  gtk_widget_get_size_request(w, &width, &height);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 300);
  EXPECT_TRUE(gtk_widget_get_visible(w));
  // Null, or no rect at all, hides it.
  for (const Json& args : {Json{{"rect", nullptr}}, Json::object()}) {
    EXPECT_EQ(invoke(main, "pollenroom_place", {{"rect", {{"x", 1}, {"y", 1}, {"width", 9}, {"height", 9}}}}),
              Json({{"ok", nullptr}}));
    EXPECT_TRUE(gtk_widget_get_visible(w));
    EXPECT_EQ(invoke(main, "pollenroom_place", args), Json({{"ok", nullptr}}));
    EXPECT_FALSE(gtk_widget_get_visible(w)) << args;
  }
  EXPECT_EQ(*app_->pollenroom->placement.lock(), std::nullopt);

  // A view made without a placement is 1 by 1 at (0, 0), hidden.
  stop_and_close();
  start();
  wait_view_loaded();
  w = GTK_WIDGET(view());
  EXPECT_FALSE(gtk_widget_get_visible(w));
  EXPECT_EQ(gtk_widget_get_margin_start(w), 0);
  EXPECT_EQ(gtk_widget_get_margin_top(w), 0);
  gtk_widget_get_size_request(w, &width, &height);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 1);
  // While the view exists a start only announces "open" again.
  const std::size_t before = rooms().size();
  const pid_t pid = tool_pid();
  start();
  ASSERT_TRUE(wait_for([&] { return rooms().size() == before + 1; }));
  EXPECT_EQ(rooms().back(), Json({{"state", "open"}}));
  EXPECT_EQ(tool_pid(), pid);
  EXPECT_EQ(invoke(main, "pollenroom_place", {{"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 500}}}}),
            Json({{"ok", nullptr}}));
}

TEST_F(Pollenroom, NavigationStaysOnTheWebAndNewWindowsGoToTheDesktop) {
  ASSERT_NE(view(), nullptr);
  const std::string home = webkit_web_view_get_uri(view());
  const std::string port =
      home.substr(std::string("http://127.0.0.1:").size(),
                  home.find('/', std::string("http://127.0.0.1:").size()) - std::string("http://127.0.0.1:").size());
  std::vector<std::string> loads;
  const gulong recorder =
      g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                         if (e == WEBKIT_LOAD_COMMITTED)
                           static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
                       }),
                       &loads);
  // Another http host loads, and gets no theme.
  const std::string other = "http://localhost:" + port + "/";
  run_js(view(), "location.href = " + Json(other).dump() + "; return '';");
  ASSERT_TRUE(wait_for([&] { return page_loaded(view()) && other == webkit_web_view_get_uri(view()); }));
  EXPECT_EQ(run_js(view(), "return document.documentElement.getAttribute('data-theme');"), nullptr);
  // file: is refused; the page stays where it was.
  run_js(view(), "location.href = 'file:///etc/hostname'; return '';");
  run_js(view(), "location.href = " + Json(home).dump() + "; return '';");
  ASSERT_TRUE(wait_for([&] { return page_loaded(view()) && home == webkit_web_view_get_uri(view()); }));
  EXPECT_TRUE(
      wait_for([] { return run_js(view(), "return document.documentElement.getAttribute('data-theme');") == "dark"; }));
  for (const auto& uri : loads) EXPECT_FALSE(uri.starts_with("file:")) << uri;
  g_signal_handler_disconnect(view(), recorder);

  // Links with a target: https and mailto go to the desktop's opener, file: nowhere; no window
  // opens either way. (Script clicks may open windows in this test's view.)
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view()), TRUE);
  GList* tops = gtk_window_list_toplevels();
  const guint windows = g_list_length(tops);
  g_list_free(tops);
  for (const char* id : {"file", "web", "mail"})
    run_js(view(), std::string("document.getElementById('") + id + "').click(); return '';");
  ASSERT_TRUE(wait_for([] {
    const std::string log = opened();
    return log.find("https://example.org/agents") != std::string::npos &&
           log.find("mailto:agents@example.org") != std::string::npos;
  })) << opened();
  EXPECT_EQ(opened().find("file:"), std::string::npos) << opened();
  tops = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(tops), windows);
  g_list_free(tops);
  EXPECT_EQ(webkit_web_view_get_uri(view()), home);
}

TEST_F(Pollenroom, ShowBringsTheWindowBackThenAsksForTheAgentsTab) {
  GtkWindow* w = app_->main_window;
  gtk_window_iconify(w);
  gtk_widget_hide(GTK_WIDGET(w));
  run_js(app_->main_view, "window.__menus = []; return '';");
  pollenroom::show(*app_);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  ASSERT_TRUE(wait_for([] { return run_js(app_->main_view, "return window.__menus.length;") == 1; }));
  EXPECT_EQ(run_js(app_->main_view, "return JSON.stringify(window.__menus);"), Json::array({"pollenroom"}));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  EXPECT_TRUE(wait_for([&] { return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0; }));
}

TEST_F(Pollenroom, AnUpdateRestartWithNothingReadyStopsTheChildFirst) {
  ASSERT_NE(*app_->pollenroom->child.lock(), std::nullopt);
  const pid_t pid = tool_pid();
  ASSERT_EQ(::kill(pid, 0), 0);
  Json answer;
  {
    Pacer pacer;
    answer = invoke(app_->main_view, "update_restart", Json::object());
  }
  EXPECT_EQ(answer, Json({{"err", "There is no update ready to install."}}));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(*app_->pollenroom->child.lock(), std::nullopt);
  // The status and the view stay.
  EXPECT_EQ(invoke(app_->main_view, "pollenroom_status", Json::object()), Json({{"ok", {{"state", "open"}}}}));
  EXPECT_NE(view(), nullptr);
}

TEST_F(Pollenroom, TheEndOfTheRunStopsTheChild) {
  stop_and_close();
  start();
  wait_view_loaded();
  const pid_t pid = tool_pid();
  ASSERT_EQ(::kill(pid, 0), 0);
  {
    Pacer pacer;
    on_run_exit(*app_);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
