// The local draft store: the save steps, the readers of stored drafts and the changes engine tasks
// make to a stored draft.
#include <algorithm>
#include <array>
#include <utility>

#include "changes/changes.hpp"
#include "compose/compose_internal.hpp"
#include "compose/draft_link.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "mail_api/request.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

using store::Db;
using store::Statement;

std::string new_draft_id() {
  std::array<std::uint8_t, 16> uuid{};
  if (!rt::random_uuid_v4(uuid)) rt::stop_without_randomness("draft id");
  return rt::uuid_text(uuid);
}

// An empty id (also "draft:" alone) makes a new draft; any other id must name a stored
// draft, so a save that comes after the draft was sent or deleted cannot bring it back.
Result<void> settle_id(Db& db, Draft& draft) {
  if (draft.id.empty() || draft.id == DRAFT_ID_PREFIX) {
    draft.id = new_draft_id();
    return {};
  }
  draft.id = std::string(strip_draft_prefix(draft.id));
  auto stored = db.one(
      "SELECT 1 FROM drafts WHERE id = ?1", [](const Statement& r) { return r.integer(0); }, draft.id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(draft_not_found());
  return {};
}

// A save of an editor's copy older than a service copy taken in meanwhile keeps the
// stored (service) version as a separate draft when the contents differ.
Result<void> check_conflict(Db& db, const Draft& incoming, AfterCommit& after) {
  auto row = load_sync_row(db, incoming.id);
  if (!row) return fail(row.error());
  if (!*row || !(*row)->replaced_at) return {};
  const std::int64_t replaced_at = *(*row)->replaced_at;
  if (incoming.updated_at <= 0 || incoming.updated_at >= replaced_at) return {};
  auto stored = load_stored(db, incoming.id);
  if (!stored) return fail(stored.error());
  if (!same_content(draft_content(*stored), draft_content(incoming))) {
    auto copy = save_conflict_copy_in(db, *stored, after);
    if (!copy) return fail(copy.error());
    after.events.push_back(draft_conflict_notice(stored->subject));
  }
  return db.run("UPDATE draft_sync SET replaced_at = NULL WHERE draft_id = ?1", incoming.id);
}

// The attachment list as stored; a new draft, or one whose payload no longer reads, has none.
Result<std::vector<DraftAttachment>> stored_attachments(Db& db, std::string_view id) {
  auto stored = load_stored(db, id);
  if (stored) return std::move(stored->attachments);
  if (stored.error().code == "storage") return fail(stored.error());
  return std::vector<DraftAttachment>{};
}

// One queued push per draft, moved 2500 ms past each save but never past 10000 ms after it
// was first queued; a push waiting for its retry is left alone.
Result<void> schedule_push(Db& db, const Draft& draft, AfterCommit& after) {
  struct Op {
    std::int64_t id;
    std::int64_t attempts;
    std::int64_t created_at;
  };
  const std::int64_t now = time::now_ms();
  auto op = db.one(
      "SELECT id, attempts, created_at FROM pending_ops WHERE kind = 'draft_push' AND message_id = ?1 "
      "ORDER BY id LIMIT 1",
      [](const Statement& r) -> Result<Op> {
        auto id = r.integer(0);
        if (!id) return fail(id.error());
        auto attempts = r.integer(1);
        if (!attempts) return fail(attempts.error());
        auto created = r.integer(2);
        if (!created) return fail(created.error());
        return Op{*id, *attempts, *created};
      },
      draft.id);
  if (!op) return fail(op.error());
  if (!*op) {
    if (auto r =
            db.run("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, created_at, next_at) "
                   "VALUES (?1, ?2, 'draft_push', '{}', ?3, ?4, ?5)",
                   draft.account_id, draft.id, api::new_idempotency_key(), now,
                   time::saturating_add(now, changes::PUSH_DELAY_MS));
        !r) {
      return r;
    }
  } else if ((*op)->attempts <= 0) {
    const std::int64_t next_at = std::min(time::saturating_add(now, changes::PUSH_DELAY_MS),
                                          time::saturating_add((*op)->created_at, changes::PUSH_MAX_WAIT_MS));
    if (auto r = db.run("UPDATE pending_ops SET next_at = ?2 WHERE id = ?1", (*op)->id, next_at); !r) return r;
  }
  after.wake_ops = true;
  return {};
}

}  // namespace

ApiError draft_not_found() { return ApiError::new_("draft_not_found", "That draft is no longer on this device."); }

