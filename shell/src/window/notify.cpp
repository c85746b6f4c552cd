/*
 * Turns new mail into desktop notifications over the session bus and carries the user's clicks
 * back into the app. notify_new_mail decides whether to show anything, builds the records and
 * passes them to the Notifier, which sends each one and keeps its message id in `shown_` under the
 * server's number. When the server signals an action, on_signal takes that entry out and
 * on_notification_action either opens the message in the page or has a worker change it through
 * the engine. register_action_types must run first, because without a Notifier the records are
 * dropped.
 */
#include "window/notify.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "kw_base/log.hpp"
#include "mail_core/rpc.hpp"
#include "mail_core/services.hpp"
#include "window/events.hpp"
#include "window/shell.hpp"

namespace kw::shell::notify {

namespace {

// The same text serves as bus name and as interface name; the two constants keep the roles apart
// in the calls.
constexpr const char* SERVER = "org.freedesktop.Notifications";
constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVER_IFACE = "org.freedesktop.Notifications";
// A server that does not answer in this time is taken as absent for that call.
constexpr int CALL_TIMEOUT_MS = 10'000;
// With 5 new messages, 3 get their own notification and a fourth says "2 more new messages". With
// exactly 3 there is no summary.
constexpr std::size_t SHOWN_ONE_BY_ONE = 3;

}  // namespace

// The records keep the order of the items, with the summary last. It carries no message id, which
// later means no buttons and nothing to archive or mark as read.
std::vector<MailNotification> new_mail_notifications(const std::vector<NewMailItem>& items) {
  std::vector<MailNotification> out;
  for (std::size_t i = 0; i < items.size() && i < SHOWN_ONE_BY_ONE; ++i) {
    const NewMailItem& item = items[i];
    out.push_back({item.from_name, item.subject, item.account_address, item.id});
  }
  if (items.size() > SHOWN_ONE_BY_ONE) {
    out.push_back({std::string(APP_NAME), fmt::format("{} more new messages", items.size() - SHOWN_ONE_BY_ONE), "",
                   std::nullopt});
  }
  return out;
}

std::string notification_body(const MailNotification& record) {
  // Without a subject the second line stands alone, so the body does not begin with a blank line.
  if (record.subject.empty()) return record.second_line;
  return fmt::format("{}\n{}", record.subject, record.second_line);
}

// Notifications are on unless the setting is exactly "off": unreadable settings, a missing key and
// other values count as on.
bool notifications_on(const Result<std::map<std::string, std::string>>& settings) {
  if (!settings) return true;
  auto found = settings->find("notifications");
  return found == settings->end() || found->second != "off";
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again: "a<b &
// c" becomes "a&lt;b &amp; c".
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- the client of the server

Notifier::Notifier(App& app) : app_(app) {
  // Without a session bus `bus_` stays null, and the other methods then do nothing or report
  // nothing shown.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  // Matched on the server's name: the bus gives only signals its current owner sent.
  action_sub_ = g_dbus_connection_signal_subscribe(bus_, SERVER, SERVER_IFACE, "ActionInvoked", SERVER_PATH, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  closed_sub_ = g_dbus_connection_signal_subscribe(bus_, SERVER, SERVER_IFACE, "NotificationClosed", SERVER_PATH,
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
}

// The subscriptions hold a bare pointer to this object, so they are ended before it goes away. An
// id of 0 means there was no subscription.
Notifier::~Notifier() {
  if (bus_ == nullptr) return;
  if (action_sub_ != 0) g_dbus_connection_signal_unsubscribe(bus_, action_sub_);
  if (closed_sub_ != 0) g_dbus_connection_signal_unsubscribe(bus_, closed_sub_);
  g_object_unref(bus_);
}

Capabilities Notifier::capabilities() {
  // Held across the bus call, so a second thread waits for the first answer instead of asking
  // again. The result is kept as long as the Notifier lives.
  std::lock_guard lock(caps_mu_);
  if (caps_) return *caps_;
  Capabilities caps;
  GVariant* answer = bus_ == nullptr
                         ? nullptr
                         : g_dbus_connection_call_sync(bus_, SERVER, SERVER_PATH, SERVER_IFACE, "GetCapabilities",
                                                       nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                       CALL_TIMEOUT_MS, nullptr, nullptr);
  if (answer != nullptr) {
    GVariantIter* iter = nullptr;
    g_variant_get(answer, "(as)", &iter);
    const gchar* cap = nullptr;
    // "&s" lends a pointer into `answer`: `cap` is not freed and is valid only until the unref
    // below.
    while (g_variant_iter_next(iter, "&s", &cap)) {
      const std::string_view c(cap);
      if (c == "actions") caps.actions = true;
      if (c == "body-markup") caps.body_markup = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(answer);
  }
  caps_ = caps;
  return caps;
}

// Gives the server's number for the notification, or nothing when there is no bus or the call
// fails. The calling thread waits for the server, up to CALL_TIMEOUT_MS for each call.
std::optional<std::uint32_t> Notifier::notify_one(const MailNotification& record) {
  if (bus_ == nullptr) return std::nullopt;
  std::string body = notification_body(record);
  Json extra = nullptr;
  bool buttons = false;
  if (record.message_id) {
    // The first record with a message id asks the server what it can do.
    const Capabilities caps = capabilities();
    buttons = caps.actions;
    // A server that reads bodies as markup would let a sender's subject add links or images.
    if (caps.body_markup) body = escape_markup(body);
    extra = Json{{"messageId", *record.message_id}};
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The list holds pairs of action id and label. "default" is the action for a click on the
  // notification itself and is offered even when the server reports no support for buttons.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  if (buttons) {
    for (const auto& button : NEW_MAIL_ACTIONS) {
      g_variant_builder_add(&actions, "s", std::string(button.id).c_str());
      g_variant_builder_add(&actions, "s", std::string(button.title).c_str());
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_.context.app.identifier.c_str()));
  const std::string app_name(APP_NAME);
  // The 0 asks for a new notification rather than the replacement of an earlier one, and -1 leaves
  // the display time to the server. The call also consumes both builders.
  GVariant* answer =
      g_dbus_connection_call_sync(bus_, SERVER, SERVER_PATH, SERVER_IFACE, "Notify",
                                  g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", record.title.c_str(),
                                                body.c_str(), &actions, &hints, -1),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  if (answer == nullptr) return std::nullopt;
  guint32 id = 0;
  g_variant_get(answer, "(u)", &id);
  g_variant_unref(answer);
  // Taken only after the call has returned, so a slow server does not hold up on_signal, which
  // needs the same lock.
  std::lock_guard lock(mu_);
  // A summary is recorded too, with null, so that a click on it is recognised and opens the
  // window.
  shown_[id] = std::move(extra);
  return id;
}

void Notifier::show(const std::vector<MailNotification>& records) {
  // A record that could not be shown does not stop the ones after it.
  for (const auto& record : records) (void)notify_one(record);
}

void Notifier::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* parameters, gpointer self) {
  auto* notifier = static_cast<Notifier*>(self);
  const std::string_view name(signal);
  guint32 id = 0;
  std::string action;
  // The type is checked before unpacking, because g_variant_get needs a matching format. A signal
  // of another shape is ignored.
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    action = key;
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    g_variant_get(parameters, "(uu)", &id, nullptr);
  } else {
    return;
  }
  Json extra;
  {
    // The lock covers only the lookup and removal, so the action below runs without it.
    std::lock_guard lock(notifier->mu_);
    auto found = notifier->shown_.find(id);
    if (found == notifier->shown_.end()) return;  // not one of ours
    extra = std::move(found->second);
    // The first signal for a number uses up its entry: a close that follows an action finds
    // nothing and is ignored.
    notifier->shown_.erase(found);
  }
  // A plain close leaves `action` empty, and forgetting the entry was then the whole job.
  if (!action.empty()) on_notification_action(notifier->app_, action, extra);
}

// ---- what the shell calls

void register_action_types(App& app) { app.notifier = std::make_unique<Notifier>(app); }

void show_notifications(App& app, const std::vector<MailNotification>& records) {
  if (app.notifier) app.notifier->show(records);
}

void notify_new_mail(App& app, Engine& engine, const std::vector<NewMailItem>& items) {
  // The lock is released at the end of this statement, so it is not held while settings are read
  // or the server is called.
  const bool focused = *app.state->focused.lock();
  const bool on = notifications_on(services::settings(engine));
  // Logged before the decision, so mail that raised no notification leaves a trace with the
  // reason.
  KW_INFO(LOG_TARGET, "new mail", {"count", items.size()}, {"focused", focused}, {"notify_on", on});
  if (focused || !on) return;
  show_notifications(app, new_mail_notifications(items));
}

// Opening works without a message id; the changes need one. An action id that matches none of the
// cases does nothing.
void on_notification_action(App& app, std::string_view action_id, const Json& extra) {
  std::optional<std::string> message_id;
  if (const Json* id = json::member(extra, "messageId"); id != nullptr && id->is_string())
    message_id = id->get<std::string>();
  if (action_id == "default" || action_id == "tap" || action_id == "com.apple.UNNotificationDefaultActionIdentifier") {
    focus_main_window(app);
    // The page gets null for a summary, so it can tell that no particular message was meant.
    emit_event(app, "notification-open", Json{{"messageId", message_id ? Json(*message_id) : Json(nullptr)}});
    return;
  }
  Json change;
  if (action_id == "archive")
    change = {{"folder", "archive"}};
  else if (action_id == "read")
    change = {{"unread", false}};
  else
    return;
  if (!message_id || message_id->empty() || !app.state) return;
  apply_action(app.state->engine, std::move(*message_id), std::move(change));
}

// Runs on a worker so that the thread delivering the bus signal does not wait for the engine. The
// change is applied to a list of one id, for example {"ids": ["m1"], "change": {"unread": false}}.
void apply_action(const std::shared_ptr<Engine>& engine, std::string message_id, Json change) {
  engine->workers().submit([engine, id = std::move(message_id), change = std::move(change)]() mutable {
    Json args = {{"ids", Json::array({id})}, {"change", std::move(change)}};
    auto done = rpc::call(*engine, "setFlags", std::move(args));
    // A message that left the device since its notification was shown has nothing to change.
    if (!done && done.error().code != "not_found") {
      std::fprintf(stderr, "notification action failed: %s %s\n", done.error().code.c_str(),
                   done.error().message.c_str());
      std::fflush(stderr);
    }
  });
}

}  // namespace kw::shell::notify
