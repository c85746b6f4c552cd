// Arms of the template and signature methods.
#include "compose/compose.hpp"
#include "rpc/rpc_arms.hpp"
#include "templates/templates.hpp"

namespace kw::rpc::arm {

Result<Json> templates(Engine& engine, Text account_id) { return as_json(templates::templates(engine, account_id)); }

Result<Json> template_(Engine& engine, Text account_id, Text id) {
  return as_json(templates::fetch_template(engine, account_id, id));
}

Result<Json> template_preview(Engine& engine, Text account_id, Text id,
                              std::optional<std::map<std::string, std::string>> variables, OptText subject) {
  // Missing variables count as an empty map, so the preview still runs; a missing subject goes on
  // as absent.
  return as_json(
      templates::template_preview(engine, account_id, id, variables.value_or(templates::Variables()), subject));
}

Result<Json> signature_preview(Engine& engine, Text account_id, Text address) {
  // The result has two layers: a failed lookup is an error, while a lookup that succeeds without
  // finding a signature answers with JSON null. Both must be tested before the double dereference
  // below.
  auto found = templates::signature_preview(engine, account_id, address);
  if (!found) return fail(std::move(found.error()));
  return *found ? Json(**found) : Json();
}

// A missing template_id is passed on as absent and not refused here.
Result<Json> set_draft_template(Engine& engine, Text draft_id, OptText template_id) {
  return as_json(templates::set_draft_template(engine, draft_id, template_id));
}

}  // namespace kw::rpc::arm
