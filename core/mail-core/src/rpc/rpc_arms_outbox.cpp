// Arms of the outbox.
#include "compose/outbox.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> send(Engine& engine, const Json& args) {
  auto id = arg_string(args, "draftId");
  if (!id) return fail(id.error());
  auto undo = arg_undo_ms(args);
  if (!undo) return fail(undo.error());
  auto send_at = arg_opt_i64(args, "sendAt");
  if (!send_at) return fail(send_at.error());
  return as_json(compose::send(engine, *id, undo->value_or(0), *send_at));
}

Result<Json> cancel_send(Engine& engine, const Json& args) {
  auto id = arg_string(args, "outboxId");
  if (!id) return fail(id.error());
  return as_json(compose::cancelSend(engine, *id));
}

Result<Json> retry_send(Engine& engine, const Json& args) {
  auto id = arg_string(args, "outboxId");
  if (!id) return fail(id.error());
  return as_null(compose::retrySend(engine, *id));
}

Result<Json> outbox(Engine& engine, const Json&) { return as_json(compose::outbox(engine)); }

Result<Json> validate_recipients(Engine&, const Json& args) {
  auto to = arg_string_list(args, "to");
  if (!to) return fail(to.error());
  auto cc = arg_opt_string_list(args, "cc");
  if (!cc) return fail(cc.error());
  auto bcc = arg_opt_string_list(args, "bcc");
  if (!bcc) return fail(bcc.error());
  return Json(compose::validateRecipients(*to, cc->value_or(std::vector<std::string>{}),
                                          bcc->value_or(std::vector<std::string>{})));
}

}  // namespace kw::rpc::arm
