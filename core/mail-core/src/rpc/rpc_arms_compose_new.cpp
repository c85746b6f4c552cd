// Arms of new drafts, continued service drafts and files of the Files view.
#include "compose/compose.hpp"
#include "compose/compose_files.hpp"
#include "draft_sync/draft_sync.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

// Creates drafts and attaches picked files through compose, and continues drafts through
// draft_sync. A missing mode becomes "new", while account and source ids stay optional, so none
// remains distinct from empty text.
Result<Json> new_draft(Engine& engine, OptText account_id, OptText mode, OptText source_id) {
  return as_json(compose::newDraft(engine, account_id, mode.value_or("new"), source_id));
}

Result<Json> continue_draft(Engine& engine, Text id) { return as_json(draft_sync::continueDraft(engine, id)); }

Result<Json> files_attachable(Engine& engine, Text account_id) {
  // There is no failure branch: the answer is an object holding whatever value came back.
  return Json{{"attachable", compose::filesAttachable(engine, account_id)}};
}

Result<Json> attach_from_files(Engine& engine, Text draft_id, std::vector<PickedFile> files) {
  return as_json(compose::attachFromFiles(engine, draft_id, files));
}

}  // namespace kw::rpc::arm