void AfterCommit::send(Engine& engine) {
  for (auto& event : events) engine.emit(std::move(event));
  events.clear();
  if (wake_ops) changes::wake(engine);
}

Result<Draft> load_stored(Db& db, std::string_view id) {
  auto payload = db.one(
      "SELECT payload FROM drafts WHERE id = ?1", [](const Statement& r) { return r.text(0); }, id);
  if (!payload) return fail(payload.error());
  if (!*payload) return fail(draft_not_found());
  return Draft::parse(**payload);
}

Result<Draft> load_in(Db& db, std::string_view id) {
  auto loaded = load_stored(db, id);
  if (!loaded) return loaded;
  if (auto filled = fill_sync_status(db, *loaded); !filled) return fail(filled.error());
  return loaded;
}

Result<Draft> save_in(Db& db, Draft draft, SaveSteps steps, AfterCommit& after) {
  if (auto r = settle_id(db, draft); !r) return fail(r.error());
  if (auto r = store::require_account_row(db, draft.account_id); !r) return fail(r.error());
  if (steps.push && steps.check_conflict) {
    if (auto r = check_conflict(db, draft, after); !r) return fail(r.error());
  }
  if (steps.keep_stored_attachments) {
    auto kept = stored_attachments(db, draft.id);
    if (!kept) return fail(kept.error());
    draft.attachments = std::move(*kept);
  }

  auto stored_at = db.one(
      "SELECT updated_at FROM drafts WHERE id = ?1", [](const Statement& r) { return r.integer(0); }, draft.id);
  if (!stored_at) return fail(stored_at.error());
  const std::int64_t now = time::now_ms();
  draft.updated_at = *stored_at ? std::max(now, time::saturating_add(**stored_at, 1)) : now;

  draft.sync.reset();
  draft.server_draft_id.reset();
  register_sensitive_text(draft.subject, RedactionKind::Subject);

  if (auto r = db.run("INSERT INTO drafts (id, account_id, payload, updated_at) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, payload = excluded.payload, "
                      "updated_at = excluded.updated_at",
                      draft.id, draft.account_id, draft.serialize(), draft.updated_at);
      !r) {
    return fail(r.error());
  }
  if (steps.push) {
    if (auto r = schedule_push(db, draft, after); !r) return fail(r.error());
  }
  after.events.push_back(events::MessagesChanged{draft.account_id});
  if (auto r = fill_sync_status(db, draft); !r) return fail(r.error());
  return draft;
}

Result<Draft> saveDraft(Engine& engine, Draft draft, bool push) {
  return in_transaction(
      engine, [&](Db& db, AfterCommit& after) { return save_in(db, std::move(draft), {.push = push}, after); });
}

Result<Draft> save_page_draft(Engine& engine, Draft draft) {
  return in_transaction(engine, [&](Db& db, AfterCommit& after) {
    return save_in(db, std::move(draft), {.push = true, .keep_stored_attachments = true}, after);
  });
}

Result<Draft> update_draft(Engine& engine, std::string_view id, const DraftChange& change, bool push) {
  return in_transaction(engine, [&](Db& db, AfterCommit& after) -> Result<Draft> {
    auto stored = load_stored(db, strip_draft_prefix(id));
    if (!stored) return stored;
    auto changed = change(*stored);
    if (!changed) return fail(changed.error());
    if (!*changed) {
      if (auto r = fill_sync_status(db, *stored); !r) return fail(r.error());
      return stored;
    }
    return save_in(db, std::move(*stored), {.push = push, .check_conflict = false}, after);
  });
}

Result<Draft> draft(Engine& engine, std::string_view id) {
  auto db = engine.db();
  return load_in(db, strip_draft_prefix(id));
}

Result<std::vector<Draft>> drafts(Engine& engine) {
  std::vector<Draft> out;
  {
    auto db = engine.db();
    auto listed = db.each(
        "SELECT d.payload FROM drafts d WHERE NOT EXISTS (SELECT 1 FROM outbox o WHERE o.draft_id = d.id "
        "AND o.state IN ('queued', 'sending', 'sent')) ORDER BY d.updated_at DESC",
        [&](const Statement& row) {
          auto payload = row.text(0);
          if (!payload) return;
          if (auto read = Draft::parse(*payload)) out.push_back(std::move(*read));
        });
    if (!listed) return fail(listed.error());
  }
  auto db = engine.db();
  for (auto& d : out) {
    if (auto r = fill_sync_status(db, d); !r) return fail(r.error());
  }
  return out;
}

}  // namespace kw::compose
