/*
 * Holds the view on screen behind a lock; readers get copies, and a change wakes the tasks it
 * concerns.
 */
#include "view/view.hpp"

#include "view/view_internal.hpp"

namespace kw::view {

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

ViewState current(Engine& engine) { return *state(engine).current.lock(); }

void set_view(Engine& engine, ViewState view) {
  bool wake_sync = false;
  bool wake_live = false;
  {
    auto stored = state(engine).current.lock();
    // Compared before the stored view is overwritten below, since both flags need the old values.
    wake_sync = (!stored->focused && view.focused) || stored->folder != view.folder;
    wake_live = stored->focused != view.focused;
    *stored = std::move(view);
  }
  // The lock is released by now, so a woken function may itself call current().
  if (wake_sync) upcalls.wake_sync(engine);
  if (wake_live) upcalls.wake_live(engine);
}

}  // namespace kw::view
