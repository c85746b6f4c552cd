// The agents tab of the real front end in the main window, in a real desktop session
// (tests/gui/session.sh): a mailbox signed in on the fake service, and the fake agents tool on the
// real Node.js standing in for Pollenroom. The page starts it, the shell lays its page over the
// tab's pane, and hides, routes and themes it as the page asks. Screenshots of the window land in
// the build folder.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "core/facts.hpp"
#include "engine_fixture.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "gui_app.hpp"
#include "gui_support.hpp"
#include "launch/pollenroom.hpp"
#include "test_support.hpp"
#include "window/shell.hpp"
#include "window/shell_pollenroom.hpp"
#include "window/shell_updates.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;
namespace fs = std::filesystem;

class AgentsTab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    work_ = new kw::test::TempDir();
    ::setenv("KW_AGENTS_SCRIPT", KW_FAKE_AGENTS_JS, 1);
    // The first start fails: the tool ends without its link, after a few lines of log.
    ::setenv("KW_FAKE_AGENTS", "no-link,stderr=3,exit=1", 1);
    // A login shell that hangs holds the first start in its search for a while: "starting".
    const fs::path slow = *work_ / "slow-shell";
    kw::test::write_file(slow, "#!/bin/sh\nsleep 60\n");
    fs::permissions(slow, fs::perms::owner_all);
    ::setenv("SHELL", slow.c_str(), 1);

    kw::auth::after_sign_in_steps() = {};
    fake_ = new kw::test::FakeService();
    boxes_ = new kw::test::FakeMailboxes(*fake_);
    boxes_->add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "Ann", .color = ""});
    fx_ = new kw::test::EngineFixture(fake_->url("/v1"));
    ASSERT_TRUE(kw::auth::sign_in(fx_->engine(), "ann@x.test", "pw", false));
    config_dir_ = new kw::test::TempDir();

    app_ = app_on_engine(fx_->shared(), config_dir_->path());
    ASSERT_NE(app_, nullptr);
    app_->pollenroom = pollenroom::make_launcher(*app_);
    // The desk asks for the updater's status.
    const InstallFacts facts = install_facts();
    app_->install = detect_install(facts);
    make_updates(*app_, facts);
    ASSERT_TRUE(build_main_window(*app_));
    ASSERT_TRUE(wait_for([] { return page_loaded(main()); }));
    ASSERT_TRUE(front_end_drawn(main()));
    ASSERT_TRUE(wait_for([] { return js("return document.querySelectorAll('[role=tab]').length;") == 6; }));
    // The new window's first frames reach the display.
    settle(1500);
  }

  static void TearDownTestSuite() {
    if (app_ == nullptr) return;
    app_->pollenroom->stop();
    app_->pollenroom->wait_idle(60'000);
    close_and_settle(app_->main_window);
  }

  static WebKitWebView* main() { return app_->main_view; }
  static WebKitWebView* view() { return app_->pollenroom_view; }
  static Json js(const std::string& body) { return run_js(main(), body); }
  static void click(const std::string& selector) {
    ASSERT_EQ(js("const el = document.querySelector(" + Json(selector).dump() + "); el?.click(); return !!el;"), true)
        << selector;
  }
  static Json status_line() {
    return js("return document.querySelector('.kw-agents-rail [role=status]').textContent;");
  }
  static void set_dark(bool dark) {
    js(std::string("document.documentElement.classList.toggle('dark', ") + (dark ? "true" : "false") + "); return '';");
  }
  // Turns the main loop for a while, so the page and the view draw what changed.
  static void settle(int ms) {
    const gint64 until = g_get_monotonic_time() + ms * 1000;
    wait_for([&] { return g_get_monotonic_time() >= until; });
  }
  // The window in the light and the dark look.
  static void shoot(const std::string& name) {
    for (const bool dark : {false, true}) {
      set_dark(dark);
      js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return '';");
      settle(600);
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(app_->main_window));
      ASSERT_NE(gdk, nullptr);
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
      ASSERT_NE(shot, nullptr);
      const std::string file = std::string(KW_SCREENSHOT_DIR) + "/" + name + (dark ? "-dark" : "-light") + ".png";
      EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr)) << file;
      g_object_unref(shot);
    }
    set_dark(false);
  }
  // Whether the view is shown exactly over the agents pane (each side within a pixel).
  static bool over_pane() {
    if (view() == nullptr || !gtk_widget_get_visible(GTK_WIDGET(view()))) return false;
    const Json box =
        js("const b = document.querySelector('.kw-agents-pane')?.getBoundingClientRect();"
           "return b ? JSON.stringify([b.left, b.top, b.width, b.height]) : null;");
    if (!box.is_array()) return false;
    GtkWidget* w = GTK_WIDGET(view());
    int width = 0, height = 0;
    gtk_widget_get_size_request(w, &width, &height);
    const double got[] = {double(gtk_widget_get_margin_start(w)), double(gtk_widget_get_margin_top(w)), double(width),
                          double(height)};
    placed_ = box.dump() + " vs " + Json(std::vector<double>(std::begin(got), std::end(got))).dump();
    for (int i = 0; i < 4; ++i) {
      if (std::abs(box[i].get<double>() - got[i]) > 1.0) return false;
    }
    return true;
  }

  static inline App* app_ = nullptr;
  static inline std::string placed_;  // the pane's box against the view's, as last compared
  static inline kw::test::TempDir* work_ = nullptr;
  static inline kw::test::TempDir* config_dir_ = nullptr;
  static inline kw::test::FakeService* fake_ = nullptr;
  static inline kw::test::FakeMailboxes* boxes_ = nullptr;
  static inline kw::test::EngineFixture* fx_ = nullptr;
};

