/*
 * These tests cover the settings kept in the store and the switch for sharing diagnostics, which
 * lives in two places: a stored row and a flag of the process. The fixture opens an encrypted
 * store in a temporary folder and puts a capturing log subscriber in place. A change goes through
 * change(), and the tests then compare the stored value, the flag and the log lines. A write that
 * fails must leave the flag and the log untouched.
 */
#include "settings/settings.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/log.hpp"
#include "test_support.hpp"

namespace kw::settings {
namespace {

using store::Store;

// There is no store to return after a failed open, so the helper ends the process once the reason
// is reported.
Store open_ok(const std::filesystem::path& dir) {
  auto store = Store::open(dir, "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF");
  EXPECT_TRUE(store) << (store ? "" : store.error().message);
  if (!store) std::abort();
  return std::move(*store);
}

void exec(Store& store, const std::string& sql) {
  auto ok = store.db().exec(sql);
  ASSERT_TRUE(ok) << ok.error().message;
}

struct CapturedLine {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::optional<bool>>> fields;  // boolean values only
};

// Keeps events of level Info and above, so the tests can count lines and find the switch's one
// message.
class Capture : public log::Subscriber {
 public:
  std::vector<CapturedLine> lines;
  bool callsite_interest(log::Level level, std::string_view) override { return level >= log::Level::Info; }
  bool enabled(log::Level level, std::string_view) override { return level >= log::Level::Info; }
  void write_event(const log::Event& e) override {
    CapturedLine line{std::string(e.callsite.target), std::string(e.message), {}};
    for (const auto& f : e.fields) {
      const bool* flag = std::get_if<bool>(&f.value.storage());
      // A field that is not a boolean is kept by name with no value, so it cannot pass for false.
      line.fields.emplace_back(std::string(f.name), flag ? std::optional<bool>(*flag) : std::nullopt);
    }
    lines.push_back(std::move(line));
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  // The flag and the subscriber belong to the whole process, so both are set before and put back
  // after each test; otherwise a test would start with what the last one left.
  void SetUp() override {
    log::set_default_subscriber(capture);
    diagnostics::swap_sharing(false);
  }
  void TearDown() override {
    log::set_default_subscriber(nullptr);
    diagnostics::swap_sharing(false);
  }
  test::TempDir dir;
  // Declared after dir, so the folder exists when the store opens and outlives it.
  Store store = open_ok(dir.path());
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(SettingsTest, GetSetAndLoad) {
  EXPECT_EQ(all(store).value(), (std::map<std::string, std::string>{}));
  {
    auto db = store.db();
    EXPECT_EQ(store::get_setting(db, "theme").value(), std::nullopt);
    ASSERT_TRUE(store::set_setting(db, "theme", "dark"));
    ASSERT_TRUE(store::set_setting(db, "theme", "light"));
    ASSERT_TRUE(store::set_setting(db, "", ""));
    EXPECT_EQ(store::get_setting(db, "theme").value(), "light");
  }
  // Rows that cannot be read as two texts are left out.
  exec(store,
       "INSERT INTO settings (key, value) VALUES ('blob', x'00ff'), (NULL, 'no key'), "
       "('bad utf8', CAST(x'c328' AS TEXT)), ('number', 42)");
  // The integer 42 reads back as text, and the empty key is a setting like any other.
  EXPECT_EQ(all(store).value(), (std::map<std::string, std::string>{{"", ""}, {"number", "42"}, {"theme", "light"}}));
}

TEST(Settings, SettingIsOnOnlyForExactlyOn) {
  EXPECT_TRUE(is_on("on"));
  for (const char* off : {"On", "ON", "yes", "1", "", " on", "on "}) EXPECT_FALSE(is_on(off)) << off;
  EXPECT_FALSE(is_on(std::nullopt));
}

TEST_F(SettingsTest, ShareDiagnosticsSwitchesTheFlagAndLogs) {
  // An empty logged value means that the step must write no line.
  struct Step {
    const char* key;
    const char* value;
    bool flag_after;
    std::optional<bool> logged;
  };
  const Step steps[] = {
      {"share_diagnostics", "on", true, true},
      {"other", "off", true, std::nullopt},  // other keys never touch the flag
      {"share_diagnostics", "On", false, false},
      {"notifications", "on", false, std::nullopt},
      {"share_diagnostics", "on", true, true},
      {"share_diagnostics", "", false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + "=" + s.value);
    capture->lines.clear();
    ASSERT_TRUE(change(store, s.key, s.value));
    // "On" and the empty text are stored as given, yet both switch the flag off, because only "on"
    // counts.
    EXPECT_EQ(diagnostics::sharing_enabled(), s.flag_after);
    auto db = store.db();
    EXPECT_EQ(store::get_setting(db, s.key).value(), s.value);
    if (!s.logged) {
      EXPECT_TRUE(capture->lines.empty());
      continue;
    }
    ASSERT_EQ(capture->lines.size(), 1u);
    const auto& line = capture->lines.front();
    EXPECT_EQ(line.target, "mail_core");
    EXPECT_EQ(line.message, "share diagnostics changed");
    ASSERT_EQ(line.fields.size(), 1u);
    EXPECT_EQ(line.fields[0].first, "on");
    EXPECT_EQ(line.fields[0].second, s.logged);
  }
}

TEST_F(SettingsTest, FailedWriteLeavesTheFlag) {
  // The trigger makes SQLite refuse each insert into settings, so change() fails at its write.
  exec(store,
       "CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;");
  auto result = change(store, "share_diagnostics", "on");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "storage");
  EXPECT_NE(result.error().message.find("settings are read-only"), std::string::npos);
  // The flag was false before, so a change() that set it ahead of the write would show here.
  EXPECT_FALSE(diagnostics::sharing_enabled());
  EXPECT_TRUE(capture->lines.empty());
}

}  // namespace
}  // namespace kw::settings
