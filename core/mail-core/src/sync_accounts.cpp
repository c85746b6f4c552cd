// The accounts the background work and the all-accounts operations go over.
#include "mail_core/auth.hpp"
#include "mail_core/sync.hpp"

namespace kw::sync {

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
