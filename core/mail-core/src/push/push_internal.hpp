// Shared by the push module's source and its tests: its state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "push/push.hpp"
#include "state/engine_internal.hpp"

namespace kw::push {

struct State {
  // The per-account "not before" marks of the back-off (Unix ms). Held for one lookup or change.
  rt::Guarded<std::map<std::string, std::int64_t>> backoff;
};

inline State& state(Engine& engine) { return *engine.state().push; }
inline auto backoff_lock(Engine& engine) { return state(engine).backoff.lock(); }

}  // namespace kw::push
