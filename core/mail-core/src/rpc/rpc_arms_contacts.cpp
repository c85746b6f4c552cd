// Arms of the workspace directory and the workspace request proxy. The account id of each is
// optional: it names the preferred workspace account, not a required one.
#include "contacts/contacts.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> contacts_account(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto chosen = contacts::contacts_account(engine, *account);
  if (!chosen) return fail(std::move(chosen.error()));
  return *chosen ? Json(**chosen) : Json();
}

Result<Json> contact_audiences(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(contacts::contact_audiences(engine, *account));
}

Result<Json> contacts(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto query = ContactsQuery::deserialize(args);
  if (!query) return fail(query.error());
  const ContactsQuery given = query->value_or(ContactsQuery{});
  const api::ContactsQuery sent{
      .audience_id = given.audience_id, .q = given.q, .page = given.page, .page_size = given.page_size};
  return as_json(contacts::contacts(engine, *account, sent));
}

Result<Json> companies(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto q = arg_opt_string(args, "q");
  if (!q) return fail(q.error());
  return as_json(contacts::companies(engine, *account, *q));
}

Result<Json> company(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto id = arg_string(args, "id");
  if (!id) return fail(id.error());
  return as_json(contacts::company(engine, *account, *id));
}

Result<Json> workspace_request(Engine& engine, const Json& args) {
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto request = WorkspaceRequest::deserialize(args);
  if (!request) return fail(request.error());
  return as_json(contacts::workspace_request(engine, *account, *request));
}

}  // namespace kw::rpc::arm
