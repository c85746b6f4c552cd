// Deleting drafts: the device draft at once, its uploaded attachments and files, and its service
// copy through a queued 'draft_delete' op.
#include <filesystem>
#include <utility>

#include "auth/auth.hpp"
#include "auth/auth_paths.hpp"
#include "compose/compose_internal.hpp"
#include "compose/draft_link.hpp"
#include "kw_base/time.hpp"
#include "mail_api/drafts.hpp"
#include "mail_api/request.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

using store::Db;
using store::Statement;

// A service draft listed in "drafts" (no device draft of that id): its device draft when one
// continues it, else its deletion queued and its local message removed.
Result<void> delete_service_draft(Engine& engine, std::string_view id, const ApiError& not_device,
                                  std::stop_token stop) {
  std::optional<std::string> account;
  {
    auto db = engine.db();
    auto row = db.one(
        "SELECT account_id FROM messages WHERE id = ?1 AND folder = 'drafts'",
        [](const Statement& r) { return r.text(0); }, id);
    if (!row) return fail(row.error());
    account = std::move(*row);
  }
  if (!account) return fail(not_device);
  auto linked = draft_for_server_id(engine, id);
  if (!linked) return fail(linked.error());
  // The device draft is loaded first, so a link to a draft that does not load ends here rather
  // than leading back to this step.
  if (*linked) {
    auto device = draft(engine, **linked);
    if (!device) return fail(device.error());
    return deleteDraft(engine, device->id, stop);
  }
  if (auto queued = queue_draft_delete(engine, *account, Json{{"serverId", id}}, std::string(id)); !queued) {
    return queued;
  }
  if (auto removed = store::delete_message(engine.store(), id); !removed) return removed;
  engine.emit(events::MessagesChanged{*account});
  return {};
}

Result<void> delete_device_draft(Engine& engine, const Draft& draft, std::stop_token stop) {
  {
    auto db = engine.db();
    if (auto r = db.run("DELETE FROM drafts WHERE id = ?1", draft.id); !r) return r;
  }
  for (const auto& attachment : draft.attachments) {
    if (attachment.id) delete_attachment_on_server(engine, draft.account_id, *attachment.id, stop);
  }
  remove_outgoing_folder(engine, draft.account_id, draft.id);
  if (auto discarded = discard_server_draft(engine, draft); !discarded) return discarded;
  engine.emit(events::MessagesChanged{draft.account_id});
  return {};
}

}  // namespace

Result<void> deleteDraft(Engine& engine, std::string_view id, std::stop_token stop) {
  auto device = draft(engine, id);
  if (device) return delete_device_draft(engine, *device, stop);
  // Not a device draft: the id as given may name a service draft.
  return delete_service_draft(engine, id, device.error(), stop);
}

Result<void> queue_draft_delete_in(Db& db, std::string_view account_id, const Json& payload,
                                   const std::optional<std::string>& message_id, AfterCommit& after) {
  const std::int64_t now = time::now_ms();
  if (auto r = db.run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, created_at, next_at) "
                      "VALUES (?1, ?2, 'draft_delete', ?3, ?4, ?5, ?5)",
                      account_id, message_id, payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                      api::new_idempotency_key(), now);
      !r) {
    return r;
  }
  after.wake_ops = true;
  return {};
}

Result<void> queue_draft_delete(Engine& engine, std::string_view account_id, const Json& payload,
                                const std::optional<std::string>& message_id) {
  return in_transaction(engine, [&](Db& db, AfterCommit& after) {
    return queue_draft_delete_in(db, account_id, payload, message_id, after);
  });
}

void delete_attachment_on_server(Engine& engine, std::string_view account_id, std::string_view attachment_id,
                                 std::stop_token stop) {
  // The service may keep the copy; nothing retries it.
  (void)auth::authed_send(
      engine, account_id,
      [&](const std::string& token) { return api::delete_attachment(engine.api(), token, attachment_id, stop); }, stop);
}

void remove_outgoing_folder(Engine& engine, std::string_view account_id, std::string_view draft_id) {
  if (!auth::is_path_component(account_id) || !auth::is_path_component(draft_id)) return;
  auth::remove_under_data_dir(engine.data_dir(),
                              std::filesystem::path("outgoing") / std::string(account_id) / std::string(draft_id));
}

}  // namespace kw::compose
