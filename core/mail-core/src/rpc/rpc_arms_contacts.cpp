// Arms of the workspace directory and the workspace request proxy. The account id of each is
// optional: it names the preferred workspace account, not a required one.
#include "contacts/contacts.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> contacts_account(Engine& engine, OptText account_id) {
  auto chosen = contacts::contacts_account(engine, account_id);
  if (!chosen) return fail(std::move(chosen.error()));
  return *chosen ? Json(**chosen) : Json();
}

Result<Json> contact_audiences(Engine& engine, OptText account_id) {
  return as_json(contacts::contact_audiences(engine, account_id));
}

Result<Json> contacts(Engine& engine, OptText account_id, std::optional<ContactsQuery> query) {
  const ContactsQuery given = query.value_or(ContactsQuery{});
  const api::ContactsQuery sent{
      .audience_id = given.audience_id, .q = given.q, .page = given.page, .page_size = given.page_size};
  return as_json(contacts::contacts(engine, account_id, sent));
}

Result<Json> companies(Engine& engine, OptText account_id, OptText q) {
  return as_json(contacts::companies(engine, account_id, q));
}

Result<Json> company(Engine& engine, OptText account_id, Text id) {
  return as_json(contacts::company(engine, account_id, id));
}

Result<Json> workspace_request(Engine& engine, OptText account_id, WorkspaceRequest request) {
  return as_json(contacts::workspace_request(engine, account_id, request));
}

}  // namespace kw::rpc::arm
