// The launch rules as tables: the Pollenroom flag, link arguments, the deep-link component's
// launch rule and its event payload.
#include "launch/launch_args.hpp"

#include <gtest/gtest.h>

#include "kw_base/json.hpp"

namespace {

using namespace kw::shell;

// Pins the flag's spelling. The match is exact and case-sensitive, so "--Pollenroom", a leading
// blank or a trailing "x" all fail, unlike link schemes, which match in any case.
TEST(LaunchArgs, PollenroomArguments) {
  struct Case {
    std::string arg;
    // Empty means the argument isn't the flag at all; a PollenroomArg without a route still asks
    // for Pollenroom.
    std::optional<PollenroomArg> parsed;
  };
  // Only the first "=" separates flag and route, so "--pollenroom==x" yields the route "=x". The
  // parser passes even an empty route on rather than judging it.
  const std::vector<Case> cases = {
      {"--pollenroom", PollenroomArg{}},
      {"--pollenroom=#/new", PollenroomArg{"#/new"}},
      {"--pollenroom=", PollenroomArg{""}},  // an empty route, refused later
      {"--pollenroom==x", PollenroomArg{"=x"}},
      {"--Pollenroom", std::nullopt},
      {"--POLLENROOM=#/", std::nullopt},
      {"--pollenroomx", std::nullopt},
      {"-pollenroom", std::nullopt},
      {" --pollenroom", std::nullopt},
      {"--pollenroom=\xff", std::nullopt},  // not UTF-8
      {"mailto:someone@example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pollenroom_arg(c.arg), c.parsed) << c.arg;

  // The scan steps over the link and the near miss, then stops at the first real flag:
  // "#/approvals" wins and the bare flag after it is ignored.
  EXPECT_EQ(scan_launch_args({"mailto:a@example.org", "--pollenroomx", "--pollenroom=#/approvals", "--pollenroom"}),
            PollenroomArg{"#/approvals"});
  EXPECT_EQ(scan_launch_args({"mailto:a@example.org"}), std::nullopt);
  EXPECT_EQ(scan_launch_args({}), std::nullopt);
}

TEST(LaunchArgs, LinkPrefixes) {
  struct Case {
    std::string text;
    bool link;
  };
  // Only the start decides, in any case, and nothing need follow the colon. The whole text must
  // still be UTF-8, so a bad byte after a good prefix refuses it.
  const std::vector<Case> cases = {
      {"mailto:someone@example.org", true},
      {"MAILTO:Someone@Example.org", true},
      {"MailTo:x", true},
      {"kestrelwing-mail://open?id=1", true},
      {"KESTRELWING-MAIL:x", true},
      {"mailto:", true},            // exactly 7 bytes
      {"kestrelwing-mail:", true},  // exactly 17 bytes
      {"mailto", false},            // no colon
      {"kestrelwing-mail", false},
      {" mailto:x", false},        // a blank before
      {"mailt\xc3\xa9:x", false},  // a two-byte character across the 7th byte
      {"kestrelwing-mai\xc3\xa9:x", false},
      {"mailto:\xff", false},  // not UTF-8
      {"https://example.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_arg(c.text), c.link) << c.text;
}

TEST(LaunchArgs, TheDeepLinkComponentTakesALaunchsOneLink) {
  struct Case {
    std::vector<std::string> args;
    // The link as stored after normalising, or empty when the launch must be refused.
    std::optional<std::string> taken;
  };
  // A link is taken only when it is the launch's sole argument; even the flag beside it refuses
  // it. Normalising lower-cases the scheme and leaves the address's capitals alone.
  const std::vector<Case> cases = {
      {{"mailto:someone@example.org"}, "mailto:someone@example.org"},
      {{"MAILTO:Someone@Example.org"}, "mailto:Someone@Example.org"},  // normalised
      {{"kestrelwing-mail://open/x?y=1"}, "kestrelwing-mail://open/x?y=1"},
      {{"mailto:a@example.org", "mailto:b@example.org"}, std::nullopt},  // two: none taken
      {{"--pollenroom", "mailto:a@example.org"}, std::nullopt},
      {{"https://example.org/"}, std::nullopt},  // not a configured scheme
      {{"--pollenroom"}, std::nullopt},
      {{"mailto:\xff"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    DeepLinks links({"mailto", "kestrelwing-mail"});
    // Seeded before listening, so the earlier link never reaches `heard`, and a refused launch can
    // be told from one that cleared the list.
    links.take_launch({"mailto:earlier@example.org"});
    std::vector<std::string> heard;
    links.listen([&](const std::string& payload) { heard.push_back(payload); });
    const bool took = links.take_launch(c.args);
    EXPECT_EQ(took, c.taken.has_value()) << kw::Json(c.args).dump();
    if (c.taken) {
      // A taken link replaces the earlier one instead of joining it.
      EXPECT_EQ(links.current(), std::vector<std::string>{*c.taken});
      // Listeners get JSON text, an array even for a single link, which is the shape
      // deep_link_payload_urls reads back.
      EXPECT_EQ(heard, std::vector<std::string>{kw::Json::array({*c.taken}).dump()});
    } else {
      // The current links stay as they were, and nobody hears anything.
      EXPECT_EQ(links.current(), std::vector<std::string>{"mailto:earlier@example.org"});
      EXPECT_TRUE(heard.empty());
    }
  }
}

TEST(LaunchArgs, DeepLinkPayloads) {
  using Urls = std::vector<std::string>;
  struct Case {
    std::string payload;
    std::optional<Urls> urls;
  };
  // Parsing is all or nothing: one bad element discards the good ones too. An empty array is valid
  // and gives an empty list, which differs from nullopt.
  const std::vector<Case> cases = {
      {R"(["mailto:a@example.org","KESTRELWING-MAIL://x"])", Urls{"mailto:a@example.org", "kestrelwing-mail://x"}},
      {R"([])", Urls{}},
      {R"(["mailto:a@example.org", 5])", std::nullopt},  // one number spoils it all
      {R"(["mailto:a@example.org", "not a url"])", std::nullopt},
      {R"("mailto:a@example.org")", std::nullopt},
      {R"({"url": "mailto:a@example.org"})", std::nullopt},
      {R"([)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_payload_urls(c.payload), c.urls) << c.payload;
}

}  // namespace
