/*
 * Makes the view module's state and hands out copies of the current view, taken under its lock.
 */
#include "view.hpp"

#include "view_internal.hpp"

namespace kw::view {

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

ViewState current(Engine& engine) { return *state(engine).current.lock(); }

}  // namespace kw::view
