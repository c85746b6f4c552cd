// The workspace directory: choosing the workspace account, the shared operator-token step and
// the four directory reads.
#include "contacts/contacts.hpp"

#include <utility>

namespace kw::contacts {

void to_json(Json& out, const ContactsAccount& account) { out = {{"email", account.email}}; }

ApiError workspace_signin_required() {
  return ApiError::new_("workspace_signin_required",
                        "Contacts come from your Kestrelwing account. Sign in with it to see them here.");
}

// Two layers come back: a failed query is an error, while a query that finds no row is a success
// holding an empty optional, and callers must test both.
Result<std::optional<WorkspaceAccount>> workspace_account(Engine& engine, const std::optional<std::string>& preferred) {
  // Without a preferred id the empty text is compared, which names no account.
  const std::string wanted = preferred.value_or("");
  auto db = engine.db();
  // The comparison a.id = ?1 gives 1 for the preferred account and 0 for the others, so DESC puts
  // it first and position, added_at and rowid order the rest. With A at position 0 and B at
  // position 1, preferring B returns B; if B is not active, WHERE has already dropped it and A is
  // returned.
  return db.one(
      "SELECT a.id, s.value FROM accounts a JOIN secrets s ON s.account_id = a.id "
      "WHERE s.kind = 'operator_email' AND a.state = 'active' "
      "ORDER BY (a.id = ?1) DESC, a.position, a.added_at, a.rowid LIMIT 1",
      [](const store::Statement& row) -> Result<WorkspaceAccount> {
        auto id = row.text(0);
        if (!id) return fail(id.error());
        auto email = row.text(1);
        if (!email) return fail(email.error());
        return WorkspaceAccount{std::move(*id), std::move(*email)};
      },
      wanted);
}

Result<std::optional<ContactsAccount>> contacts_account(Engine& engine, const std::optional<std::string>& preferred) {
  auto chosen = workspace_account(engine, preferred);
  if (!chosen) return fail(std::move(chosen.error()));
  // No sign-in is an ordinary empty answer here, while with_operator_token turns the same case
  // into the workspace_signin_required error.
  if (!*chosen) return std::optional<ContactsAccount>();
  return std::optional<ContactsAccount>(ContactsAccount{std::move((*chosen)->operator_email)});
}

Result<api::AudienceList> contact_audiences(Engine& engine, const std::optional<std::string>& preferred) {
  // The lambda may run twice, the second time with a renewed token, so it takes the token as an
  // argument and never keeps it. Capturing by reference holds because both runs end before
  // with_operator_token returns.
  return with_operator_token(engine, preferred,
                             [&](const std::string& token) { return api::audiences(engine.api(), token); });
}

Result<api::ContactPage> contacts(Engine& engine, const std::optional<std::string>& preferred,
                                  const api::ContactsQuery& query) {
  return with_operator_token(engine, preferred,
                             [&](const std::string& token) { return api::contacts(engine.api(), token, query); });
}

Result<api::CompanyList> companies(Engine& engine, const std::optional<std::string>& preferred,
                                   const std::optional<std::string>& q) {
  return with_operator_token(engine, preferred,
                             [&](const std::string& token) { return api::companies(engine.api(), token, q); });
}

Result<api::CompanyDetail> company(Engine& engine, const std::optional<std::string>& preferred, std::string_view id) {
  // The view id is read again if the request is repeated, so its text must stay alive until this
  // call returns.
  return with_operator_token(engine, preferred,
                             [&](const std::string& token) { return api::company(engine.api(), token, id); });
}

}  // namespace kw::contacts
