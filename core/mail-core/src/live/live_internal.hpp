// Shared by the files of the live module (and its tests): its state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "live/live.hpp"
#include "state/engine_internal.hpp"

namespace kw::live {

// One account's stream task as the manager holds it.
struct StreamTask {
  std::stop_source stop;
  std::atomic<bool> ended{false};  // the task's body returned or failed
};

// The live event streams: connected accounts, running streams, reconnect delay and mode.
struct LiveState {
  std::set<std::string> connected;
  std::map<std::string, std::shared_ptr<StreamTask>> tasks;
  std::int64_t base_delay_ms = 2000;
  LiveMode mode = LiveMode::Focused;
};

struct State {
  rt::Guarded<LiveState> live;
  rt::WakeSignal wake;  // the live-updates manager's
};

inline State& state(Engine& engine) { return *engine.state().live; }

}  // namespace kw::live
