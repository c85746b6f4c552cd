// Shared by the files of the sync module (and its tests): its state.
#pragma once

#include "state/engine_internal.hpp"
#include "sync/sync.hpp"

namespace kw::sync {

struct State {
  rt::WakeSignal wake;
};

inline State& state(Engine& engine) { return *engine.state().sync; }

}  // namespace kw::sync
