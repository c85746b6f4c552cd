/*
 * Reads and writes the live mode and the reconnect delay under one lock; a new mode is stored
 * before the wake, so the manager's next sweep sees it.
 */
#include "live.hpp"

#include "live_internal.hpp"

namespace kw::live {

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

void set_mode(Engine& engine, LiveMode mode) {
  state(engine).live.lock()->mode = mode;
  state(engine).wake.notify();
}

LiveMode mode(Engine& engine) { return state(engine).live.lock()->mode; }

std::int64_t base_delay_ms(Engine& engine) { return state(engine).live.lock()->base_delay_ms; }

}  // namespace kw::live
