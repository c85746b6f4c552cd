// The local changes: each changes the store at once and queues its row for the worker.
#include <algorithm>
#include <utility>

#include "changes_internal.hpp"
#include "kw_base/log.hpp"
#include "mail_api/request.hpp"
#include "store.hpp"

namespace kw::changes {
namespace {

using json::field;
using store::Db;
using store::Statement;

// The names in this table must match the keys FlagOp::serialize writes by hand, in the same order.
// A new field needs an entry here and a line there, or a queued row loses it when it is read back.
constexpr json::Field<FlagOp> FLAG_OP[] = {
    field<&FlagOp::unread>("unread"),
    field<&FlagOp::starred>("starred"),
    field<&FlagOp::folder>("folder"),
    field<&FlagOp::prev_unread>("prev_unread"),
    field<&FlagOp::prev_starred>("prev_starred"),
    field<&FlagOp::prev_folder>("prev_folder"),
};

// What the changes read of a stored message.
struct StoredMessage {
  std::string account_id;
  std::string folder;
  // None for a message outside any conversation; the conversation steps skip such a message and
  // treat it alone.
  std::optional<std::string> thread_id;
  bool unread = false;
  bool starred = false;
  // Unix ms while the message is snoozed, none otherwise.
  std::optional<std::int64_t> snoozed_until;
};

// Two layers of outcome: a failed read is an error, while an id without a row is a success holding
// none. Callers test both, usually skipping the second case.
Result<std::optional<StoredMessage>> read_message(Db& db, std::string_view id) {
  return db.one(
      "SELECT account_id, folder, thread_id, unread, starred, snoozed_until FROM messages WHERE id = ?1",
      [](const Statement& row) -> Result<StoredMessage> {
        StoredMessage m;
        auto account = row.text(0);
        if (!account) return fail(account.error());
        auto folder = row.text(1);
        if (!folder) return fail(folder.error());
        auto thread = row.optional_text(2);
        if (!thread) return fail(thread.error());
        auto unread = row.integer(3);
        if (!unread) return fail(unread.error());
        auto starred = row.integer(4);
        if (!starred) return fail(starred.error());
        auto snoozed = row.optional_integer(5);
        if (!snoozed) return fail(snoozed.error());
        // Filled by position, so this order has to follow the members of StoredMessage, just as
        // the column numbers above follow the SELECT list.
        return StoredMessage{std::move(*account), std::move(*folder), std::move(*thread),
                             *unread != 0,        *starred != 0,      *snoozed};
      },
      id);
}

// Queues one row; `next_at` none leaves the column's default (due at once).
Result<void> insert_op(Db& db, std::string_view account_id, const std::optional<std::string>& message_id,
                       std::string_view kind, const std::string& payload, std::optional<std::int64_t> next_at) {
  const std::int64_t created_at = time::now_ms();
  // Made once and stored with the row. A later rewrite of the payload in set_flags leaves it as it
  // is.
  const std::string key = api::new_idempotency_key();
  // Two statements are needed because a column's default applies only when the INSERT leaves the
  // column out; binding null for next_at would store null instead.
  if (next_at) {
    return db.run(
        "INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, next_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        account_id, message_id, kind, payload, key, *next_at, created_at);
  }
  return db.run(
      "INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      account_id, message_id, kind, payload, key, created_at);
}

// An untried "conv" row as its payload reads; a payload that does not read has empty members.
struct ConvRow {
  std::int64_t id = 0;
  std::string action;
  std::string from;
  std::string thread;
};

// A missing key and a value of another type both give an empty text, so the caller needs no error
// path and get is never called on a non-string.
std::string text_member(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Only rows with no attempts, other than the one row_in_flight gives, are read: these can still be
// withdrawn on the device alone. All are collected before returning, so callers can delete rows
// without a SELECT still running over the same table.
Result<std::vector<ConvRow>> untried_conv_rows(Engine& engine, Db& db, std::string_view account_id) {
  std::vector<ConvRow> rows;
  auto read = db.each(
      "SELECT id, payload FROM pending_ops WHERE kind = 'conv' AND account_id = ?1 AND attempts = 0 AND id <> ?2 "
      "ORDER BY id",
      [&](const Statement& row) -> Result<void> {
        auto id = row.integer(0);
        if (!id) return fail(id.error());
        auto payload = row.text(1);
        if (!payload) return fail(payload.error());
        const auto parsed = json::parse(*payload);
        // A payload that does not parse becomes a null value. Its row stays in the list with empty
        // texts, which match no real thread or folder, so it is neither cancelled nor a reason to
        // fail.
        const Json value = parsed ? *parsed : Json();
        rows.push_back({*id, text_member(value, "action"), text_member(value, "from"), text_member(value, "thread")});
        return {};
      },
      account_id, row_in_flight(engine));
  if (!read) return fail(read.error());
  return rows;
}

// Deletes the untried "conv" rows of the account and thread moving `from` -> `action`; true when
// there was one.
Result<bool> cancel_conv_rows(Engine& engine, Db& db, std::string_view account_id, std::string_view thread,
                              std::string_view from, std::string_view action) {
  auto rows = untried_conv_rows(engine, db, account_id);
  if (!rows) return fail(rows.error());
  bool cancelled = false;
  for (const auto& row : *rows) {
    // All three must match. With a queued move from inbox to archive, a call with from "inbox" and
    // action "archive" deletes it; the same thread queued from inbox to trash stays. The loop goes
    // on after a match, so duplicates go too.
    if (row.thread != thread || row.from != from || row.action != action) continue;
    if (auto r = db.run("DELETE FROM pending_ops WHERE id = ?1", row.id); !r) return fail(r.error());
    cancelled = true;
  }
  return cancelled;
}

// The message's first untried "flags" row with its payload (unreadable: all members absent).
struct FlagsRow {
  std::int64_t id = 0;
  FlagOp op;
};

// The row that a further change to the same message is folded into. Once a row has been tried or
// is in flight it is no longer found here, and set_flags starts a new one.
Result<std::optional<FlagsRow>> untried_flags_row(Engine& engine, Db& db, std::string_view message_id) {
  return db.one(
      "SELECT id, payload FROM pending_ops WHERE message_id = ?1 AND kind = 'flags' AND attempts = 0 AND id <> ?2 "
      "ORDER BY id LIMIT 1",
      [](const Statement& row) -> Result<FlagsRow> {
        auto id = row.integer(0);
        if (!id) return fail(id.error());
        auto payload = row.text(1);
        if (!payload) return fail(payload.error());
        auto op = FlagOp::parse(*payload);
        // An unreadable payload is not an error: the row comes back with an empty FlagOp, so
        // set_flags writes its new change over it.
        return FlagsRow{*id, op ? std::move(*op) : FlagOp{}};
      },
      message_id, row_in_flight(engine));
}

// messagesChanged for each noted account, consecutive repeats dropped.
void announce(Engine& engine, const std::vector<std::string>& accounts) {
  // Only neighbours are compared: accounts a, a, b, a give three events, for a, b and a. The
  // pointer refers into the caller's vector, which does not change during the loop.
  const std::string* last = nullptr;
  for (const auto& account : accounts) {
    if (last && *last == account) continue;
    engine.emit(events::MessagesChanged{account});
    last = &account;
  }
}

// The folders for which a whole conversation gets one "conv" row. A move to any other folder, such
// as spam, is queued through the "flags" rows of the single messages only.
bool is_conversation_target(std::string_view folder) {
  return folder == "trash" || folder == "archive" || folder == "inbox";
}

template <class T>
void clear_if_equal(std::optional<T>& target, const std::optional<T>& previous) {
  // Two absent values also compare equal, and the reset then changes nothing.
  if (target == previous) target.reset();
}

ApiError message_not_found() { return ApiError::new_("not_found", "This message is no longer on this device."); }

}  // namespace

// ---- FlagOp ----------------------------------------------------------------------------------

json::Read<FlagOp> FlagOp::deserialize(const Json& value) {
  return json::read_record<FlagOp>(value, "struct FlagOp", FLAG_OP, json::Rules(json::Order::Declared));
}

// Text that is not JSON and JSON that does not fit the record both end as a data error;
// untried_flags_row drops that error and goes on with an empty FlagOp.
Result<FlagOp> FlagOp::parse(std::string_view text) {
  auto value = json::parse(text, json::Repeats::Noted);
  if (!value) return fail(ApiError::data(value.error()));
  auto op = deserialize(*value);
  if (!op) return fail(ApiError::data(op.error()));
  return std::move(*op);
}

std::string FlagOp::serialize() const {
  using Ordered = nlohmann::ordered_json;
  // The ordered type keeps keys as inserted, whereas the plain nlohmann type would sort them by
  // name.
  Ordered out = Ordered::object();
  // An absent value is written as null rather than left out, so all six keys are in every payload.
  out["unread"] = json::or_null<Ordered>(unread);
  out["starred"] = json::or_null<Ordered>(starred);
  out["folder"] = json::or_null<Ordered>(folder);
  out["prev_unread"] = json::or_null<Ordered>(prev_unread);
  out["prev_starred"] = json::or_null<Ordered>(prev_starred);
  out["prev_folder"] = json::or_null<Ordered>(prev_folder);
  // Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced instead of making
  // dump throw.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// ---- Conversations ---------------------------------------------------------------------------

Result<ThreadIds> thread_message_ids(Engine& engine, std::span<const std::string> ids,
                                     const std::optional<std::string>& action) {
  ThreadIds out;
  // Keeps first-seen order and drops repeats, since two given ids may belong to one conversation
  // and each would bring in the other.
  auto add = [&](const std::string& id) {
    if (std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) out.ids.push_back(id);
  };
  // Taken once for the whole walk. Both set_flags and delete_conversation call this before they
  // take the connection themselves.
  auto db = engine.db();
  for (const auto& id : ids) {
    // Added before the lookup, so an id without a stored row stays in the result. set_flags then
    // skips it, and delete_forever answers "not_found" for it.
    add(id);
    auto message = read_message(db, id);
    if (!message) return fail(message.error());
    if (!*message || !(*message)->thread_id) continue;
    const StoredMessage& m = **message;

    // A queued move the other way: only the messages it took come back with this one.
    bool opposite = false;
    // Example: a conversation was moved from inbox to archive and is now moved back. The action is
    // "inbox" and the message lies in archive, so a queued row with from "inbox" and action
    // "archive" makes this the opposite move.
    if (action) {
      auto rows = untried_conv_rows(engine, db, m.account_id);
      if (!rows) return fail(rows.error());
      opposite = std::any_of(rows->begin(), rows->end(), [&](const ConvRow& row) {
        return row.thread == *m.thread_id && row.from == *action && row.action == m.folder;
      });
    }
    // Siblings come only from the folder the given message is in; parts of the conversation lying
    // elsewhere are not touched.
    auto siblings = db.texts(
        "SELECT id FROM messages WHERE account_id = ?1 AND thread_id = ?2 AND folder = ?3 ORDER BY received_at DESC",
        m.account_id, *m.thread_id, m.folder);
    if (!siblings) return fail(siblings.error());
    for (const auto& sibling : *siblings) {
      if (opposite) {
        auto flags = untried_flags_row(engine, db, sibling);
        if (!flags) return fail(flags.error());
        // A sibling that was in archive before the first move has no queued change from inbox, so
        // it stays there. One whose "flags" row has already been tried is left out as well.
        if (!*flags || (*flags)->op.prev_folder != action) continue;
      }
      add(sibling);
    }

    // A message already in the target folder adds no move, though its id is still in the list.
    if (action && m.folder != *action) {
      // One move for each account, thread and starting folder, however many of its messages were
      // given; the first such id becomes the seed. The action is the same for the whole call and
      // needs no comparing.
      const bool collected = std::any_of(out.moves.begin(), out.moves.end(), [&](const ConvChange& c) {
        return c.account_id == m.account_id && c.thread == *m.thread_id && c.from == m.folder;
      });
      if (!collected) out.moves.push_back({m.account_id, *m.thread_id, id, m.folder, *action});
    }
  }
  return out;
}

// ---- Flags and moves -------------------------------------------------------------------------

Result<void> set_flags(Engine& engine, std::span<const std::string> ids, const FlagChange& change) {
  ThreadIds reached;
  if (change.conversation) {
    std::optional<std::string> action;
    // For other folders the action stays none: the conversation's messages are still collected,
    // but no conversation move is.
    if (change.folder && is_conversation_target(*change.folder)) action = change.folder;
    auto found = thread_message_ids(engine, ids, action);
    if (!found) return fail(found.error());
    reached = std::move(*found);
  } else {
    // Without the conversation flag, moves stays empty and the loop over it below does nothing.
    reached.ids.assign(ids.begin(), ids.end());
  }

  // Filled inside the transaction but kept outside its block, because the events go out after the
  // commit.
  std::vector<std::string> accounts;
  {
    auto db = engine.db();
    // Message rows and queued rows change together. Any return before the commit leaves none of
    // them written, including the conversation rows queued first.
    auto tx = db.begin();
    if (!tx) return fail(tx.error());

    for (const auto& move : reached.moves) {
      // The arguments are swapped on purpose to look for the reverse move. Moving archive to inbox
      // looks for an untried row from inbox to archive; when one is deleted, the two moves cancel
      // out and nothing new is queued.
      auto cancelled = cancel_conv_rows(engine, db, move.account_id, move.thread, move.action, move.from);
      if (!cancelled) return fail(cancelled.error());
      if (*cancelled) continue;
      const std::string payload =
          Json{{"action", move.action}, {"from", move.from}, {"seed", move.seed}, {"thread", move.thread}}.dump();
      // The row has no message id, as it stands for the whole thread. Until it is first tried
      // after the delay, a move back can still delete it.
      if (auto r = insert_op(db, move.account_id, std::nullopt, "conv", payload, time::now_ms() + CONV_DELAY_MS); !r) {
        return fail(r.error());
      }
    }

    bool any_stored = false;
    for (const auto& id : reached.ids) {
      auto stored = read_message(db, id);
      if (!stored) return fail(stored.error());
      if (!*stored) continue;
      any_stored = true;
      StoredMessage& m = **stored;

      // Moving one message back cancels the queued move of its conversation.
      if (change.folder && !change.conversation && m.thread_id) {
        // Again the reverse move: the target is passed as from and the current folder as action.
        // It must run before m.folder is overwritten below. The other messages keep their own
        // "flags" rows, which carry the folder too.
        auto cancelled = cancel_conv_rows(engine, db, m.account_id, *m.thread_id, *change.folder, m.folder);
        if (!cancelled) return fail(cancelled.error());
      }

      auto existing = untried_flags_row(engine, db, id);
      if (!existing) return fail(existing.error());
      FlagOp op;
      if (*existing) {
        // The previous values of the queued row are kept, so they describe the message before the
        // first untried change, not before this one. Only a new row takes them from the store.
        op = (*existing)->op;
      } else {
        op.prev_unread = m.unread;
        op.prev_starred = m.starred;
        op.prev_folder = m.folder;
      }

      // Each change is written twice: into op, which is queued, and into m, which is stored.
      if (change.unread) {
        op.unread = *change.unread;
        m.unread = *change.unread;
      }
      if (change.starred) {
        op.starred = *change.starred;
        m.starred = *change.starred;
      }
      if (change.folder) {
        op.folder = *change.folder;
        // Compares the old folder, so it has to come before the assignment below. It overrides a
        // read mark given in the same change and alters only the stored row, not op.
        if (m.folder == "spam" && *change.folder == "inbox") m.unread = true;
        m.folder = *change.folder;
      }
      // A value back where it began is no change. A message stored as unread, marked read and then
      // unread again before the row is tried, ends with op.unread cleared.
      clear_if_equal(op.unread, op.prev_unread);
      clear_if_equal(op.starred, op.prev_starred);
      clear_if_equal(op.folder, op.prev_folder);

      if (auto r = db.run("UPDATE messages SET unread = ?2, starred = ?3, folder = ?4 WHERE id = ?1", id, m.unread,
                          m.starred, m.folder);
          !r) {
        return fail(r.error());
      }
      Result<void> queued;
      // Four outcomes: a queued row whose changes have cancelled out is deleted, one with changes
      // left is rewritten, a new change is inserted, and a new op that is empty queues nothing.
      if (*existing && op.empty()) {
        queued = db.run("DELETE FROM pending_ops WHERE id = ?1", (*existing)->id);
      } else if (*existing) {
        // Only the payload changes. The row keeps its key and due time, so repeated clicks do not
        // push it further back.
        queued = db.run("UPDATE pending_ops SET payload = ?2 WHERE id = ?1", (*existing)->id, op.serialize());
      } else if (!op.empty()) {
        queued = insert_op(db, m.account_id, id, "flags", op.serialize(), time::now_ms() + FLAGS_DELAY_MS);
      }
      if (!queued) return fail(queued.error());
      accounts.push_back(m.account_id);
    }
    // Ids a sync removed since the page listed them are skipped, but a call none of whose ids is
    // stored would answer success for a change that went nowhere.
    if (!reached.ids.empty() && !any_stored) return fail(message_not_found());
    if (auto r = tx->commit(); !r) return fail(r.error());
  }
  // After the block, so the change is committed and the connection given back before listeners
  // hear of it.
  announce(engine, accounts);
  wake(engine);
  return {};
}

// ---- Snoozes ---------------------------------------------------------------------------------

Result<void> snooze(Engine& engine, std::span<const std::string> ids, std::optional<std::int64_t> until) {
  // None means ending the snooze. A time equal to now is refused like one in the past.
  if (until && *until <= time::now_ms()) {
    return fail(ApiError::new_("snooze_until_invalid", "Pick a snooze time in the future."));
  }
  std::vector<std::string> accounts;
  {
    auto db = engine.db();
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    bool any_stored = false;
    for (const auto& id : ids) {
      auto stored = read_message(db, id);
      if (!stored) return fail(stored.error());
      if (!*stored) continue;
      any_stored = true;
      const StoredMessage& m = **stored;
      // Nothing to end for this message. It still counts as stored, so a call made up only of such
      // messages succeeds without writing or queueing.
      if (!until && !m.snoozed_until) continue;
      // One message in another folder refuses the whole call: the return comes before the commit,
      // so messages handled earlier in the loop stay unchanged too.
      if (until && m.folder != "inbox" && m.folder != "archive") {
        return fail(ApiError::new_("snooze_unavailable", "Only received mail in the Inbox or Archive can be snoozed."));
      }
      const std::int64_t now = time::now_ms();
      // Both directions put the message in the inbox, so one snoozed from archive does not go back
      // there. Ending a snooze also records the time in resurfaced_at.
      auto written = until
                         ? db.run("UPDATE messages SET snoozed_until = ?2, folder = 'inbox' WHERE id = ?1", id, *until)
                         : db.run(
                               "UPDATE messages SET snoozed_until = NULL, folder = 'inbox', resurfaced_at = ?2 "
                               "WHERE id = ?1",
                               id, now);
      if (!written) return fail(written.error());
      // The row queued below carries the newest snooze state, so an older untried one would only
      // send a time that no longer holds. A row in flight or already tried stays.
      if (auto r = db.run("DELETE FROM pending_ops WHERE message_id = ?1 AND kind = 'snooze' AND attempts = 0 AND "
                          "id <> ?2",
                          id, row_in_flight(engine));
          !r) {
        return fail(r.error());
      }
      // m was read before the update, so prevFolder and prevUntil hold the values this change
      // replaced. A null until stands for ending the snooze.
      const std::string payload =
          Json{{"prevFolder", m.folder}, {"prevUntil", json::or_null(m.snoozed_until)}, {"until", json::or_null(until)}}
              .dump();
      if (auto r = insert_op(db, m.account_id, id, "snooze", payload, now); !r) return fail(r.error());
      accounts.push_back(m.account_id);
    }
    if (!ids.empty() && !any_stored) return fail(message_not_found());
    if (auto r = tx->commit(); !r) return fail(r.error());
  }
  announce(engine, accounts);
  wake(engine);
  return {};
}

// ---- Deleting --------------------------------------------------------------------------------

Result<void> delete_forever(Engine& engine, std::string_view id) {
  std::string account_id;
  {
    auto db = engine.db();
    auto stored = read_message(db, id);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(message_not_found());
    if ((*stored)->folder != "trash" && (*stored)->folder != "drafts") {
      return fail(ApiError::new_("not_in_trash", "Only messages in Trash can be deleted forever."));
    }
    // Copied out because the stored message ends with this block, while the queueing and the event
    // below still need the account.
    account_id = (*stored)->account_id;
  }
  std::string row_text;
  {
    auto db = engine.db();
    // The message is read as one JSON text while its row still exists; the payload keeps this copy
    // once the row is deleted.
    auto row = db.one(
        "SELECT json_object('account_id', account_id, 'avatar_color', avatar_color, 'folder', folder, "
        "'from_addr', from_addr, 'from_name', from_name, 'id', id, 'label', label, 'received_at', received_at, "
        "'snippet', snippet, 'starred', starred, 'status', status, 'subject', subject, 'thread_id', thread_id, "
        "'to_addr', to_addr, 'unread', unread) FROM messages WHERE id = ?1",
        [](const Statement& r) { return r.text(0); }, id);
    if (!row) return fail(row.error());
    if (!*row) return fail(message_not_found());
    row_text = std::move(**row);
  }
  // Parsed so that the payload holds the row as an object, not as a quoted string.
  auto row = json::parse(row_text);
  if (!row) return fail(ApiError::data(row.error()));
  const std::string payload = Json{{"id", std::string(id)}, {"row", std::move(*row)}}.dump();
  {
    auto db = engine.db();
    // Queued before the local row is removed, so a failure here leaves the message in place. The
    // id travels in the payload and the message_id column stays null.
    if (auto r = insert_op(db, account_id, std::nullopt, "delete", payload, std::nullopt); !r) return fail(r.error());
  }
  if (auto r = store::delete_message(engine.store(), id); !r) return fail(r.error());
  engine.emit(events::MessagesChanged{account_id});
  wake(engine);
  return {};
}

Result<std::size_t> delete_conversation(Engine& engine, std::string_view id) {
  const std::string seed(id);
  // Without an action this gives the messages of the conversation in the same folder as the seed,
  // and no moves. A conversation in the inbox is therefore refused by delete_forever at its first
  // message.
  auto reached = thread_message_ids(engine, std::span(&seed, 1), std::nullopt);
  if (!reached) return fail(reached.error());
  {
    auto db = engine.db();
    auto stored = read_message(db, id);
    if (!stored) return fail(stored.error());
    // Only a conversation in Trash gets a row for the whole thread; drafts are queued one by one
    // by delete_forever. It is inserted before those single rows.
    if (*stored && (*stored)->thread_id && (*stored)->folder == "trash") {
      const StoredMessage& m = **stored;
      const std::string payload =
          Json{{"action", "delete"}, {"from", m.folder}, {"seed", seed}, {"thread", *m.thread_id}}.dump();
      if (auto r = insert_op(db, m.account_id, std::nullopt, "conv", payload, std::nullopt); !r) {
        return fail(r.error());
      }
    }
  }
  for (const auto& message_id : reached->ids) {
    // Each call takes the connection itself, which is why the block above has ended. A failure
    // stops the loop, with the messages before it already deleted.
    if (auto r = delete_forever(engine, message_id); !r) return fail(r.error());
  }
  return reached->ids.size();
}

Result<std::uint64_t> empty_trash(Engine& engine, std::string_view account_id) {
  std::vector<std::string> ids;
  {
    auto db = engine.db();
    auto found = db.texts("SELECT id FROM messages WHERE account_id = ?1 AND folder = 'trash'", account_id);
    if (!found) return fail(found.error());
    // The list is fixed here: a message that reaches Trash after this read is not deleted by the
    // loop below.
    ids = std::move(*found);
  }
  {
    auto db = engine.db();
    // One row covers the whole account, so no "delete" row is queued for the single messages. An
    // already empty Trash queues it as well.
    if (auto r = insert_op(db, account_id, std::nullopt, "empty_trash", "{}", std::nullopt); !r) {
      return fail(r.error());
    }
  }
  for (const auto& id : ids) {
    if (auto r = store::delete_message(engine.store(), id); !r) return fail(r.error());
  }
  engine.emit(events::MessagesChanged{std::string(account_id)});
  wake(engine);
  // The number of messages found at the start, 0 for an empty Trash.
  return ids.size();
}

}  // namespace kw::changes
