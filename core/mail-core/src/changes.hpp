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
// (next_at, id). Each attempt of a row sends the row's own idempotency key through
// `auth::authed_send`; the row is then confirmed (deleted), retried with back-off (2 s doubling to
// 512 s, or the service's retryAfterMs when longer), or refused and undone on this device with a
// notice. A pass that fails on this device (a payload that does not read, a failing statement)
// leaves the row as it was, and the worker pauses that row in memory for a while (a growing
// pause, forgotten on restart) instead of trying it again at once; the rows behind it go on.
//
// A row whose request is in flight counts as tried for the local changes: a change made
// meanwhile queues a row of its own with a fresh key instead of rewriting or cancelling the one
// being sent, so it cannot be lost when the worker confirms the first.
//
// Events: messagesChanged {accountId} after every change and every finished row; notice {code,
// message} for a refused row (not for "not_found", nor for a conversation change).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "list.hpp"
#include "mail_core/engine.hpp"
#include "rpc_args.hpp"

namespace kw::changes {

inline constexpr std::string_view LOG_TARGET = "mail_core::changes";

// When queued rows fall due.
inline constexpr std::int64_t FLAGS_DELAY_MS = 1500;
inline constexpr std::int64_t CONV_DELAY_MS = 6000;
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
// and changes nothing.
Result<void> set_flags(Engine& engine, std::span<const std::string> ids, const FlagChange& change);

// Snoozes until `until` (Unix ms; later than now, messages of "inbox" or "archive" only), or takes
// the snooze back without it. One transaction: a message that cannot be snoozed refuses the call.
// Ids not stored are skipped; when none of the ids is stored the call is "not_found".
Result<void> snooze(Engine& engine, std::span<const std::string> ids, std::optional<std::int64_t> until);

// Removes a message of "trash" or "drafts" from the store and queues its deletion.
Result<void> delete_forever(Engine& engine, std::string_view id);
// The same for the message and the rest of its conversation in its folder; the number deleted.
Result<std::size_t> delete_conversation(Engine& engine, std::string_view id);
// Removes the account's trash from the store and queues emptying it (also when it is empty); the
// number of messages removed.
Result<std::uint64_t> empty_trash(Engine& engine, std::string_view account_id);

// ---- The worker ----------------------------------------------------------------------------

// Wakes the worker: its next wait ends at once (one pending wake is kept while it works).
void wake(Engine& engine);

// The worker task: runs until `stop`.
void run_pending_ops(Engine& engine, std::stop_token stop);

// Handles the row `id` once. Success, or the failure on this device that left the row as it was.
Result<void> run_pending_op(Engine& engine, std::int64_t id, std::stop_token stop = {});

// Puts back a message saved by `delete_forever` (the payload's `row`); a message with that id, or
// a row without its account or folder, leaves the table as it is.
Result<void> restore_deleted_message(Engine& engine, const Json& row);

// ---- Scheduled sends -----------------------------------------------------------------------

// Asks the service to drop the schedule of a stored message and gives the message's row as
// stored afterwards. A message the service no longer has was sent: it leaves the store and the
// call fails with "This message was already sent.".
Result<list::MessageSummary> cancel_scheduled(Engine& engine, std::string_view message_id, std::stop_token stop = {});

}  // namespace kw::changes
