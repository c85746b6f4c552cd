// Arms of the inbox methods.
#include "inboxes/inboxes.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> inboxes(Engine& engine, Text account_id) { return as_json(inboxes::inboxes(engine, account_id)); }

Result<Json> create_inbox(Engine& engine, Text account_id, NewInbox inbox) {
  // From here on no log line, error or report can show the new inbox's password.
  if (inbox.password) auth::redact_secret("password", *inbox.password);
  return as_json(inboxes::create_inbox(engine, account_id, inbox));
}

Result<Json> delete_address(Engine& engine, Text account_id, Text confirm) {
  return as_null(inboxes::delete_address(engine, account_id, confirm));
}

}  // namespace kw::rpc::arm
