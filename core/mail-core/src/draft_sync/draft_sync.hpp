// The draft sync: the requests that bring a device draft's copy on the service up to date
// (pushing) and take a newer copy into the device draft (pulling). What the device keeps of the
// link, the `draft_sync` rows, the sync status and the conflict copies, is the composer's
// (compose/draft_link.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose.hpp"
#include "compose/draft_link.hpp"
#include "kw_base/error.hpp"
#include "kw_base/regex.hpp"
#include "mail_api/drafts.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::draft_sync {

inline constexpr std::string_view LOG_TARGET = "mail_core::draft_sync";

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
