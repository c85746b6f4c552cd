// Shared by the files of the draft sync (and its tests): its state.
#pragma once

#include <mutex>

#include "draft_sync/draft_sync.hpp"
#include "state/engine_internal.hpp"

namespace kw::draft_sync {

struct State {
  // Held by a draft push for its whole run, so at most one push runs at a time (any draft).
  std::mutex push_lock;
};

inline State& state(Engine& engine) { return *engine.state().draft_sync; }

}  // namespace kw::draft_sync
