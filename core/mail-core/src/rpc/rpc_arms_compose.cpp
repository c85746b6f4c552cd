// Arms of the drafts on the device.
#include "compose/compose.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> drafts(Engine& engine, const Json&) { return as_json(compose::drafts(engine)); }

Result<Json> draft(Engine& engine, const Json& args) {
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  return as_json(compose::draft(engine, *id));
}

Result<Json> save_draft(Engine& engine, const Json& args) {
  auto draft = compose::Draft::from_args(args);
  if (!draft) return fail(draft.error());
  return as_json(compose::save_page_draft(engine, std::move(*draft)));
}

Result<Json> delete_draft(Engine& engine, const Json& args) {
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  return as_null(compose::deleteDraft(engine, *id));
}

}  // namespace kw::rpc::arm
