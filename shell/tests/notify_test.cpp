// What the new-mail notifications say, without a notification server.
#include "window/notify.hpp"

#include <gtest/gtest.h>

namespace kw::shell::notify {
namespace {

// The messages differ only by their index, and the address is shared, so a test can rebuild each
// expected record from the index alone.
std::vector<NewMailItem> items(int n) {
  std::vector<NewMailItem> out;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    out.push_back({"id" + k, "acc", "ann@x.test", "Sender " + k, "Subject " + k});
  }
  return out;
}

TEST(NewMailNotifications, AtMostThreeThenASummary) {
  EXPECT_TRUE(new_mail_notifications({}).empty());
  // Past three messages a fourth record counts the rest: 10 messages give 4 records, the last for
  // 10 - 3 = 7.
  for (auto [n, shown, summary] : {std::tuple{1, 1, ""}, std::tuple{3, 3, ""}, std::tuple{4, 4, "1 more new messages"},
                                   std::tuple{10, 4, "7 more new messages"}}) {
    const auto records = new_mail_notifications(items(n));
    // Asserted, not expected, because the lines below index into the records.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(shown)) << n;
    for (int i = 0; i < std::min(n, 3); ++i) {
      const std::string k = std::to_string(i);
      EXPECT_EQ(records[i], (MailNotification{"Sender " + k, "Subject " + k, "ann@x.test", "id" + k})) << n;
    }
    if (n > 3) {
      // The summary stands for several messages, so it carries no address and no message id.
      EXPECT_EQ(records[3], (MailNotification{"Kestrelwing Mail", summary, "", std::nullopt})) << n;
    }
  }
}

TEST(NewMailNotifications, BodyEscapingAndTheSetting) {
  EXPECT_EQ(notification_body({"T", "Subject", "ann@x.test", "m"}), "Subject\nann@x.test");
  // Without a subject the address stands alone, with no line break before it.
  EXPECT_EQ(notification_body({"T", "", "ann@x.test", "m"}), "ann@x.test");
  EXPECT_EQ(escape_markup("<b>A & B</b> \"q\" 'a'"), "&lt;b&gt;A &amp; B&lt;/b&gt; \"q\" 'a'");

  using Settings = std::map<std::string, std::string>;
  EXPECT_FALSE(notifications_on(Settings{{"notifications", "off"}}));
  // Only the exact lowercase "off" silences notifications; other case or stray spaces leave them
  // on.
  for (const char* value : {"Off", "off ", " off", "OFF", "on", ""})
    EXPECT_TRUE(notifications_on(Settings{{"notifications", value}})) << value;
  EXPECT_TRUE(notifications_on(Settings{}));
  // Settings that cannot be read count as on, like a missing entry.
  EXPECT_TRUE(notifications_on(fail(ApiError::storage("unreadable"))));
}

}  // namespace
}  // namespace kw::shell::notify
