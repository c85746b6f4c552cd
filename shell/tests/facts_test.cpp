/*
 * Checks the functions that turn facts about the machine into decisions: a device label from a
 * host name, the tray choice from stored settings, the kind of install with its update mode, and
 * the service address from the environment. The install tests start with the pure decision on
 * filled-in InstallFacts, go on to the folder probe and the recorded package type, and end with
 * install_facts_of and detect_install run together on real files. Some tests change environment
 * variables or a folder's mode, which outlast a single call, so the order of steps inside them
 * matters.
 */
#include "core/facts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace kw::shell;

TEST(DeviceLabel, FromTheHostName) {
  struct Case {
    std::string host, label;
  };
  // Control characters are dropped, not replaced, so a host made only of them gives the same empty
  // label as an empty host. In the row with the trailing y, trimming leaves 79 + 2 + 1 = 82
  // characters, the cut at 80 keeps one space at the end, and the second trim brings it to 79.
  const Case cases[] = {
      {" work-laptop.local ", "work-laptop"},
      {"box.lan.local", "box"},
      {"box.lan.lan.local.local", "box"},
      {"box.local.lan", "box.local"},  // .local first, then .lan, each as often as it occurs
      {"\x01\x02\x1f", ""},
      {"a\tb", "ab"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {" " + std::string(79, 'x') + "  y", std::string(79, 'x')},  // cut at 80, trimmed again
      {"k\xc3\xa4se", "k\xc3\xa4se"},                              // characters, not bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(device_label_from(c.host), c.label) << c.host;
}

TEST(KeepInTray, OnlyExactOnIsOnAndAbsenceIsOn) {
  using Settings = std::map<std::string, std::string>;
  EXPECT_FALSE(keep_in_tray_from(Settings{{"keep_in_tray", "off"}}));
  EXPECT_FALSE(keep_in_tray_from(Settings{{"keep_in_tray", "ON"}}));
  EXPECT_FALSE(keep_in_tray_from(Settings{{"keep_in_tray", " on"}}));
  EXPECT_TRUE(keep_in_tray_from(Settings{{"keep_in_tray", "on"}}));
  EXPECT_TRUE(keep_in_tray_from(Settings{{"theme", "dark"}}));
  // A failed read of the settings counts as a missing key, so the answer is on.
  EXPECT_TRUE(keep_in_tray_from(kw::fail(kw::ApiError::storage("disk"))));
}

TEST(Install, DetectionTable) {
  struct Case {
    InstallFacts facts;
    std::string kind;
    UpdateMode mode;
  };
  // The first row sets flatpak, snap and a /usr path together to fix which one wins. An AppImage
  // updates itself only where its folder is writable. Path prefixes match whole components from
  // the root, so /usrlocal and a relative usr/bin are both unknown.
  const Case cases[] = {
      {{.executable = "/usr/bin/kestrelwing-mail", .flatpak = true, .snap = true},
       "flatpak",
       UpdateMode::PackageManager},
      {{.executable = "/home/u/a", .snap = true}, "snap", UpdateMode::PackageManager},
      {{.executable = "/tmp/x", .appimage = "/home/u/Mail.AppImage", .appimage_dir_writable = true},
       "appimage",
       UpdateMode::InApp},
      {{.executable = "/tmp/x", .appimage = "/ro/Mail.AppImage"}, "appimage", UpdateMode::PackageManager},
      {{.executable = "/usr/bin/x", .package_type = "deb"}, "deb", UpdateMode::InApp},
      {{.executable = "/usr/bin/x", .package_type = "rpm"}, "rpm", UpdateMode::InApp},
      {{.executable = "/usr/bin/kestrelwing-mail"}, "system", UpdateMode::PackageManager},
      {{.executable = "/opt/kw/bin/x"}, "system", UpdateMode::PackageManager},
      {{.executable = "/usrlocal/bin/x"}, "unknown", UpdateMode::Off},
      {{.executable = "usr/bin/x"}, "unknown", UpdateMode::Off},
      {{.executable = ""}, "unknown", UpdateMode::Off},
  };
  for (const auto& c : cases) {
    auto info = detect_install(c.facts);
    EXPECT_EQ(info.kind, c.kind) << c.facts.executable;
    EXPECT_EQ(info.mode, c.mode) << c.facts.executable;
  }
  EXPECT_EQ(update_mode_name(UpdateMode::PackageManager), "packageManager");
  EXPECT_EQ(update_mode_name(UpdateMode::InApp), "inApp");
}

TEST(Install, WriteProbeLeavesNothingAndNeverTouchesAnExistingName) {
  kw::test::TempDir dir;
  EXPECT_TRUE(folder_writable(dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A link planted under the probe's name is neither followed nor removed.
  const auto probe = dir.path() / (".kw-update-probe-" + std::to_string(getpid()));
  const auto target = dir.path() / "target";
  // The link dangles: a probe that followed it would create the target, which the checks below
  // would notice.
  std::filesystem::create_symlink(target, probe);
  EXPECT_FALSE(folder_writable(dir.path()));
  EXPECT_TRUE(std::filesystem::is_symlink(probe));
  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove(probe);

  if (geteuid() != 0) {  // root writes anywhere
    chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(folder_writable(dir.path()));
    chmod(dir.path().c_str(), 0700);
  }
  EXPECT_FALSE(folder_writable(dir.path() / "missing"));
}

// The packaging step's record, read back from copies of a small program with and without it
// (added as the packaging step adds it), and the detection that follows from it.
TEST(Install, ThePackageTypeRecordedInTheExecutable) {
  kw::test::TempDir dir;
  auto program = [&](const std::string& name, const std::optional<std::string>& recorded) {
    const auto path = dir / name;
    std::filesystem::copy_file("/bin/true", path);
    if (recorded) {
      kw::test::write_file(dir / (name + ".type"), *recorded);
      const std::string command = std::string(KW_OBJCOPY) +
                                  " --add-section .kw_package=" + (dir / (name + ".type")).string() +
                                  " --set-section-flags .kw_package=noload,readonly " + path.string();
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return path;
  };
  EXPECT_EQ(recorded_package_type(program("deb", "deb")), "deb");
  // The explicit length of 5 keeps the NUL in the string; the newline and the NUL after the name
  // are dropped on reading.
  EXPECT_EQ(recorded_package_type(program("rpm", std::string("rpm\n\0", 5))), "rpm");
  EXPECT_EQ(recorded_package_type(program("plain", std::nullopt)), "");
  // A record outside the accepted package types reads as none at all, and so does the overlong one
  // below.
  EXPECT_EQ(recorded_package_type(program("other", "snap")), "");
  EXPECT_EQ(recorded_package_type(program("long", std::string(64, 'd'))), "");
  kw::test::write_file(dir / "text", "deb");
  EXPECT_EQ(recorded_package_type(dir / "text"), "");
  EXPECT_EQ(recorded_package_type(dir / "missing"), "");

  // These variables mark other kinds of install, and one inherited from the session running the
  // tests could change the result.
  for (const char* name : {"APPIMAGE", "FLATPAK_ID", "SNAP"}) ::unsetenv(name);
  const InstallInfo deb = detect_install(install_facts_of(dir / "deb"));
  EXPECT_EQ(deb.kind, "deb");
  EXPECT_EQ(deb.mode, UpdateMode::InApp);
  EXPECT_EQ(detect_install(install_facts_of(dir / "plain")).kind, "unknown");
}

TEST(ApiBase, EnvironmentOrBuiltIn) {
  ::unsetenv("KW_API_BASE");
  EXPECT_EQ(api_base_url("https://api.example/v1"), "https://api.example/v1");
  ::setenv("KW_API_BASE", " http://127.0.0.1:9/v1 ", 1);
  EXPECT_EQ(api_base_url("https://api.example/v1"), " http://127.0.0.1:9/v1 ");  // neither validated nor trimmed
  ::setenv("KW_API_BASE", "", 1);
  // A variable set to nothing still overrides the built-in address; only an unset one, or one that
  // isn't valid UTF-8 as below, falls back to it.
  EXPECT_EQ(api_base_url("https://api.example/v1"), "");
  ::setenv("KW_API_BASE", "http://\xff/v1", 1);
  EXPECT_EQ(api_base_url("https://api.example/v1"), "https://api.example/v1");
  ::unsetenv("KW_API_BASE");
}

}  // namespace
