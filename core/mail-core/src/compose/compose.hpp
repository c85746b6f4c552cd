// Drafts on the device: the draft record, the one writer of stored drafts, its readers, deleting
// drafts, and the small rules that every request built from a draft shares (recipient lists, file
// references, refused attachments, Markdown bodies).
//
// A draft lives in one row of `drafts`, whole, as the JSON of `Draft` (`Draft::serialize`). Every
// change goes through the save steps of `saveDraft`, which give a new draft its UUID, keep a change
// made on another device as a separate draft, stamp `updatedAt`, write the row and, with push,
// queue (or move) the draft's 'draft_push' op for the pending-changes worker:
//
//   auto saved = compose::saveDraft(engine, draft, /*push=*/true);          // an editor's save
//   auto saved = compose::update_draft(engine, id, [&](Draft& d) -> Result<bool> {
//     d.attachments[i].state = "ready";                                      // an engine task
//     return true;
//   }, /*push=*/false);
//
// An engine task that changes a stored draft uses `update_draft`: the stored draft is read, changed
// and written in one transaction under one hold of the connection, so two tasks never overwrite
// each other's change. The events of a save (messagesChanged, the conflict notice) go out after
// its transaction has committed.
//
// Ids: lists show a device draft as "draft:" followed by its id; every operation taking a draft
// id removes one leading "draft:" first. A save accepts an empty id (a new draft) or the id of a
// stored draft and nothing else, so a late autosave cannot bring back a sent or deleted draft.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "kw_base/regex.hpp"
#include "kw_base/utf8.hpp"
#include "mail_core/engine.hpp"
#include "store/store_rows.hpp"

namespace kw::compose {

inline constexpr std::string_view LOG_TARGET = "mail_core::compose";

inline constexpr std::string_view DRAFT_ID_PREFIX = "draft:";

// ---- The draft record -------------------------------------------------------------------------

// One attachment of a draft. `state` is "uploading", "ready" (uploaded: `id` holds the service's
// attachment id), "failed" (`error` says why), "file:<file id>" (a file of the Files view, sent
// by its id) or "forward:<message id>:<part id>" (a part of a forwarded message still to fetch).
struct DraftAttachment {
  std::optional<std::string> id;
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> local_path;
  std::optional<std::int64_t> uploaded_at;  // Unix ms
  std::string state;
  std::optional<std::string> error;
  std::optional<std::string> source_file_id;

  // From an object, keys in any order, others skipped; `filename`, `contentType`, `sizeBytes` and
  // `state` required; a key given twice refused ("duplicate field `state`").
  static json::Read<DraftAttachment> deserialize(const Json& value);
  bool operator==(const DraftAttachment&) const = default;
};

// The draft the user writes. `serverDraftId` and `sync` are view fields: never stored, filled
// from `draft_sync` and `pending_ops` on every draft an operation returns.
struct Draft {
  std::string id;
  std::string account_id;
  std::optional<std::string> from_alias_id;
  std::optional<std::string> from_address;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> server_draft_id;
  std::vector<DraftAttachment> attachments;
  std::optional<std::string> mode;  // "new", "reply", "replyAll", "forward", "draft", or another word
  std::optional<std::string> template_id;
  std::optional<std::string> template_name;
  std::map<std::string, std::string> variables;
  std::int64_t updated_at = 0;      // Unix ms of the last save
  std::optional<std::string> sync;  // "device", "saving" or "synced"

