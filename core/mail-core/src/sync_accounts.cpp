// The accounts the background work and the all-accounts operations go over.
#include "auth.hpp"
#include "sync.hpp"
#include "sync_internal.hpp"

namespace kw::sync {

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

void wake(Engine& engine) { state(engine).wake.notify(); }

Result<std::vector<std::string>> unlocked_account_ids(Engine& engine) {
  auto all = auth::accounts(engine);
  if (!all) return fail(all.error());
  std::vector<std::string> ids;
  for (auto& view : *all) {
    if (view.state == "active") ids.push_back(std::move(view.id));
  }
  return ids;
}

}  // namespace kw::sync
