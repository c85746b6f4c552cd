// Arms of the local message changes and of cancelling a scheduled send.
#include "changes/changes.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> set_flags(Engine& engine, const Json& args) {
  auto ids = arg_string_list(args, "ids", changes::MAX_IDS);
  if (!ids) return fail(ids.error());
  auto change = FlagChange::deserialize(args);
  if (!change) return fail(change.error());
  if (auto done = changes::set_flags(engine, *ids, *change); !done) return fail(done.error());
  return Json();
}

Result<Json> snooze(Engine& engine, const Json& args) {
  auto ids = arg_string_list(args, "ids", changes::MAX_IDS);
  if (!ids) return fail(ids.error());
  auto until = arg_opt_i64(args, "until");
  if (!until) return fail(until.error());
  if (auto done = changes::snooze(engine, *ids, *until); !done) return fail(done.error());
  return Json();
}

Result<Json> delete_forever(Engine& engine, const Json& args) {
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  auto conversation = arg_opt_bool(args, "conversation");
  if (!conversation) return fail(conversation.error());
  if (conversation->value_or(false)) {
    if (auto done = changes::delete_conversation(engine, *id); !done) return fail(done.error());
  } else if (auto done = changes::delete_forever(engine, *id); !done) {
    return fail(done.error());
  }
  return Json();
}

Result<Json> empty_trash(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto removed = changes::empty_trash(engine, *account);
  if (!removed) return fail(removed.error());
  return Json(*removed);
}

Result<Json> cancel_scheduled(Engine& engine, const Json& args) {
  auto id = arg_string(args, "messageId");
  if (!id) return fail(id.error());
  auto row = changes::cancel_scheduled(engine, *id);
  if (!row) return fail(row.error());
  return Json(*row);
}

}  // namespace kw::rpc::arm
