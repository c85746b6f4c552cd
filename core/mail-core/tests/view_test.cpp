/*
 * Drives the setView call through the RPC layer and checks both the stored view and which
 * background loops it wakes. Each transition starts from a fresh engine, applies a first view,
 * clears the wake signals, then applies the second, so only the change between the two is
 * measured.
 */
#include "view/view.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "live/live_internal.hpp"
#include "mail_core/rpc.hpp"
#include "sync/sync_internal.hpp"

namespace kw::view {
namespace {

using nlohmann::json;

// With no account given, accountId is sent as an explicit JSON null rather than left out.
json view_args(bool focused, std::optional<std::string> account, std::string folder) {
  return {{"view", {{"focused", focused}, {"accountId", account ? json(*account) : json()}, {"folder", folder}}}};
}

TEST(SetView, WakesTheSyncLoopAndTheLiveManagerAsTheChangeAsks) {
  struct Case {
    const char* name;
    json before, after;
    // Expected wakes: sync for regained focus or a new folder, live for focus changing either way,
    // and neither for a new account alone.
    bool sync, live;
  } cases[] = {
      {"the same view twice", view_args(true, {}, "inbox"), view_args(true, {}, "inbox"), false, false},
      {"focus regained", view_args(false, {}, "inbox"), view_args(true, {}, "inbox"), true, true},
      {"focus lost", view_args(true, {}, "inbox"), view_args(false, {}, "inbox"), false, true},
      {"another folder while unfocused", view_args(false, {}, "inbox"), view_args(false, {}, "sent"), true, false},
      {"another folder and focus regained", view_args(false, {}, "inbox"), view_args(true, {}, "sent"), true, true},
      {"only the account", view_args(true, {}, "inbox"), view_args(true, "mb1", "inbox"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineFixture fx;
    ASSERT_EQ(rpc::call(fx.engine(), "setView", c.before), json());
    // Drains signals left by startup or the first call; otherwise they would be mistaken for the
    // effect of the second.
    sync::state(fx.engine()).wake.try_take();
    live::state(fx.engine()).wake.try_take();
    ASSERT_EQ(rpc::call(fx.engine(), "setView", c.after), json());
    EXPECT_EQ(sync::state(fx.engine()).wake.pending(), c.sync);
    EXPECT_EQ(live::state(fx.engine()).wake.pending(), c.live);
    const ViewState now = current(fx.engine());
    EXPECT_EQ(now.focused, c.after["view"]["focused"].get<bool>());
    EXPECT_EQ(now.folder, c.after["view"]["folder"].get<std::string>());
  }
}

TEST(SetView, StartsFocusedOnTheInboxOfEveryAccountAndRefusesABadView) {
  test::EngineFixture fx;
  const ViewState start = current(fx.engine());
  EXPECT_TRUE(start.focused);
  EXPECT_EQ(start.folder, "inbox");
  EXPECT_FALSE(start.account_id);
  // Here focused is a string instead of a boolean, so the call must fail and leave the starting
  // view in force.
  const auto refused = rpc::call(fx.engine(), "setView", {{"view", {{"focused", "yes"}, {"folder", "inbox"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_argument");
  EXPECT_TRUE(current(fx.engine()).focused);
}

}  // namespace
}  // namespace kw::view
