// Arms of the inbox methods.
#include "inboxes/inboxes.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> inboxes(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(inboxes::inboxes(engine, *account));
}

Result<Json> create_inbox(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto inbox = NewInbox::deserialize(args);
  if (!inbox) return fail(inbox.error());
  // From here on no log line, error or report can show the new inbox's password.
  if (inbox->password) auth::redact_secret("password", *inbox->password);
  return as_json(inboxes::create_inbox(engine, *account, *inbox));
}

Result<Json> delete_address(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto confirm = arg_string(args, "confirm");
  if (!confirm) return fail(confirm.error());
  return as_null(inboxes::delete_address(engine, *account, *confirm));
}

}  // namespace kw::rpc::arm
