// New-mail notifications through the desktop's notification server (org.freedesktop.Notifications
// on the session bus): while the main window is not focused, each new message shows one, with
// "Archive" and "Mark as read" where the server has actions; a click opens the message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"

namespace kw::shell {
struct App;
}

namespace kw::shell::notify {

inline constexpr std::string_view APP_NAME = "Kestrelwing Mail";
inline constexpr std::string_view ACTION_TYPE = "kw-new-mail";

struct ActionButton {
  std::string_view id;
  std::string_view title;
};
// The buttons of the action type "kw-new-mail", in this order.
inline constexpr ActionButton NEW_MAIL_ACTIONS[] = {{"archive", "Archive"}, {"read", "Mark as read"}};

// The answer of `notification_status` and `notification_test`, keys in this order.
inline constexpr std::string_view NOTIFICATION_STATUS =
    R"({"state":"unknown","banners":true,"sound":true,"error":null})";

// One notification to show.
struct MailNotification {
  std::string title;
  std::string subject;
  std::string second_line;
  std::optional<std::string> message_id;
  bool operator==(const MailNotification&) const = default;
};

// The notifications of a newMail event: one per item for the first three (title the sender's
// name, then the subject and the account's address), then for 4 or more items a summary
// "<n − 3> more new messages" with no message id.
std::vector<MailNotification> new_mail_notifications(const std::vector<NewMailItem>& items);

// The body: "<subject>\n<second line>", or the second line alone when the subject is empty.
std::string notification_body(const MailNotification& record);

// Notifications are on unless the setting `notifications` is exactly "off"; a failed read counts
// as on.
bool notifications_on(const Result<std::map<std::string, std::string>>& settings);

// "&", "<" and ">" as markup entities, for a server that reads bodies as markup.
std::string escape_markup(std::string_view text);

// What the notification server said it can do, asked once (GetCapabilities).
struct Capabilities {
  bool actions = false;
  bool body_markup = false;
};

// The client of the notification server. Each notification shown is remembered by its id with
// its extra data until the server reports it acted on or closed; signals about any other id (a
// notification of another program) are ignored.
class Notifier {
 public:
  // Subscribes to ActionInvoked and NotificationClosed on the calling thread's main context
  // (the main thread), whose listener is `on_notification_action`.
  explicit Notifier(App& app);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows each record in order, from any thread; a failure is ignored and the next is shown.
  void show(const std::vector<MailNotification>& records);
  // The server's capabilities, asked at the first use and fixed afterwards (a failure: none).
  Capabilities capabilities();

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer self);
  std::optional<std::uint32_t> notify_one(const MailNotification& record);

  App& app_;
  GDBusConnection* bus_ = nullptr;
  guint action_sub_ = 0;
  guint closed_sub_ = 0;
  // Held across the one GetCapabilities call, so the server is asked once; never on the main
  // thread's signal path.
  std::mutex caps_mu_;
  std::optional<Capabilities> caps_;
  std::mutex mu_;
  std::map<std::uint32_t, Json> shown_;  // id -> extra data ({"messageId"} or null)
};

// Set-up: makes the application's notifier, which registers the action type's listener. Called
// once after the main window is built, whether or not the server has actions.
void register_action_types(App& app);

// A newMail event: logs "new mail" (count, focused, notify_on) at INFO, then, unless the window is
// focused or notifications are off, shows `new_mail_notifications`.
void notify_new_mail(App& app, Engine& engine, const std::vector<NewMailItem>& items);
void show_notifications(App& app, const std::vector<MailNotification>& records);

// The listener: "default" (a click on the notification) brings the main window forward and sends
// "notification-open" {"messageId": id or null}; "archive" and "read" start `apply_action` with
// {"folder": "archive"} or {"unread": false} when there is a message id; any other id does nothing.
void on_notification_action(App& app, std::string_view action_id, const Json& extra);

// One flag change through the `mail` path ("setFlags"), as a task of its own; a failure other than
// the message being gone is written to standard error as "notification action failed: <code> <message>".
void apply_action(const std::shared_ptr<Engine>& engine, std::string message_id, Json change);

}  // namespace kw::shell::notify
