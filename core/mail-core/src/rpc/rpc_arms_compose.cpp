// Arms of the drafts on the device.
#include "compose/compose.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

// Hands draft calls straight to the compose module; save_draft moves the whole record in, as it is
// not needed afterwards, and delete_draft answers null on success.
Result<Json> drafts(Engine& engine) { return as_json(compose::drafts(engine)); }

Result<Json> draft(Engine& engine, Text id) { return as_json(compose::draft(engine, id)); }

Result<Json> save_draft(Engine& engine, compose::Draft draft) {
  return as_json(compose::save_page_draft(engine, std::move(draft)));
}

Result<Json> delete_draft(Engine& engine, Text id) { return as_null(compose::deleteDraft(engine, id)); }

}  // namespace kw::rpc::arm
