// Launch arguments, second launches and the desktop's links in a real desktop session
// (tests/gui/session.sh): this process holds the application's id on the session bus, as the
// running instance does, and the page hears what arrives. The process clock is a manual one,
// so the first launch's 1.5 s hand-offs are moved on by hand.
#include <cstdlib>
#include <filesystem>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "kw_base/time.hpp"
#include "launch/launch_args.hpp"
#include "launch/pollenroom.hpp"
#include "test_support.hpp"
#include "window/events.hpp"
#include "window/shell.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;
namespace fs = std::filesystem;

kw::time::ManualClock* clock_ = nullptr;

class Launches : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    clock_ = new kw::time::ManualClock();
    kw::time::set_clock(clock_);
    auto ctx = kw::config::build_context();
    ASSERT_TRUE(ctx);
    app_ = new App(std::move(*ctx));
    GtkApplication* gtk = new_application(*app_);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(gtk), nullptr, &error)) << (error ? error->message : "");
    ASSERT_FALSE(g_application_get_is_remote(G_APPLICATION(gtk)));
    app_->set_up = true;
    auto ok = setup_app(*app_);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(wait_for([] { return page_loaded(app_->main_view); }));
    ASSERT_TRUE(front_end_drawn(app_->main_view));
    run_js(app_->main_view,
           "window.__heard = []; window.__probes = 0;"
           "for (const name of ['open-url', 'menu']) window.__KW__.listen(name, (p) => window.__heard.push([name, p]));"
           "window.__KW__.listen('probe', () => window.__probes++); return '';");
  }

  // What the page heard up to now: a probe sent after everything else arrives last.
  static Json heard() {
    const Json probes = run_js(app_->main_view, "return window.__probes;");
    emit_event(*app_, "probe", Json(true));
    EXPECT_TRUE(wait_for([&] { return run_js(app_->main_view, "return window.__probes;") != probes; }));
    const Json out = run_js(app_->main_view, "return JSON.stringify(window.__heard);");
    run_js(app_->main_view, "window.__heard = []; return '';");
    return out;
  }
  static Json open_url(const std::string& link) { return Json::array({"open-url", link}); }
  static Json menu(const std::string& action) { return Json::array({"menu", action}); }

  static void TearDownTestSuite() {
    if (app_ != nullptr) close_and_settle(app_->main_window);
  }

  static App* app_;
};
App* Launches::app_ = nullptr;

TEST_F(Launches, SecondLaunches) {
  const std::string program = "/usr/bin/kestrelwing-mail";
  struct Case {
    std::vector<std::string> args;  // after the program
    Json heard;
  };
  const std::vector<Case> cases = {
      // One link: the deep-link component takes it, and the page hears it once.
      {{"mailto:someone@example.org"}, Json::array({open_url("mailto:someone@example.org")})},
      {{"kestrelwing-mail://open?id=1"}, Json::array({open_url("kestrelwing-mail://open?id=1")})},
      // Two links: both, unchanged and in order.
      {{"MAILTO:A@example.org", "mailto:b@example.org"},
       Json::array({open_url("MAILTO:A@example.org"), open_url("mailto:b@example.org")})},
      // Pollenroom wins over links.
      {{"--pollenroom", "mailto:x@example.org"}, Json::array({menu("pollenroom")})},
      {{"mailto:x@example.org", "--pollenroom=#/new"}, Json::array({menu("pollenroom")})},
      // The empty route is refused; Pollenroom is still shown.
      {{"--pollenroom="}, Json::array({menu("pollenroom")})},
      // Nothing to hand on: the window only comes forward.
      {{}, Json::array()},
      {{"--Pollenroom", "--pollenroomx"}, Json::array()},
      {{"https://example.org/", " mailto:x@example.org"}, Json::array()},
  };
  for (const auto& c : cases) {
    *app_->pollenroom->pending_route.lock() = std::nullopt;
    gtk_widget_hide(GTK_WIDGET(app_->main_window));
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    handle_second_instance(*app_, args, "/tmp");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app_->main_window))) << Json(c.args).dump();
    EXPECT_EQ(heard(), c.heard) << Json(c.args).dump();
  }
  // "--pollenroom=#/new" keeps its route for the view that does not exist yet.
  handle_second_instance(*app_, {program, "--pollenroom=#/new"}, "/tmp");
  EXPECT_EQ(*app_->pollenroom->pending_route.lock(), "#/new");
  handle_second_instance(*app_, {program, "--pollenroom=#/no way"}, "/tmp");
  EXPECT_EQ(*app_->pollenroom->pending_route.lock(), "#/new");
  EXPECT_EQ(heard(), Json::array({menu("pollenroom"), menu("pollenroom")}));
}

