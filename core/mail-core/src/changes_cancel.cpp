// Cancelling a send that the service holds for later.
#include <utility>

#include "auth.hpp"
#include "changes_internal.hpp"
#include "mail_api/message_changes.hpp"
#include "mail_api/request.hpp"
#include "store.hpp"

namespace kw::changes {
namespace {

ApiError no_longer_here() { return ApiError::new_("not_found", "That message is no longer here."); }

}  // namespace

Result<list::MessageSummary> cancel_scheduled(Engine& engine, std::string_view message_id, std::stop_token stop) {
  std::string account_id;
  {
    auto db = engine.db();
    auto account = store::message_account_id(db, message_id);
    if (!account) return fail(account.error());
    if (!*account) return fail(no_longer_here());
    account_id = std::move(**account);
  }

  // One key for both tries: the repeat after a renewal cannot cancel twice.
  const std::string key = api::new_idempotency_key();
  auto answer = auth::authed_send(
      engine, account_id,
      [&](const std::string& token) { return api::cancel_schedule(engine.api(), token, key, message_id, stop); }, stop);
  if (!answer) {
    ApiError error = std::move(answer.error());
    if (error.code == "not_found") {
      if (auto removed = store::delete_message(engine.store(), message_id); !removed) return fail(removed.error());
      engine.emit(events::MessagesChanged{account_id});
      return fail(ApiError::new_("not_found", "This message was already sent."));
    }
    if (error.kind == ErrorKind::Network) error.message = "You're offline — connect to cancel the scheduled send.";
    return fail(std::move(error));
  }

  // A message with a local change still queued is left as stored, schedule included, until the
  // change has reached the service and a sync writes the row.
  std::int64_t pending = 0;
  {
    auto db = engine.db();
    auto found = db.integer("SELECT EXISTS (SELECT 1 FROM pending_ops WHERE message_id = ?1)", message_id);
    if (!found) return fail(found.error());
    pending = *found;
  }
  if (pending == 0) {
    auto applied = store::apply_message_rows(engine.store(), account_id, std::span(&answer->row, 1));
    if (!applied) return fail(applied.error());
  }
  engine.emit(events::MessagesChanged{account_id});
  auto row = list::load_row_by_id(engine, message_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(no_longer_here());
  return std::move(**row);
}

}  // namespace kw::changes
