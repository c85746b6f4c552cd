// Arms of the view, refresh and older-page methods.
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"
#include "sync/sync.hpp"
#include "view/view.hpp"

namespace kw::rpc::arm {

Result<Json> set_view(Engine& engine, const Json& args) {
  auto view = ViewState::deserialize(args);
  if (!view) return fail(view.error());
  view::set_view(engine, std::move(*view));
  return Json();
}

Result<Json> refresh(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto folder = arg_opt_string(args, "folder");
  if (!folder) return fail(folder.error());
  if (auto done = sync::refresh(engine, *account, folder->value_or("inbox")); !done) return fail(done.error());
  return Json();
}

Result<Json> load_older(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto folder = arg_string(args, "folder");
  if (!folder) return fail(folder.error());
  auto more = sync::load_older(engine, *account, *folder);
  if (!more) return fail(more.error());
  return Json(*more);
}

}  // namespace kw::rpc::arm
