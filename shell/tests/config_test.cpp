/*
 * Checks the application's built-in configuration and the rules that decide from it: identity and
 * content policy, command grants, URL scopes and glob patterns. The tests of identity and grants
 * read one shared context; the glob and bad-input tests call their functions directly. A grant
 * check takes a command key, a window label and whether the page is local, and yields either an
 * error text or the scopes that go with the grant. The URL test then hands that result to
 * check_url, so a URL is judged only after its command was allowed.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include "mail_core/deployment.hpp"

namespace {

using kw::config::check_command;
using kw::config::glob_match;

// The static local is built at the first call and the same object is handed out afterwards. Tests
// only read it, so they can run in any order or alone.
const kw::config::Context& ctx() {
  static const kw::config::Context c = *kw::config::build_context();
  return c;
}

TEST(ApplicationConfig, IdentityAndPolicy) {
  const auto& app = ctx().app;
  EXPECT_EQ(app.product_name, "Kestrelwing Mail");
  EXPECT_EQ(app.version, "0.1.30");
  EXPECT_EQ(app.identifier, "com.kestrelwing.mail");
  EXPECT_EQ(app.desktop_entry, "com.kestrelwing.mail.desktop");
  EXPECT_EQ(app.package.description, "Kestrelwing Mail for macOS, Windows and Linux");
  EXPECT_EQ(app.package.version, app.version);
  EXPECT_TRUE(app.api_base.starts_with("https://") && app.api_base.ends_with("/v1"));
  EXPECT_EQ(app.deep_link_schemes, (std::vector<std::string>{"mailto", "kestrelwing-mail"}));
  std::vector<std::string> names;
  // Names are collected in their stored order, so a directive that is added, dropped or moved
  // fails the comparison. The expected order is alphabetical.
  for (const auto& d : app.csp) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"connect-src", "default-src", "font-src", "frame-src", "img-src",
                                             "media-src", "script-src", "style-src", "worker-src"}));
  EXPECT_EQ(app.plugins["updater"]["requireSignedVersion"], true);
  // The template images' source is the engine's own prefix.
  for (const auto& d : app.csp)
    if (d.name == "img-src") {
      EXPECT_NE(d.sources.find(std::string(kw::deployment::TEMPLATE_ASSET_PREFIX)), std::string::npos);
    }
}

// Every granted command is granted to the main window's own pages only: the same key from another
// window or from a remote page is refused.
TEST(Capabilities, EveryGrantIsForTheMainWindowsOwnPagesOnly) {
  // Without this an empty grant map would pass, since the loop below would have nothing to check.
  ASSERT_FALSE(ctx().grants.grants.empty());
  for (const auto& [key, grants] : ctx().grants.grants) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(key.starts_with("plugin:"));
    EXPECT_TRUE(check_command(ctx().grants, key, "main", true));
    EXPECT_FALSE(check_command(ctx().grants, key, "pollenroom", true));
    EXPECT_FALSE(check_command(ctx().grants, key, "main", false));
  }
  // A key granted twice (once with a scope) hands the call that scope.
  EXPECT_GT(ctx().grants.grant_count(), ctx().grants.grants.size());
  // The map's size counts keys while grant_count counts grants, so a larger count means that some
  // key holds more than one.
  auto open_url = check_command(ctx().grants, "plugin:opener|open_url", "main", true);
  ASSERT_TRUE(open_url);
  EXPECT_FALSE(open_url->scopes.empty());
}

TEST(Capabilities, CheckByKeyWindowAndOrigin) {
  struct Case {
    std::string key, window;
    bool local, allowed;
  };
  // Refusals come in four kinds here: another window, a page that is not local, a key without a
  // grant, and a key that differs in case or is only a prefix.
  const Case cases[] = {
      {"plugin:window|close", "main", true, true},
      {"plugin:window|close", "pollenroom", true, false},
      {"plugin:window|close", "main", false, false},     // a remote page
      {"plugin:window|set_title", "main", true, false},  // not granted
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|reveal_item_in_dir", "main", true, true},
      {"plugin:autostart|enable", "main", true, true},
      {"plugin:updater|check", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:window-state|save_window_state", "main", true, false},
      {"plugin:Window|close", "main", true, false},  // exact keys
      {"plugin:", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window);
    auto r = check_command(ctx().grants, c.key, c.window, c.local);
    EXPECT_EQ(r.has_value(), c.allowed);
    // The refusal names the full key but neither the window nor the origin, so the text is the
    // same whichever of them caused it.
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(Capabilities, OpenerUrlScope) {
  auto permitted = check_command(ctx().grants, "plugin:opener|open_url", "main", true);
  ASSERT_TRUE(permitted);
  EXPECT_EQ(permitted->scopes.size(), 2u);  // scope 1 and the opener's own
  for (const std::string& url : {std::string("https://example.org/a?b#c"), std::string("http://example.org"),
                                 std::string("mailto:someone@example.org"), std::string("tel:+4912345"),
                                 "https://" + std::string(kw::deployment::WEB_HOST) + "/help"})
    EXPECT_TRUE(kw::config::check_url(*permitted, url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "HTTPS://x"}) {
    auto r = kw::config::check_url(*permitted, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
}

TEST(Glob, Patterns) {
  struct Case {
    const char *pattern, *text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"http://*", "http://a/b", true},
      {"http://localhost:*/**", "http://localhost:5/x", true},
      {"http://localhost:*/**", "http://localhost:5", false},
      {"a?c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Capabilities, UnreadableDataIsAnError) {
  // Covers both broken JSON and well-formed JSON of the wrong shape: an object without the
  // expected content, and an array where the application's object belongs.
  EXPECT_FALSE(kw::config::read_capabilities("{"));
  EXPECT_FALSE(kw::config::read_capabilities("{}"));
  EXPECT_FALSE(kw::config::read_application("[]"));
}

}  // namespace
