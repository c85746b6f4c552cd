// The accounts the background work and the all-accounts operations go over.
#include "auth/auth.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"

namespace kw::sync {

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

void wake(Engine& engine) { state(engine).wake.notify(); }

}  // namespace kw::sync
