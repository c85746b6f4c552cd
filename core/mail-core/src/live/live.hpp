// Live updates: the event streams that bring each mailbox's changes as they happen, and the mode
// that says when they run.
//
// The live-updates manager (`run_live_updates`) keeps exactly one stream task
// (`follow_event_stream`) for each account it wants live: every active account while the mode
// allows (Focused: only while the window has focus; Always; Off: none), and stops the others. A
// stream that has said "ready" marks its account connected; the sync loop waits longer while
// every account is, and is woken when one stops being connected.
//
// The module's state (live_internal.hpp): the connected accounts, the running stream tasks, the
// reconnect base delay (2000 ms at open), the mode (Focused at open) and the manager's wake
// signal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/json.hpp"
#include "mail_api/client.hpp"
#include "mail_core/engine.hpp"
#include "mail_core/services.hpp"

namespace kw::live {

inline constexpr std::string_view LOG_TARGET = "mail_core::live";

using services::LiveMode;

// Sets the mode and wakes the live-updates manager.
void set_mode(Engine& engine, LiveMode mode);
LiveMode mode(Engine& engine);
// The first delay before a dropped stream connects again.
std::int64_t base_delay_ms(Engine& engine);

// Wakes the manager: its next wait ends at once (one pending wake is kept while it sweeps).
void wake(Engine& engine);

// ---- The connected accounts

// Adds the account to the connected set, or removes it; a removal of a connected account wakes
// the sync loop (after the set's lock is released).
void set_connected(Engine& engine, std::string_view account_id, bool connected);
// True when `ids` is not empty and every one is connected.
bool all_connected(Engine& engine, std::span<const std::string> ids);
std::vector<std::string> connected(Engine& engine);

// ---- The manager

inline constexpr std::int64_t SWEEP_MS = 5'000;

// One sweep: stops the stream tasks of accounts no longer wanted (and those that ended), starts
// one for each wanted account without one. The accounts it stopped leave the connected set.
void sweep(Engine& engine);
// The manager task: a sweep at start, then one after every wake, every event on the bus and
// every 5 s, until `stop` or the bus closes.
void run_live_updates(Engine& engine, std::stop_token stop);

// ---- One account's stream

inline constexpr std::int64_t DEFAULT_IDLE_MS = 75'000;
inline constexpr std::int64_t MIN_IDLE_MS = 1'000;
inline constexpr std::int64_t MAX_IDLE_MS = 300'000;
inline constexpr std::int64_t MAX_RECONNECT_MS = 300'000;
inline constexpr std::uint32_t MAX_STREAM_FAILURES = 8;
inline constexpr std::int64_t UNSUPPORTED_WAIT_MS = 1'800'000;  // half an hour, not jittered

// Opens the event stream: the answer with its body to read, or "events_unsupported" (a 404, or a
// success that is no event stream), or the service's error of the status.
api::ServiceResult<api::StreamAnswer> open_event_stream(const api::ApiClient& client, std::string_view token,
                                                        std::stop_token stop = {});

// The stream task of one account: connects, reads and acts on events, waits a back-off after each
// connection, connects again, until `stop`.
void follow_event_stream(Engine& engine, const std::string& account_id, std::stop_token stop);

// ---- The event-stream format

// One dispatched event: its name ("message" when none was given) and its data read as JSON (null
// when absent or not JSON).
struct StreamEvent {
  std::string name;
  Json data;
  bool operator==(const StreamEvent&) const = default;
};

// Reads an event stream as it arrives: lines end at a line feed (one carriage return before it is
// dropped), are read as UTF-8 with invalid bytes replaced, and an empty line dispatches the event
// gathered so far. Comments (":") and fields other than "event" and "data" are skipped. An
// event (or a line) that grows past MAX_EVENT_BYTES without ending overflows the parser: a
// service that never ends a line would otherwise fill the memory.
class EventStreamParser {
 public:
  static constexpr std::size_t MAX_EVENT_BYTES = 1 << 20;

  // Takes the next bytes and gives the events they complete, in order; nothing once overflowed.
  std::vector<StreamEvent> feed(std::string_view bytes);
  bool overflowed() const { return overflowed_; }

 private:
  std::optional<StreamEvent> line(std::string_view text);

  std::string buffer_;
  std::string name_;
  std::vector<std::string> data_;
  std::size_t pending_bytes_ = 0;  // of `data_`
  bool overflowed_ = false;
};

}  // namespace kw::live
