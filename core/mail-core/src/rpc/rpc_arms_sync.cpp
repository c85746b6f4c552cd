// Arms of the view, refresh and older-page methods.
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"
#include "sync/sync.hpp"
#include "view/view.hpp"

namespace kw::rpc::arm {

Result<Json> set_view(Engine& engine, ViewState view) {
  // The view is handed over by move, and no result is checked, so this arm has no failure of its
  // own to report.
  view::set_view(engine, std::move(view));
  return Json();
}

Result<Json> refresh(Engine& engine, OptText account_id, OptText folder) {
  // A missing folder means "inbox" here, whereas load_older requires its folder.
  if (auto done = sync::refresh(engine, account_id, folder.value_or("inbox")); !done) return fail(done.error());
  return Json();
}

Result<Json> load_older(Engine& engine, OptText account_id, Text folder) {
  auto more = sync::load_older(engine, account_id, folder);
  if (!more) return fail(more.error());
  return Json(*more);
}

}  // namespace kw::rpc::arm