// The desktop's activation of the running application (Activate on the session bus, as
// `gapplication launch` sends it) shows the hidden window, as a second launch does.
TEST_F(Launches, TheDesktopsActivationShowsTheWindow) {
  GtkWidget* window = GTK_WIDGET(app_->main_window);
  gtk_widget_hide(window);
  ASSERT_TRUE(wait_for([&] { return !gtk_widget_get_mapped(window); }));
  int status = -1;
  run_program({"gapplication", "launch", app_->context.app.identifier.c_str()}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(wait_for([&] { return gtk_widget_get_mapped(window); }));
  EXPECT_EQ(heard(), Json::array());
}

// The second launch's working folder (mostly the user's home) stays out of the log.
TEST_F(Launches, ASecondLaunchKeepsItsWorkingFolderOutOfTheLog) {
  const fs::path log = app_->data_dir / "logs" / "mail.log";
  auto launches = [&] {
    const std::string text = kw::test::read_file(log);
    std::size_t n = 0;
    for (auto at = text.find("second launch"); at != std::string::npos; at = text.find("second launch", at + 1)) ++n;
    return n;
  };
  const std::size_t before = launches();
  // A folder of its own name: the log shortens a home path, so the name is looked for.
  const std::string name = "kw-launch-folder-" + std::to_string(::getpid());
  handle_second_instance(*app_, {"/usr/bin/kestrelwing-mail"}, "/home/someone/" + name);
  ASSERT_TRUE(wait_for([&] { return launches() == before + 1; }));
  EXPECT_EQ(kw::test::read_file(log).find(name), std::string::npos);
  EXPECT_EQ(heard(), Json::array());
}

TEST_F(Launches, DeepLinkEvents) {
  on_deep_link_urls(*app_, R"(["MAILTO:someone@example.org", "kestrelwing-mail://x"])");
  EXPECT_EQ(heard(), Json::array({open_url("mailto:someone@example.org"), open_url("kestrelwing-mail://x")}));
  on_deep_link_urls(*app_, R"(["mailto:someone@example.org", 5])");
  on_deep_link_urls(*app_, R"("mailto:someone@example.org")");
  EXPECT_EQ(heard(), Json::array());
}

TEST_F(Launches, TheFirstLaunchHandsOnAfterSetUp) {
  auto first_launch = [&](std::vector<std::string> args) {
    app_->args = std::move(args);
    app_->deep_links.reset();
    const std::size_t waits = clock_->waits();
    handle_launch_args(*app_);
    listen_deep_links(*app_);
    hand_off_start_urls(*app_);
    return waits;
  };
  // One link: 1.5 s after set-up.
  std::size_t waits = first_launch({"mailto:first@example.org"});
  ASSERT_TRUE(clock_->wait_for_waits(waits + 1));
  EXPECT_EQ(heard(), Json::array());
  clock_->advance(1499);
  EXPECT_EQ(heard(), Json::array());
  clock_->advance(1);
  ASSERT_TRUE(wait_for([] { return run_js(app_->main_view, "return window.__heard.length;") == 1; }));
  EXPECT_EQ(heard(), Json::array({open_url("mailto:first@example.org")}));

  // Two links: none, and nothing waits.
  waits = first_launch({"mailto:a@example.org", "mailto:b@example.org"});
  EXPECT_EQ(clock_->waits(), waits);
  clock_->advance(1500);
  EXPECT_EQ(heard(), Json::array());

  // The Pollenroom flag: the route is kept at once, Pollenroom shown 1.5 s later.
  *app_->pollenroom->pending_route.lock() = std::nullopt;
  waits = first_launch({"--pollenroom=#/approvals"});
  EXPECT_EQ(*app_->pollenroom->pending_route.lock(), "#/approvals");
  ASSERT_TRUE(clock_->wait_for_waits(waits + 1));
  EXPECT_EQ(heard(), Json::array());
  clock_->advance(1500);
  ASSERT_TRUE(wait_for([] { return run_js(app_->main_view, "return window.__heard.length;") == 1; }));
  EXPECT_EQ(heard(), Json::array({menu("pollenroom")}));

  // A first-launch argument that is not UTF-8 is neither kind.
  waits = first_launch({"--pollenroom=\xff"});
  EXPECT_EQ(clock_->waits(), waits);
}

// Whether the program started by the desktop in this session still runs (it goes once it has
// handed its link over).
bool second_instance_running() {
  const std::string home = std::string("HOME=") + g_get_home_dir();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) != fs::path(KW_PROGRAM)) continue;
    const std::string environ = kw::test::read_file(entry.path() / "environ");
    for (std::size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
      if (environ.compare(at, environ.find('\0', at) - at, home) == 0) return true;
      if (environ.find('\0', at) == std::string::npos) break;
    }
  }
  return false;
}

TEST_F(Launches, TheDesktopOpensMailtoLinksInTheRunningWindow) {
  const kw::config::ApplicationConfig& cfg = app_->context.app;
  const fs::path entry = fs::path(g_get_user_data_dir()) / "applications" / cfg.desktop_entry;
  // The entry set-up wrote names this test program; one naming the real program replaces it.
  EXPECT_NE(kw::test::read_file(entry).find("MimeType=x-scheme-handler/mailto;x-scheme-handler/kestrelwing-mail;\n"),
            std::string::npos);
  ensure_desktop_entry(cfg, KW_PROGRAM);
  EXPECT_EQ(kw::test::read_file(entry), desktop_entry_text(cfg, KW_PROGRAM));
  EXPECT_NE(kw::test::read_file(entry).find("\nExec=" + desktop_exec_quote(KW_PROGRAM) + " %U\n"), std::string::npos);
  register_deep_link_schemes(*app_);
  EXPECT_NE(run_program({"gio", "mime", "x-scheme-handler/mailto"}).find("com.kestrelwing.mail.desktop"),
            std::string::npos);
  EXPECT_NE(run_program({"gio", "mime", "x-scheme-handler/kestrelwing-mail"}).find("com.kestrelwing.mail.desktop"),
            std::string::npos);

  // The desktop starts the program, which hands the link to this instance and ends.
  run_program({"gio", "open", "mailto:someone@example.org"});
  ASSERT_TRUE(wait_for([] { return run_js(app_->main_view, "return window.__heard.length;") != 0; }));
  EXPECT_EQ(heard(), Json::array({open_url("mailto:someone@example.org")}));
  EXPECT_TRUE(wait_for([] { return !second_instance_running(); }));
}

}  // namespace
