// Shared by the files of the changes module (and its tests): its state and the worker's queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "changes/changes.hpp"
#include "kw_base/rt.hpp"
#include "state/engine_internal.hpp"

namespace kw::changes {

// No row is in flight.
inline constexpr std::int64_t NO_ROW = -1;

struct State {
  rt::WakeSignal wake;
  std::mutex mu;  // taken inside the connection mutex, never around it
  // The row whose request the worker is sending now; set while the worker holds the connection
  // as it reads the row, so no local change can rewrite the row between that read and the send.
  std::int64_t in_flight = NO_ROW;
  // Rows whose pass failed on this device, with the wall time before which they are not taken
  // up again and the length of their last pause.
  struct Pause {
    std::int64_t until_ms = 0;
    std::int64_t length_ms = 0;
  };
  std::map<std::int64_t, Pause> paused;

  // Cancelling schedules: the messages a call is cancelling now (a second call on one waits for
  // the first), and those whose schedule a call cancelled while the stored row kept it (a local
  // change was queued, so the answer was not written), with the row's `synced_at` then: once a
  // sync has written the row again, the row tells.
  std::mutex cancel_mu;
  std::condition_variable cancel_cv;
  std::set<std::string> cancelling;
  std::map<std::string, std::int64_t> unscheduled;
};

inline State& state(Engine& engine) { return *engine.state().changes; }

// The row in flight (NO_ROW when none). Read while the caller holds the connection.
std::int64_t row_in_flight(Engine& engine);

// The row the worker takes up next and when: the earliest by (next_at, id), a paused row
// counting as due at the end of its pause. None for an empty queue or a failing query.
struct QueueHead {
  std::optional<std::int64_t> id;  // none: only paused rows wait, the first until `due_at`
  std::int64_t due_at = 0;         // Unix ms
};
std::optional<QueueHead> next_op(Engine& engine);

// What the worker does after a pass of row `id`: forgets its pause on success, lengthens it after
// a failure on this device.
void note_pass(Engine& engine, std::int64_t id, bool failed_here);

// The backoff of a retry after `attempts` failed attempts.
std::int64_t retry_backoff_ms(std::int64_t attempts);

}  // namespace kw::changes
