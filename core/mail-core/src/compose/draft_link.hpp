// The link between a device draft and its copy on the service, as the device keeps it: the
// table `draft_sync`, the sync status every returned draft carries, the check that keeps a change
// made on another device, the routines that take a service copy into a device draft or drop a
// draft whose copy is gone, and the request body a push sends. The requests themselves are the
// draft sync's (draft_sync.hpp), which stands on this.
//
// A draft's `sync` is "device" (no copy on the service), "saving" (a push is queued, or the copy
// holds an older save) or "synced". `replaced_at` is set when a service copy replaced the device
// draft; while it is set, a save with push whose `updatedAt` is older is an editor's copy from
// before the replacement, and its content is kept as a separate draft (`save_conflict_copy`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose.hpp"
#include "kw_base/error.hpp"
#include "mail_api/drafts.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::compose {

// One row of `draft_sync`.
struct DraftSyncRow {
  std::optional<std::string> server_id;
  std::optional<std::string> server_version;  // the copy's receivedAt, RFC 3339 with milliseconds
  std::int64_t pushed_at = 0;                 // the updatedAt of the version the service holds
  std::optional<std::int64_t> replaced_at;
  std::optional<std::string> attempt_body;  // the last push request not yet confirmed
  std::optional<std::string> attempt_key;
  bool operator==(const DraftSyncRow&) const = default;
};

// The comparable content of a draft: recipients trimmed without blank entries, the subject
// trimmed, the body without white space at its end.
struct DraftContent {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  bool operator==(const DraftContent&) const = default;
};

DraftContent draft_content(const Draft& draft);
// The same of a service copy: its address texts split at commas.
DraftContent server_content(const api::MessageDetail& copy);
bool same_content(const DraftContent& a, const DraftContent& b);
// The copy's text body; else its HTML body as plain text; else empty.
std::string server_body_text(const api::MessageDetail& copy);
// The copy's attachments as "ready" entries uploaded now.
std::vector<DraftAttachment> server_attachments(const api::MessageDetail& copy);
std::vector<DraftAttachment> server_attachments(std::span<const api::AttachmentView> attachments);

// ---- Rows (each with the connection the caller holds, or taking it) ------------------------

Result<std::optional<DraftSyncRow>> load_sync_row(store::Db& db, std::string_view draft_id);
Result<std::optional<DraftSyncRow>> load_sync_row(Engine& engine, std::string_view draft_id);
// Inserts the row or replaces every column of the draft's row.
Result<void> upsert_sync_row(store::Db& db, std::string_view draft_id, std::string_view account_id,
                             const DraftSyncRow& row);
Result<void> upsert_sync_row(Engine& engine, std::string_view draft_id, std::string_view account_id,
                             const DraftSyncRow& row);
// Whether a 'draft_push' op of the draft is queued.
Result<bool> push_pending(store::Db& db, std::string_view draft_id);
Result<bool> push_pending(Engine& engine, std::string_view draft_id);
// Removes the draft's queued push.
Result<void> cancel_draft_push(store::Db& db, std::string_view draft_id);
Result<void> cancel_draft_push(Engine& engine, std::string_view draft_id);
// The device draft linked to a service draft, or none.
Result<std::optional<std::string>> draft_for_server_id(Engine& engine, std::string_view server_id);

// Sets `sync` and `serverDraftId` of a draft in memory. A draft whose payload names a service
// copy but that has no row gets one (that `server_id`, `pushed_at` 0).
Result<void> fill_sync_status(store::Db& db, Draft& draft);
Result<void> fill_sync_status(Engine& engine, Draft& draft);

// ---- Conflicts ---------------------------------------------------------------------------

// Saves the content of `draft` (not its HTML, attachments or service link) as a new draft of mode
// "draft", with push; gives the copy.
Result<Draft> save_conflict_copy(Engine& engine, const Draft& draft);
// The notice after a conflict copy: "“<subject>” was also changed on another device. …".
void notify_draft_conflict(Engine& engine, std::string_view subject);
std::string draft_conflict_message(std::string_view subject);

// ---- Service copies ----------------------------------------------------------------------

// Takes the copy's recipients, subject, text body, sender (and its alias) and attachments into
// the draft in memory; the local entries the copy does not stand for stay after the copy's.
Result<void> merge_server_draft(Engine& engine, Draft& draft, const api::MessageDetail& copy);
// Merges, saves without push, links the draft to the copy (`pushed_at` = `replaced_at` = the
// new updatedAt) and sends draftReplaced; gives the draft as saved.
Result<Draft> apply_server_draft(Engine& engine, Draft draft, const api::MessageDetail& copy);
// Drops a device draft whose copy was sent or discarded elsewhere: its row, its sync row, its
// attachment files (failures ignored), then messagesChanged. Leaves a queued push alone.
void delete_draft_local(Engine& engine, const Draft& draft);
// Forgets the draft's service copy: cancels its push, queues the copy's deletion when one is
// known or may exist from an unconfirmed create, removes the local message of a known copy, and
// deletes the sync row.
Result<void> discard_server_draft(Engine& engine, const Draft& draft);

// ---- Requests ----------------------------------------------------------------------------

// The body of a create or update of the draft's copy, without `baseVersion`.
api::DraftRequest build_draft_request(const Draft& draft);

}  // namespace kw::compose
