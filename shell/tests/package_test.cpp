// The Debian package, made by CPack from this build as `make deb` makes it, in a private desktop
// session (tests/gui/session.sh): the checks Debian's tools make of it, the files it installs
// (unpacked into a folder of the test) and the install kind its program detects; and a program
// run from an installation, with the desktop reading the installed entry.
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/desktop_entry.hpp"
#include "core/facts.hpp"
#include "gui_support.hpp"
#include "test_support.hpp"

namespace {

using namespace kw::shell;
using namespace kw::test::gui;
namespace fs = std::filesystem;

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    auto ctx = kw::config::build_context();
    ASSERT_TRUE(ctx);
    config_ = new kw::config::ApplicationConfig(ctx->app);
    work_ = new kw::test::TempDir();
    int status = -1;
    const std::string out = (*work_ / "out").string();
    const std::string made =
        run_program({KW_CPACK, "--config", KW_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", out.c_str()}, &status);
    ASSERT_EQ(status, 0) << made;
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().extension() == ".deb") deb_ = new fs::path(entry.path());
    ASSERT_NE(deb_, nullptr) << made;
    root_ = new fs::path(*work_ / "root");
    ASSERT_EQ((run_command({"dpkg-deb", "-x", deb_->c_str(), root_->c_str()})), 0);
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  // A program's exit status; its output goes to the test's log.
  static int run_command(const std::vector<const char*>& argv) {
    int status = -1;
    std::cout << run_program(argv, &status);
    return status;
  }
  static fs::path installed(const std::string& path) { return *root_ / path; }

  static kw::config::ApplicationConfig* config_;
  static kw::test::TempDir* work_;
  static fs::path* deb_;
  static fs::path* root_;
};
kw::config::ApplicationConfig* Package::config_ = nullptr;
kw::test::TempDir* Package::work_ = nullptr;
fs::path* Package::deb_ = nullptr;
fs::path* Package::root_ = nullptr;

TEST_F(Package, DebiansChecksFindNoError) {
  // lintian fails on errors (and not on warnings, which it prints).
  EXPECT_EQ(run_command({"lintian", "--no-tag-display-limit", deb_->c_str()}), 0);
  const fs::path entry = installed("usr/share/applications/" + config_->desktop_entry);
  EXPECT_EQ(run_command({"desktop-file-validate", entry.c_str()}), 0);
  const fs::path metainfo = installed("usr/share/metainfo/" + config_->identifier + ".metainfo.xml");
  EXPECT_EQ(run_command({"appstreamcli", "validate", "--no-net", metainfo.c_str()}), 0);
}

TEST_F(Package, ItsFilesLieWhereDebianExpectsThem) {
  const std::string icons = "usr/share/icons/hicolor/";
  const std::string png = "/apps/" + config_->identifier + ".png";
  const std::set<std::string> expected = {
      "usr/bin/kestrelwing-mail",
      "usr/share/applications/" + config_->desktop_entry,
      icons + "32x32" + png,
      icons + "128x128" + png,
      icons + "256x256" + png,
      "usr/share/metainfo/" + config_->identifier + ".metainfo.xml",
      "usr/share/doc/kestrelwing-mail/copyright",
      "usr/share/doc/kestrelwing-mail/changelog.gz",
  };
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(*root_))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), *root_).string());
  EXPECT_EQ(files, expected);
  // The agents tool's script belongs in this folder; the tool is not shipped.
  EXPECT_TRUE(fs::is_directory(installed("usr/share/kestrelwing-mail")));
  EXPECT_EQ(fs::status(installed("usr/bin/kestrelwing-mail")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  // The entry is the one the program writes, naming the installed program.
  EXPECT_EQ(kw::test::read_file(installed("usr/share/applications/" + config_->desktop_entry)),
            desktop_entry_text(*config_, "/usr/bin/kestrelwing-mail"));
  // The icons are the program's own, at their sizes.
  for (int size : ICON_SIZES) {
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(installed(icons + name + png).c_str(), nullptr);
    ASSERT_NE(icon, nullptr) << name;
    GdkPixbuf* own = app_icon(size);
    GBytes* a = gdk_pixbuf_read_pixel_bytes(icon);
    GBytes* b = gdk_pixbuf_read_pixel_bytes(own);
    EXPECT_TRUE(g_bytes_equal(a, b)) << name;
    g_bytes_unref(a);
    g_bytes_unref(b);
    g_object_unref(icon);
    g_object_unref(own);
  }

  // What dpkg-shlibdeps found, what the program uses unlinked, and the scripts that tell the
  // desktop's caches.
  const std::string depends = run_program({"dpkg-deb", "-f", deb_->c_str(), "Depends"});
  for (const char* library : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "libcurl4", "libc6"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  EXPECT_NE(run_program({"dpkg-deb", "-f", deb_->c_str(), "Recommends"}).find("gnome-keyring"), std::string::npos);
  const fs::path control = *work_ / "control";
  ASSERT_EQ(run_command({"dpkg-deb", "-e", deb_->c_str(), control.c_str()}), 0);
  for (const char* script : {"postinst", "postrm"}) {
    const std::string text = kw::test::read_file(control / script);
    EXPECT_NE(text.find("update-desktop-database"), std::string::npos) << script;
    EXPECT_NE(text.find("gtk-update-icon-cache"), std::string::npos) << script;
  }
}

TEST_F(Package, ItsProgramKnowsItIsADebInstall) {
  for (const char* name : {"APPIMAGE", "FLATPAK_ID", "SNAP"}) ::unsetenv(name);
  const InstallInfo from_package = detect_install(install_facts_of(installed("usr/bin/kestrelwing-mail")));
  EXPECT_EQ(from_package.kind, "deb");
  EXPECT_EQ(from_package.mode, UpdateMode::InApp);
  // The build's own program was not packaged.
  EXPECT_NE(detect_install(install_facts_of(KW_PROGRAM)).kind, "deb");
}

// Run from an installation (`cmake --install` into a folder of the test) whose entry the desktop
// reads, the program writes no entry or icon of the user's that would shadow it, and registers
// its schemes through the installed entry, which names the installed program.
TEST_F(Package, AnInstalledProgramUsesTheInstalledEntry) {
  const fs::path prefix = *work_ / "installed" / "usr";
  ASSERT_EQ(
      run_command({KW_CMAKE, "--install", KW_BUILD_DIR, "--prefix", prefix.c_str(), "--component", "kestrelwing-mail"}),
      0);
  const fs::path program = prefix / "bin" / "kestrelwing-mail";
  EXPECT_EQ(kw::test::read_file(prefix / "share" / "applications" / config_->desktop_entry),
            desktop_entry_text(*config_, program));
  ::setenv("XDG_DATA_DIRS", ((prefix / "share").string() + ":/usr/local/share:/usr/share").c_str(), 1);
  ::setenv("KW_API_BASE", "http://127.0.0.1:9/v1", 1);
  const char* argv[] = {program.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* app = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
  ASSERT_NE(app, nullptr) << (error ? error->message : "");
  auto handler = [] { return run_program({"gio", "mime", "x-scheme-handler/mailto"}); };
  EXPECT_TRUE(wait_for([&] { return handler().find(config_->desktop_entry) != std::string::npos; })) << handler();

  const fs::path user = g_get_user_data_dir();
  EXPECT_FALSE(fs::exists(user / "applications" / config_->desktop_entry));
  EXPECT_FALSE(fs::exists(user / "icons"));

  int status = -1;
  run_program({"gdbus", "call", "--session", "--dest", config_->identifier.c_str(), "--object-path",
               "/com/kestrelwing/mail", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
              &status);
  EXPECT_EQ(status, 0);
  bool ended = false;
  g_subprocess_wait_async(
      app, nullptr, [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &ended);
  EXPECT_TRUE(wait_for([&] { return ended; }));
  if (!ended) g_subprocess_force_exit(app);
  EXPECT_TRUE(g_subprocess_get_if_exited(app) && g_subprocess_get_exit_status(app) == 0);
  g_object_unref(app);
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
