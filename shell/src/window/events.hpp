// Events from the shell to the page, the main-thread runner for tasks, and the engine-event
// forwarder with the launcher badge.
//
// Every event reaches the page on the main thread (WebKit's objects belong to it) and only the
// main webview while it shows the app's own pages; an event with no bridge to hear it is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kw_base/json.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/engine.hpp"

namespace kw::shell {

struct App;

// Runs `job` on the main thread: at once when called there, else as soon as the main loop turns.
// Jobs posted from one thread run in the order they were posted.
void on_main_thread(std::function<void()> job);

// Sends `window.__KW__.emit(name, payload)` to the main page, from any thread. The payload is a
// JSON text, so an ordered record keeps its order.
void emit_event(App& app, std::string name, std::string payload_json);
void emit_event(App& app, std::string name, const Json& payload);

// ---- The engine-event forwarder

// At most one badge refresh per half second of the process clock: a burst of changes is counted
// once, at its start and once more when it has passed, not once per event.
inline constexpr std::int64_t BADGE_INTERVAL_MS = 500;

// Subscribes to the engine's bus now (only events sent from here on arrive) and runs
// `forward_engine_events` in the shell's task set.
void spawn_event_forwarder(App& app);

// The forwarder: each event to the page as "core-event" (`core_event_payload`), then for
// messagesChanged and accountsChanged the badge, for newMail the notifications. A receiver that
// fell behind skips what it lost, silently. Ends when the bus closes or `stop` is requested.
void forward_engine_events(App& app, const std::shared_ptr<Engine>& engine,
                           rt::Broadcast<EngineEvent>::Receiver& receiver, std::stop_token stop);

// The badge step: the unread count of the active accounts (a failure keeps the badge as it is),
// then, when the window "main" exists, the launcher entry's Update signal on the session bus.
void refresh_badge(App& app, Engine& engine);

// The launcher entry signal: com.canonical.Unity.LauncherEntry.Update with the application's
// entry URI and {"count": n, "count-visible": true}, or "count-visible" false (no badge) for 0.
// Desktops that follow no launcher entries ignore it.
void send_launcher_badge(std::string_view entry_uri, std::uint64_t count);

}  // namespace kw::shell