  // From an object, keys in any order, others skipped; `id` and `accountId` required; null
  // refused for every field that is not optional, also where a missing key has a default; a key
  // given twice refused ("duplicate field `subject`").
  static json::Read<Draft> deserialize(const Json& value);
  // A stored payload (repeated keys noted); a text that does not read is `ApiError::data`.
  static Result<Draft> parse(std::string_view text);
  // The "draft" argument of `saveDraft`: refusals are "bad_argument" "draft: <reason>".
  static Result<Draft> from_args(const Json& args);
  // The stored form: compact, keys in declared order, absent values null except an attachment's
  // `sourceFileId`, which is left out; `variables` in byte order of its keys.
  std::string serialize() const;
  bool operator==(const Draft&) const = default;
};

// The front end's form: the same keys, sorted; absent values null, `sourceFileId` left out when
// absent.
void to_json(Json& out, const DraftAttachment& attachment);
void to_json(Json& out, const Draft& draft);

// The id without one leading "draft:".
std::string_view strip_draft_prefix(std::string_view id);

// The file id of a file reference: an attachment without `id` whose state is "file:" followed by
// at least one character. None for every other attachment.
std::optional<std::string_view> file_reference(const DraftAttachment& attachment);
std::optional<std::string> file_reference_owned(const DraftAttachment& attachment);

// ---- The local draft store ----------------------------------------------------------------

// Saves a draft (the only writer of stored drafts) and gives it as saved, with its view fields.
// With `push`: the conflict check against a service copy taken in meanwhile, then the draft's
// push queued or moved and the worker woken. Fails "draft_not_found" for an id that is neither
// empty nor a stored draft's, "account_not_found" for an account not on this device.
Result<Draft> saveDraft(Engine& engine, Draft draft, bool push);

// The engine method `saveDraft`: the page's draft saved with push, its attachment list replaced by
// the stored one in the same transaction (the engine keeps the list: entries come only through
// the attach operations), so an autosave never undoes a recorded upload and no path, id or state
// of the page's choosing is stored.
Result<Draft> save_page_draft(Engine& engine, Draft draft);

// Changes a stored draft: reads it, runs `change` on it and, when that gives true, saves it with
// the steps of `saveDraft` (without its conflict check: the change is made to the stored version
// itself), all in one transaction under one hold of the connection. `change` must not use the
// engine's connection. Gives the draft as saved, or as stored when `change` gave false.
using DraftChange = std::function<Result<bool>(Draft& draft)>;
Result<Draft> update_draft(Engine& engine, std::string_view id, const DraftChange& change, bool push);

// The stored draft with its view fields; "draft_not_found" "That draft is no longer on this
// device." for none, `ApiError::data` for a payload that does not read.
Result<Draft> draft(Engine& engine, std::string_view id);

// Every device draft that is not queued, sending or sent in the outbox, newest first. Rows whose
// payload does not read are skipped.
Result<std::vector<Draft>> drafts(Engine& engine);

// ---- Deleting drafts ----------------------------------------------------------------------

// Discards a device draft (id with or without "draft:") or a service draft listed in "drafts":
// the draft row, its uploaded attachments on the service (failures dropped), its attachment
// files, its queued push, and its service copy through a queued 'draft_delete' op.
Result<void> deleteDraft(Engine& engine, std::string_view id, std::stop_token stop = {});

// Queues the deletion of a service draft: payload {"serverId"} (with `message_id` the service id)
// or {"create", "createKey"} (a create whose answer never came; no message id). Wakes the worker.
Result<void> queue_draft_delete(Engine& engine, std::string_view account_id, const Json& payload,
                                const std::optional<std::string>& message_id);

// DELETE of one uploaded attachment through the authenticated request; the outcome is dropped.
void delete_attachment_on_server(Engine& engine, std::string_view account_id, std::string_view attachment_id,
                                 std::stop_token stop = {});

// Removes outgoing/<account>/<draft> (the draft's attachment copies) when both ids are single
// path components and it resolves under the data directory; follows no symbolic link.
void remove_outgoing_folder(Engine& engine, std::string_view account_id, std::string_view draft_id);

// ---- Recipient lists and refused attachments ---------------------------------------------

// The pieces of `text` split at every `separator`, trimmed of white space, empty ones dropped.
std::vector<std::string> split_addresses(std::string_view text, char separator);

// The next entry that is not blank after trimming, trimmed (borrowed); none at the end.
template <class It>
std::optional<std::string_view> next_nonblank(It& it, It end) {
  for (; it != end; ++it) {
    const std::string_view trimmed = utf8::trim_white_space(*it);
    if (!trimmed.empty()) {
      ++it;
      return trimmed;
    }
  }
  return std::nullopt;
}

// The same as an owned text.
template <class It>
std::optional<std::string> next_nonblank_address(It& it, It end) {
  auto next = next_nonblank(it, end);
  if (!next) return std::nullopt;
  return std::string(*next);
}

// Marks "failed" (with the error's message) the attachments of a draft that a refusal names, by
// the refusal's code; saves without push. True when one was marked; false when none was or the
// draft cannot be loaded.
Result<bool> mark_failed_attachments(Engine& engine, std::string_view draft_id,
                                     std::span<const std::string> uploaded_ids, std::span<const std::string> file_ids,
                                     const ApiError& error);

// ---- Markdown bodies -----------------------------------------------------------------------

// The pattern that tells a Markdown-looking body: bold runs, underscore emphasis after a line
// start or a blank, links, list items.
const regex::Pattern& markdown_regex();

// The body rendered as CommonMark with strikethrough (HTML typed into the body passes), or none
// when it shows no Markdown mark.
std::optional<std::string> markdown_to_html(std::string_view body);

// ---- New drafts (compose_new.cpp) -----------------------------------------------------------

// The engine method `newDraft`: a blank draft ("new", or no source: the account asked for, else
// the last one sent from, else the first active one; "no_account" "Sign in to an address first."
// when there is none), or a reply, reply to all, forward or copy ("resend" and any other word)
// of the source, which is opened as `openMessage` opens it (and so marked read). Stored without
// push. A forward names each attachment of the source as "forward:<message>:<part>" and starts
// `copy_forwarded_parts` for it.
Result<Draft> newDraft(Engine& engine, const std::optional<std::string>& account_id, std::string_view mode,
                       const std::optional<std::string>& source_id);

// The forward task: each "forward:" entry's part brought into the part cache and uploaded into
// that same entry, named by its state (`attach_file`), or, when the part cannot be had, that
// entry marked "failed" with the reason. An entry the user removed is skipped. One entry at a
// time; ends quietly once the draft is gone.
void copy_forwarded_parts(Engine& engine, std::string_view draft_id, std::stop_token stop = {});

// One leading run of reply and forward prefixes ("Re:", "Fwd:", "AW:", "[2]" …), any case.
const regex::Pattern& subject_prefix_regex();

// The `cc` of a reply to all: the source's `to` (split at commas) and `cc`, each trimmed and
// lower-cased, without blanks, own addresses and the reply's target, adjacent repeats dropped.
std::vector<std::string> reply_all_recipients(const std::vector<std::string>& own, std::string_view target,
                                              std::string_view to, const std::vector<std::string>& cc);
// The filter behind it: entries trimmed and lower-cased, blanks, own addresses (compared as
// stored, lower-cased) and the target (any case) left out.
std::vector<std::string> exclude_own_addresses(std::vector<std::string> entries, const std::vector<std::string>& own,
                                               std::string_view target);

// ---- As list rows (compose_rows.cpp) ---------------------------------------------------------

// The device drafts of the covered accounts as list rows ("draft:<id>", source "local"), newest
// first.
Result<std::vector<store::MessageSummary>> local_draft_rows(Engine& engine, std::span<const std::string> account_ids);

// The outbox entries of the covered accounts that have not gone out, as list rows
// ("outbox:<id>", source "outbox", pending), oldest first.
Result<std::vector<store::MessageSummary>> outbox_rows(Engine& engine, std::span<const std::string> account_ids);

// ---- Calls into the modules above this one -------------------------------------------------

// What attaching from Files and the outbox worker ask of the draft sync and the sync, which stand
// above this module (draft_sync.hpp, sync.hpp): the engine layer fills them in
// (engine_upcalls.cpp).
struct Upcalls {
  // The draft's push, and whether a push is still due after it (`draft_sync::nothing_to_push`).
  Result<void> (*push_draft)(Engine&, std::string_view draft_id, std::stop_token stop);
  Result<bool> (*nothing_to_push)(Engine&, std::string_view draft_id);
  // Waits until the draft push on its way, if any, has ended.
  void (*settle_push_in_flight)(Engine&);
  // A folder pass (the sent folder after a send).
  Result<void> (*sync_folder)(Engine&, std::string_view account_id, std::string_view folder, std::stop_token stop);
};
extern const Upcalls upcalls;

}  // namespace kw::compose
