// The link between a device draft and its copy on the service: the table `draft_sync`, the sync
// status every returned draft carries, the check that keeps a change made on another device, the
// routines that take a service copy into a device draft or drop a draft whose copy is gone, and
// the request body a push sends.
//
// A draft's `sync` is "device" (no copy on the service), "saving" (a push is queued, or the copy
// holds an older save) or "synced". `replaced_at` is set when a service copy replaced the device
// draft; while it is set, a save with push whose `updatedAt` is older is an editor's copy from
// before the replacement, and its content is kept as a separate draft (`save_conflict_copy`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose.hpp"
#include "kw_base/error.hpp"
#include "kw_base/regex.hpp"
#include "mail_api/drafts.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::draft_sync {

inline constexpr std::string_view LOG_TARGET = "mail_core::draft_sync";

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

DraftContent draft_content(const compose::Draft& draft);
// The same of a service copy: its address texts split at commas.
DraftContent server_content(const api::MessageDetail& copy);
bool same_content(const DraftContent& a, const DraftContent& b);
// The copy's text body; else its HTML body as plain text; else empty.
std::string server_body_text(const api::MessageDetail& copy);
// The copy's attachments as "ready" entries uploaded now.
std::vector<compose::DraftAttachment> server_attachments(const api::MessageDetail& copy);
std::vector<compose::DraftAttachment> server_attachments(std::span<const api::AttachmentView> attachments);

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
Result<void> fill_sync_status(store::Db& db, compose::Draft& draft);
Result<void> fill_sync_status(Engine& engine, compose::Draft& draft);

// ---- Conflicts ---------------------------------------------------------------------------

// Saves the content of `draft` (not its HTML, attachments or service link) as a new draft of mode
// "draft", with push; gives the copy.
Result<compose::Draft> save_conflict_copy(Engine& engine, const compose::Draft& draft);
// The notice after a conflict copy: "“<subject>” was also changed on another device. …".
void notify_draft_conflict(Engine& engine, std::string_view subject);
std::string draft_conflict_message(std::string_view subject);

// ---- Service copies ----------------------------------------------------------------------

// Takes the copy's recipients, subject, text body, sender (and its alias) and attachments into
// the draft in memory; the local entries the copy does not stand for stay after the copy's.
Result<void> merge_server_draft(Engine& engine, compose::Draft& draft, const api::MessageDetail& copy);
// Merges, saves without push, links the draft to the copy (`pushed_at` = `replaced_at` = the
// new updatedAt) and sends draftReplaced; gives the draft as saved.
Result<compose::Draft> apply_server_draft(Engine& engine, compose::Draft draft, const api::MessageDetail& copy);
// Drops a device draft whose copy was sent or discarded elsewhere: its row, its sync row, its
// attachment files (failures ignored), then messagesChanged. Leaves a queued push alone.
void delete_draft_local(Engine& engine, const compose::Draft& draft);
// Forgets the draft's service copy: cancels its push, queues the copy's deletion when one is
// known or may exist from an unconfirmed create, removes the local message of a known copy, and
// deletes the sync row.
Result<void> discard_server_draft(Engine& engine, const compose::Draft& draft);

// ---- Requests ----------------------------------------------------------------------------

// The body of a create or update of the draft's copy, without `baseVersion`.
api::DraftRequest build_draft_request(const compose::Draft& draft);

// ---- Pushing (draft_sync_push.cpp) -------------------------------------------------------
//
// The pending-changes worker runs a queued 'draft_push' with `push_draft` and then asks
// `nothing_to_push`: a draft saved again while its push ran stays queued.

// A push gives up after this many attempts that each ended in a rule that tries again.
inline constexpr int MAX_PUSH_ATTEMPTS = 8;

// A body that is exactly a new reply's greeting: "Hi ", any text without an em dash, " — ".
const regex::Pattern& greeting_regex();
// No recipient, subject or attachment, and a body that is blank or the greeting alone.
bool draft_is_blank(const compose::Draft& draft);
// Whether the draft is queued, sending or sent in the outbox.
Result<bool> in_outbox(Engine& engine, std::string_view draft_id);
// True when a push has nothing to do: the draft is gone, in the outbox, blank without a copy, or
// its confirmed version is its latest.
Result<bool> nothing_to_push(Engine& engine, std::string_view draft_id);

// Brings the draft's copy on the service up to date (create, or update based on the version it
// holds), under the engine's draft-push lock for the whole run. Before each request the body and
// its key are stored as the attempt; the key is reused while the body stays byte for byte the
// same, so the service recognises a repeat. Settles itself: a copy gone on the service (made
// again, notice "draft_recreated"), a copy changed elsewhere (the newer version stands, the other
// is kept as a separate draft, notice "draft_conflict"), a service without drafts (counts as
// pushed), a replied-to message gone (sent without it), refused attachments (marked "failed").
// "draft_sync_failed" after MAX_PUSH_ATTEMPTS such turns. A draft that is gone or in the outbox
// ends the run without a request.
Result<void> push_draft(Engine& engine, std::string_view draft_id, std::stop_token stop = {});

// Waits until the push on its way, if any, has ended (pushes run one at a time under the
// draft-push lock). A send calls it once its entry is in the outbox and before it reads the
// draft: every push from then on sees the entry and stays away, so the draft it reads names the
// service copy that the last push made, and the send takes that copy along.
void settle_push_in_flight(Engine& engine);

ApiError draft_sync_failed();
// "“<subject>” was sent or discarded on another device. …" ("A draft" for a blank subject).
std::string draft_recreated_message(std::string_view subject);

// The local list followed by each service attachment whose id no local entry has.
std::vector<compose::DraftAttachment> merge_attachment_lists(const std::vector<compose::DraftAttachment>& local,
                                                             std::span<const api::AttachmentView> service);
// After the service turned file references into attachments of its copy: each local file
// reference (among `sent_file_ids` when given) takes the place of the service entry with its name
// and size (with `sent_file_ids`, else the first left; without, the one entry of its size), with
// `sourceFileId` set. Saved without push; gives the new updatedAt, or none when nothing changed.
Result<std::optional<std::int64_t>> adopt_server_attachments(Engine& engine, std::string_view draft_id,
                                                             std::span<const std::string> sent_ids,
                                                             std::optional<std::span<const std::string>> sent_file_ids,
                                                             std::span<const api::AttachmentView> service);

// ---- Pulling (draft_sync_pull.cpp) -------------------------------------------------------

// True when the draft was saved after `since` or has a push queued.
Result<bool> local_change_pending(Engine& engine, const compose::Draft& draft, std::int64_t since);

// Takes a newer service copy into the device draft, unless the draft has changes of its own not
// on the service yet (also asked again just before applying, so a save made while the copy was
// fetched is never overwritten); drops the draft when its copy is gone or left "drafts". Never
// fails: the next folder pass tries again.
void pull_server_draft(Engine& engine, const compose::Draft& draft, std::stop_token stop = {});

// The engine method `continueDraft`: the device draft continuing the service draft `id`, made
// from the service copy (or, offline, from its stored detail) when there is none yet. `id` must
// be a stored message of the folder "drafts"; any other is refused "not_found", nothing changed.
Result<compose::Draft> continueDraft(Engine& engine, std::string_view id, std::stop_token stop = {});

}  // namespace kw::draft_sync
