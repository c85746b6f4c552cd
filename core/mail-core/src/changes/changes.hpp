// Local changes of messages and the pending-changes worker that carries them to the service.
//
// Marking read, starring, moving, snoozing and deleting change the store at once, so the list on
// screen is right before the service has heard of it, and queue one row of `pending_ops` per
// change. Flag and move changes fall due after 1500 ms, conversation moves after 6000 ms; until
// the worker has tried a row, a later change of the same message merges into it or cancels it,
// so a quick reversal never reaches the service.
//
//   auto changed = changes::set_flags(engine, ids, {.unread = false});
//   auto removed = changes::empty_trash(engine, account_id);       // how many left the trash
//
// The worker (`run_pending_ops`, one engine task) replays the rows one at a time in order of
// (next_at, id), except that a row waits while an earlier-queued row of the same message or
// conversation is still queued (an earlier row falls due later after a failed attempt), and an
// account's emptying of the trash waits for the account's message changes queued before it: the
// service sees each message's changes in the order they were made. Each attempt of a row sends
// the row's own idempotency key through
// `auth::authed_send`; the row is then confirmed (deleted), retried with back-off (2 s doubling to
// 512 s, or the service's retryAfterMs when longer), or refused and undone on this device with a
// notice. A pass that fails on this device (a payload that does not read, a failing statement)
// leaves the row as it was, and the worker pauses that row in memory for a while (a growing
// pause, forgotten on restart) instead of trying it again at once; the rows behind it go on.
//
// A row whose request is in flight counts as tried for the local changes: a change made
// meanwhile queues a row of its own with a fresh key instead of rewriting or cancelling the one
// being sent, so it cannot be lost when the worker confirms the first. A newer change of a
// message supersedes what a tried row not in flight would still send of the same member (the
// read state, the star, the folder; a whole snooze): that member leaves the old row and goes
// with the new change, sent whatever the message held before, since the old row may or may not
// have reached the service.
//
// Events: messagesChanged {accountId} after every change and every finished row; notice {code,
// message} for a refused row (not for "not_found", nor for a conversation change).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "list/list.hpp"
#include "mail_core/engine.hpp"

namespace kw {

// The "change" argument of `setFlags`.
struct FlagChange {
  std::optional<bool> unread;
  std::optional<bool> starred;
  std::optional<std::string> folder;
  bool conversation = false;

  static Result<FlagChange> deserialize(const Json& args);
};

}  // namespace kw

namespace kw::changes {

inline constexpr std::string_view LOG_TARGET = "mail_core::changes";

// The most messages one `setFlags` or `snooze` names: the call holds the store for its whole
// transaction (a conversation change reaches every message of each conversation besides).
inline constexpr std::size_t MAX_IDS = 10'000;

// When queued rows fall due.
inline constexpr std::int64_t FLAGS_DELAY_MS = 1500;
inline constexpr std::int64_t CONV_DELAY_MS = 6000;
// A draft's push (queued by the composer's save) waits this long after the save, never longer
// than PUSH_MAX_WAIT_MS after it was first queued.
inline constexpr std::int64_t PUSH_DELAY_MS = 2500;
inline constexpr std::int64_t PUSH_MAX_WAIT_MS = 10'000;
// The worker's waits for a row not yet due: at least 50 ms, at most 60 s at a stretch.
inline constexpr std::int64_t MIN_WAIT_MS = 50;
inline constexpr std::int64_t MAX_WAIT_MS = 60'000;
// Retries wait 2000 ms x 2^min(attempts, 8).
inline constexpr std::int64_t RETRY_BASE_MS = 2000;
inline constexpr int RETRY_MAX_DOUBLINGS = 8;
// A row whose pass failed on this device waits 1 s, then twice as long after each further such
// failure, at most 5 minutes.
inline constexpr std::int64_t LOCAL_PAUSE_FIRST_MS = 1000;
inline constexpr std::int64_t LOCAL_PAUSE_MAX_MS = 300'000;

// The payload of a "flags" row: what to send (absent: unchanged) and what the message had
// before the first change the row records, which a refusal puts back. Written with all six
// members in this order, absent ones as null.
struct FlagOp {
  std::optional<bool> unread;
  std::optional<bool> starred;
  std::optional<std::string> folder;
  std::optional<bool> prev_unread;
  std::optional<bool> prev_starred;
  std::optional<std::string> prev_folder;

