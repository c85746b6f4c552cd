// Shared by the files of the view module (and its tests): its state.
#pragma once

#include "state/engine_internal.hpp"
#include "view/view.hpp"

namespace kw::view {

struct State {
  rt::Guarded<ViewState> current;
};

inline State& state(Engine& engine) { return *engine.state().view; }

}  // namespace kw::view
