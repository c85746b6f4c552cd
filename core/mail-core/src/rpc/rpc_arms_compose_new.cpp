// Arms of new drafts, continued service drafts and files of the Files view.
#include "compose/compose.hpp"
#include "compose/compose_files.hpp"
#include "draft_sync/draft_sync.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> new_draft(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto mode = arg_opt_string(args, "mode");
  if (!mode) return fail(mode.error());
  auto source = arg_opt_string(args, "sourceId");
  if (!source) return fail(source.error());
  return as_json(compose::newDraft(engine, *account, mode->value_or("new"), *source));
}

Result<Json> continue_draft(Engine& engine, const Json& args) {
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  return as_json(draft_sync::continueDraft(engine, *id));
}

Result<Json> files_attachable(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return Json{{"attachable", compose::filesAttachable(engine, *account)}};
}

Result<Json> attach_from_files(Engine& engine, const Json& args) {
  auto id = arg_string(args, "draftId");
  if (!id) return fail(id.error());
  auto files = PickedFile::deserialize(args);
  if (!files) return fail(files.error());
  return as_json(compose::attachFromFiles(engine, *id, *files));
}

}  // namespace kw::rpc::arm