  // From an object: each member optional (null is absent), others skipped, a member given twice
  // refused ("duplicate field `unread`"); anything else "invalid type: …, expected struct FlagOp".
  static json::Read<FlagOp> deserialize(const Json& value);
  // From stored text (repeated members noted); a text that does not read is `ApiError::data`.
  static Result<FlagOp> parse(std::string_view text);
  std::string serialize() const;
  bool empty() const { return !unread && !starred && !folder; }
  bool operator==(const FlagOp&) const = default;
};

// One conversation move to queue.
struct ConvChange {
  std::string account_id;
  std::string thread;
  std::string seed;    // the message the user acted on: it names the conversation
  std::string from;    // the folder the conversation leaves
  std::string action;  // "trash", "archive", "inbox" (or "delete")
  bool operator==(const ConvChange&) const = default;
};

// ---- Local changes -------------------------------------------------------------------------

// The messages a change of `ids` reaches: each id, then the other messages of its thread in its
// folder, newest first (only those a queued opposite move took, when there is one); and, with
// an action, the conversation moves to queue.
struct ThreadIds {
  std::vector<std::string> ids;
  std::vector<ConvChange> moves;
};
Result<ThreadIds> thread_message_ids(Engine& engine, std::span<const std::string> ids,
                                     const std::optional<std::string>& action);

// Read state, star and folder of messages (of whole conversations with `conversation`), in one
// transaction. Ids not stored are skipped; when none of the ids is stored the call is "not_found"
// and changes nothing. A view name as the folder ("starred", ...: see `list::is_view_name`) is
// refused ("bad_argument" naming `folder`) before anything is read.
Result<void> set_flags(Engine& engine, std::span<const std::string> ids, const FlagChange& change);

// Snoozes until `until` (Unix ms; later than now and no later than the last date-time the
// service is sent, `time::LAST_WRITABLE_MS`; messages of "inbox" or "archive" only), or takes the
// snooze back without it. One transaction: a message that cannot be snoozed refuses the call.
// Ids not stored are skipped; when none of the ids is stored the call is "not_found".
Result<void> snooze(Engine& engine, std::span<const std::string> ids, std::optional<std::int64_t> until);

// Removes a message of "trash" or "drafts" from the store and queues its deletion.
Result<void> delete_forever(Engine& engine, std::string_view id);
// The same for the message and the rest of its conversation in its folder; the number deleted.
Result<std::size_t> delete_conversation(Engine& engine, std::string_view id);
// Removes the account's trash from the store and queues emptying it (also when it is empty); the
// number of messages removed. An account not signed in here is refused ("account_not_found").
Result<std::uint64_t> empty_trash(Engine& engine, std::string_view account_id);

// ---- The worker ----------------------------------------------------------------------------

// Wakes the worker: its next wait ends at once (one pending wake is kept while it works).
void wake(Engine& engine);

// The worker task: runs until `stop`.
void run_pending_ops(Engine& engine, std::stop_token stop);

// Handles the row `id` once. Success, or the failure on this device that left the row as it was.
Result<void> run_pending_op(Engine& engine, std::int64_t id, std::stop_token stop = {});

// What a queued 'draft_push' row asks of the draft sync, which stands above this module
// (draft_sync.hpp): the push itself, and whether one is still due after it. The engine layer
// fills them in (engine_upcalls.cpp).
struct Upcalls {
  Result<void> (*push_draft)(Engine&, std::string_view draft_id, std::stop_token stop);
  Result<bool> (*nothing_to_push)(Engine&, std::string_view draft_id);
};
extern const Upcalls upcalls;

// Puts back a message saved by `delete_forever` (the payload's `row`); a message with that id, or
// a row without its account or folder, leaves the table as it is.
Result<void> restore_deleted_message(Engine& engine, const Json& row);

// ---- Scheduled sends -----------------------------------------------------------------------

// Asks the service to drop the schedule of a stored message and gives the message's row as
// stored afterwards. A message the service no longer has was sent: it leaves the store and the
// call fails with "This message was already sent.". A stored message without a schedule (or
// whose schedule a call here already cancelled) is refused at once, "not_found" "This message is
// not scheduled.", with nothing sent or deleted; calls on one message run one after another.
Result<list::MessageSummary> cancel_scheduled(Engine& engine, std::string_view message_id, std::stop_token stop = {});

}  // namespace kw::changes
