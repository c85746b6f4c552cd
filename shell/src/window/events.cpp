#include "window/events.hpp"

#include <algorithm>
#include <variant>

#include <gio/gio.h>

#include "mail_core/engine_events.hpp"
#include "mail_core/services.hpp"
#include "window/bridge.hpp"
#include "window/notify.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace {

constexpr const char* LAUNCHER_PATH = "/com/kestrelwing/mail/LauncherEntry";

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// Never g_main_context_invoke from a worker: that runs the job at once on the calling thread
// whenever it can acquire the context (the main thread between two iterations), so the worker would
// touch GTK itself and overtake jobs already queued. A worker always queues an idle source.
void on_main_thread(std::function<void()> job) {
  if (g_main_context_is_owner(g_main_context_default())) {
    job();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), drop_job);
}

void emit_event(App& app, std::string name, std::string payload_json) {
  on_main_thread([&app, name = std::move(name), payload = std::move(payload_json)] {
    if (app.bridge) app.bridge->emit_text(name, payload);
  });
}

void emit_event(App& app, std::string name, const Json& payload) {
  emit_event(app, std::move(name), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void send_launcher_badge(std::string_view entry_uri, std::uint64_t count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(count)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const std::string uri(entry_uri);
  g_dbus_connection_emit_signal(bus, nullptr, LAUNCHER_PATH, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void refresh_badge(App& app, Engine& engine) {
  auto count = services::unread_badge_count(engine);
  if (!count) return;
  on_main_thread([&app, n = *count] {
    if (app.main_window == nullptr) return;
    send_launcher_badge("application://" + app.context.app.desktop_entry, n);
  });
}

void forward_engine_events(App& app, const std::shared_ptr<Engine>& engine,
                           rt::Broadcast<EngineEvent>::Receiver& receiver, std::stop_token stop) {
  auto& clock = time::clock();
  std::optional<std::int64_t> last_badge;  // monotonic ms of the last refresh
  bool badge_due = false;
  auto badge = [&] {
    refresh_badge(app, *engine);
    last_badge = clock.mono_ms();
    badge_due = false;
  };
  while (!stop.stop_requested()) {
    std::int64_t wait = time::FOREVER;
    if (badge_due) wait = std::max<std::int64_t>(0, *last_badge + BADGE_INTERVAL_MS - clock.mono_ms());
    auto item = receiver.recv_for(wait, stop);
    if (!item) {
      if (stop.stop_requested()) return;
      if (badge_due) badge();
      continue;
    }
    if (std::holds_alternative<rt::Broadcast<EngineEvent>::Closed>(*item)) return;
    const auto* event = std::get_if<EngineEvent>(&*item);
    if (event == nullptr) continue;  // fell behind: what was lost is skipped
    // A refresh whose time has come goes before the next event.
    if (badge_due && clock.mono_ms() - *last_badge >= BADGE_INTERVAL_MS) badge();
    try {
      emit_event(app, "core-event", core_event_payload(*event).dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (...) {
      // An event that cannot be written is not sent; forwarding goes on.
    }
    if (std::holds_alternative<events::MessagesChanged>(*event) ||
        std::holds_alternative<events::AccountsChanged>(*event)) {
      if (!last_badge || clock.mono_ms() - *last_badge >= BADGE_INTERVAL_MS)
        badge();
      else
        badge_due = true;
    } else if (const auto* mail = std::get_if<events::NewMail>(event)) {
      notify::notify_new_mail(app, *engine, mail->items);
    }
  }
}

void spawn_event_forwarder(App& app) {
  std::shared_ptr<Engine> engine = app.state->engine;
  auto receiver = std::make_shared<rt::Broadcast<EngineEvent>::Receiver>(engine->subscribe());
  app.tasks.spawn("event-forwarder", [&app, engine, receiver](std::stop_token stop) {
    forward_engine_events(app, engine, *receiver, std::move(stop));
  });
}

}  // namespace kw::shell
