// The draft pull: a service copy changed on another device replaces the device draft, and a
// service draft is continued on this device.
#include <utility>

#include "auth/auth.hpp"
#include "compose/compose.hpp"
#include "draft_sync/draft_sync.hpp"
#include "kw_base/time.hpp"
#include "mail_api/messages.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::draft_sync {
namespace {

using compose::Draft;

Result<api::MessageDetail> fetch_copy(Engine& engine, std::string_view account_id, const std::string& id,
                                      const std::stop_token& stop) {
  return auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::message(engine.api(), token, id, stop); }, stop);
}

// Whether the device draft has a change of its own that the service does not hold: its row's
// confirmed version is older than its latest save, or a push is queued. Asked with the draft and
// row as stored now.
bool changed_here(Engine& engine, std::string_view draft_id, Draft& fresh) {
  auto loaded = compose::draft(engine, draft_id);
  if (!loaded) return true;
  auto row = compose::load_sync_row(engine, draft_id);
  if (!row || !*row) return true;
  auto pending = local_change_pending(engine, *loaded, (*row)->pushed_at);
  if (!pending || *pending) return true;
  fresh = std::move(*loaded);
  return false;
}

}  // namespace

Result<bool> local_change_pending(Engine& engine, const Draft& draft, std::int64_t since) {
  if (draft.updated_at > since) return true;
  return compose::push_pending(engine, draft.id);
}

void pull_server_draft(Engine& engine, const Draft& draft, std::stop_token stop) {
  auto row = compose::load_sync_row(engine, draft.id);
  if (!row || !*row) return;
  auto pending = local_change_pending(engine, draft, (*row)->pushed_at);
  if (!pending || *pending) return;
  if (!(*row)->server_id) return;
  const std::string server_id = *(*row)->server_id;

  auto copy = fetch_copy(engine, draft.account_id, server_id, stop);
  if (!copy) {
    if (copy.error().code == "not_found") compose::delete_draft_local(engine, draft);
    return;
  }
  if (copy->row.folder != "drafts") {
    compose::delete_draft_local(engine, draft);
    return;
  }
  if (time::utc_ms_text(copy->row.received_at.unix_ms()) == (*row)->server_version) return;
  // A save made while the copy was fetched is the user's latest: the queued push settles the
  // difference with the service (and keeps the other version as a conflict copy).
  Draft fresh;
  if (changed_here(engine, draft.id, fresh)) return;
  (void)compose::apply_server_draft(engine, std::move(fresh), *copy);
}

Result<Draft> continueDraft(Engine& engine, std::string_view id, std::stop_token stop) {
  auto known = compose::draft_for_server_id(engine, id);
  if (!known) return fail(known.error());
  if (*known) {
    if (auto loaded = compose::draft(engine, **known)) {
      pull_server_draft(engine, *loaded, stop);
      return compose::draft(engine, **known);
    }
  }

  // Only a service draft continues (a scheduled message is one too): any other message made a
  // draft would be linked to it, and discarding that draft would delete the message.
  std::optional<std::string> account_id;
  {
    auto db = engine.db();
    auto found = db.one(
        "SELECT account_id FROM messages WHERE id = ?1 AND folder = 'drafts'",
        [](const store::Statement& r) { return r.text(0); }, id);
    if (!found) return fail(found.error());
    account_id = std::move(*found);
  }
  if (!account_id) return fail(ApiError::new_("not_found", "This draft is no longer on this device."));

  std::optional<api::MessageDetail> copy;
  auto fetched = fetch_copy(engine, *account_id, std::string(id), stop);
  if (fetched) {
    if (auto stored = reading::store_message_detail(engine, *account_id, *fetched); !stored)
      return fail(stored.error());
    copy = std::move(*fetched);
  } else if (fetched.error().code == "not_found") {
    if (auto deleted = store::delete_message(engine.store(), id); !deleted) return fail(deleted.error());
    engine.emit(events::MessagesChanged{*account_id});
    return fail(ApiError::new_("draft_not_found", "This draft was sent or discarded on another device."));
  } else {
    auto stored = reading::load_stored_detail(engine, id);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(std::move(fetched.error()));
    copy = std::move((*stored)->detail);
  }

  auto applied = compose::apply_server_draft(engine, Draft{.account_id = *account_id, .mode = "draft"}, *copy);
  if (!applied) return fail(applied.error());
  {
    auto db = engine.db();
    if (auto r = db.run("UPDATE draft_sync SET replaced_at = NULL WHERE draft_id = ?1", applied->id); !r) {
      return fail(r.error());
    }
  }
  engine.emit(events::MessagesChanged{*account_id});
  return compose::draft(engine, applied->id);
}

}  // namespace kw::draft_sync