// One story, in order: starting, a failed start with its log, Try again, then the page over the
// pane, hidden under Settings, routed by the rail and themed with the page.
TEST_F(AgentsTab, StartsPollenroomAndKeepsItsPageOverThePane) {
  click("[role=tab][aria-label='Agents']");
  ASSERT_TRUE(wait_for([] { return status_line() == "Starting… the first start takes a while"; }));
  shoot("agents-starting");

  // The hanging shell is given up on; the tool then ends without a link.
  ASSERT_TRUE(wait_for([] { return js("return !!document.querySelector('.kw-agents-error');") == true; }));
  EXPECT_EQ(js("return document.querySelector('.kw-agents-error-title').textContent;"), status_line());
  EXPECT_EQ(view(), nullptr);
  click(".kw-agents-log summary");
  const Json log = js("return document.querySelector('.kw-agents-log pre').textContent;");
  ASSERT_TRUE(log.is_string());
  EXPECT_NE(log.get<std::string>().find("line 3"), std::string::npos) << log;
  shoot("agents-error");

  // Try again, with the tool working now.
  ::unsetenv("KW_FAKE_AGENTS");
  ::setenv("SHELL", (*work_ / "no-shell").c_str(), 1);
  ASSERT_EQ(js("const b = [...document.querySelectorAll('.kw-agents-error button')]"
               ".find((x) => x.textContent === 'Try again'); b?.click(); return !!b;"),
            true);
  ASSERT_TRUE(wait_for([] { return status_line() == "Running"; }));
  ASSERT_TRUE(wait_for([] {
    const gchar* uri = view() ? webkit_web_view_get_uri(view()) : nullptr;
    return uri != nullptr && page_loaded(view()) && std::string(uri).starts_with("http://127.0.0.1:");
  }));
  EXPECT_TRUE(wait_for(over_pane)) << "the tool's page lies over the pane: " << placed_;
  shoot("agents-open");

  // Settings hides the page; closing it shows the page over the pane again.
  click(".kw-account-chip-settings");
  EXPECT_TRUE(wait_for([] { return !gtk_widget_get_visible(GTK_WIDGET(view())); }));
  click("[role=dialog] .kw-dialog-head button, [role=dialog] .kw-drawer-head button");
  EXPECT_TRUE(wait_for(over_pane)) << "shown again after Settings: " << placed_;

  // "New agent" routes the tool's page.
  ASSERT_EQ(js("const b = [...document.querySelectorAll('.kw-agents-page')]"
               ".find((x) => x.textContent === 'New agent'); b?.click(); return !!b && !b.disabled;"),
            true);
  EXPECT_TRUE(wait_for([] { return run_js(view(), "return location.hash;") == "#/new"; }));

  // The page's dark look reaches the tool's page, and so does the light one.
  set_dark(true);
  EXPECT_TRUE(
      wait_for([] { return run_js(view(), "return document.documentElement.classList.contains('dark');") == true; }));
  set_dark(false);
  EXPECT_TRUE(
      wait_for([] { return run_js(view(), "return document.documentElement.classList.contains('dark');") == false; }));

  // Another tab takes the page away.
  click("[role=tab][aria-label='Mail']");
  EXPECT_TRUE(wait_for([] { return !gtk_widget_get_visible(GTK_WIDGET(view())); }));
}

}  // namespace
