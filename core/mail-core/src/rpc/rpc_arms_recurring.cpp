// Arms of the recurring-send methods. The JSON arguments reach their operations as sent (a
// missing one as null); the operations check their shape.
#include "recurring/recurring.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {
namespace {

// The account and the send's id, read in that order.
struct SendRef {
  std::string account;
  std::string id;
};

Result<SendRef> send_ref(const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  return SendRef{std::move(*account), std::move(*id)};
}

}  // namespace

Result<Json> recurring_list(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(recurring::recurring_list(engine, *account));
}

Result<Json> recurring_get(Engine& engine, const Json& args) {
  auto ref = send_ref(args);
  if (!ref) return fail(ref.error());
  return as_json(recurring::recurring_get(engine, ref->account, ref->id));
}

Result<Json> recurring_preview(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(recurring::recurring_preview(engine, *account, arg_value(args, "rule")));
}

Result<Json> recurring_create(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(recurring::recurring_create(engine, *account, arg_value(args, "input")));
}

Result<Json> recurring_update(Engine& engine, const Json& args) {
  auto ref = send_ref(args);
  if (!ref) return fail(ref.error());
  return as_json(recurring::recurring_update(engine, ref->account, ref->id, arg_value(args, "patch")));
}

Result<Json> recurring_delete(Engine& engine, const Json& args) {
  auto ref = send_ref(args);
  if (!ref) return fail(ref.error());
  return as_json(recurring::recurring_delete(engine, ref->account, ref->id));
}

Result<Json> recurring_skip(Engine& engine, const Json& args) {
  auto ref = send_ref(args);
  if (!ref) return fail(ref.error());
  return as_json(recurring::recurring_skip(engine, ref->account, ref->id));
}

Result<Json> recurring_run(Engine& engine, const Json& args) {
  auto ref = send_ref(args);
  if (!ref) return fail(ref.error());
  return as_json(recurring::recurring_run(engine, ref->account, ref->id));
}

}  // namespace kw::rpc::arm
