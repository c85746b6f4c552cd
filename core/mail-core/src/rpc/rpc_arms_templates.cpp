// Arms of the template and signature methods.
#include "compose/compose.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"
#include "templates/templates.hpp"

namespace kw::rpc::arm {

Result<Json> templates(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(templates::templates(engine, *account));
}

Result<Json> template_(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  return as_json(templates::fetch_template(engine, *account, *id));
}

Result<Json> template_preview(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  auto variables = arg_variables(args);
  if (!variables) return fail(variables.error());
  auto subject = arg_opt_string(args, "subject");
  if (!subject) return fail(subject.error());
  return as_json(
      templates::template_preview(engine, *account, *id, variables->value_or(templates::Variables()), *subject));
}

Result<Json> signature_preview(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto address = arg_string(args, "address");
  if (!address) return fail(address.error());
  auto found = templates::signature_preview(engine, *account, *address);
  if (!found) return fail(std::move(found.error()));
  return *found ? Json(**found) : Json();
}

Result<Json> set_draft_template(Engine& engine, const Json& args) {
  auto id = arg_string(args, "draftId");
  if (!id) return fail(id.error());
  auto template_id = arg_opt_string(args, "templateId");
  if (!template_id) return fail(template_id.error());
  return as_json(templates::set_draft_template(engine, *id, *template_id));
}

}  // namespace kw::rpc::arm
