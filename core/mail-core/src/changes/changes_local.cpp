// The local changes: each changes the store at once and queues its row for the worker.
#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "changes/changes_internal.hpp"
#include "kw_base/log.hpp"
#include "mail_api/request.hpp"
#include "mail_core/rpc.hpp"
#include "store/store.hpp"

namespace kw::changes {
namespace {

using json::field;
using store::Db;
using store::Statement;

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
  std::optional<std::string> thread_id;
  bool unread = false;
  bool starred = false;
  std::optional<std::int64_t> snoozed_until;
};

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
        return StoredMessage{std::move(*account), std::move(*folder), std::move(*thread),
                             *unread != 0,        *starred != 0,      *snoozed};
      },
      id);
}

// Queues one row; `next_at` none leaves the column's default (due at once).
Result<void> insert_op(Db& db, std::string_view account_id, const std::optional<std::string>& message_id,
                       std::string_view kind, const std::string& payload, std::optional<std::int64_t> next_at) {
  const std::int64_t created_at = time::now_ms();
  const std::string key = api::new_idempotency_key();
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

std::string text_member(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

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
        const Json value = parsed ? *parsed : Json();
        rows.push_back({*id, text_member(value, "action"), text_member(value, "from"), text_member(value, "thread")});
        return {};
      },
      account_id, row_in_flight(engine));
  if (!read) return fail(read.error());
  return rows;
}

// The untried "conv" rows of the accounts a call reaches, each account's read once and kept by
// thread: a call that reaches many messages would otherwise read them all again for every
// message. The rows a call queues itself are never among those it looks for, so they need not be
// added here.
class ConvQueue {
 public:
  explicit ConvQueue(Engine& engine) : engine_(engine) {}

  // Whether the account has an untried move of the conversation `from` -> `action`.
  Result<bool> has(Db& db, std::string_view account_id, const std::string& thread, std::string_view from,
                   std::string_view action) {
    auto rows = of(db, account_id, thread);
    if (!rows) return fail(rows.error());
    return std::any_of((*rows)->begin(), (*rows)->end(),
                       [&](const ConvRow& row) { return row.from == from && row.action == action; });
  }

  // Deletes the account's untried moves of the conversation `from` -> `action`; true when there
  // was one.
  Result<bool> cancel(Db& db, std::string_view account_id, const std::string& thread, std::string_view from,
                      std::string_view action) {
    auto rows = of(db, account_id, thread);
    if (!rows) return fail(rows.error());
    bool cancelled = false;
    for (auto it = (*rows)->begin(); it != (*rows)->end();) {
      if (it->from != from || it->action != action) {
        ++it;
        continue;
      }
      if (auto r = db.run("DELETE FROM pending_ops WHERE id = ?1", it->id); !r) return fail(r.error());
      it = (*rows)->erase(it);
      cancelled = true;
    }
    return cancelled;
  }

 private:
  using ByThread = std::unordered_map<std::string, std::vector<ConvRow>>;

  Result<std::vector<ConvRow>*> of(Db& db, std::string_view account_id, const std::string& thread) {
    auto it = by_account_.find(std::string(account_id));
    if (it == by_account_.end()) {
      auto rows = untried_conv_rows(engine_, db, account_id);
      if (!rows) return fail(rows.error());
      ByThread by_thread;
      for (auto& row : *rows) by_thread[row.thread].push_back(std::move(row));
      it = by_account_.emplace(std::string(account_id), std::move(by_thread)).first;
    }
    return &it->second[thread];
  }

  Engine& engine_;
  std::unordered_map<std::string, ByThread> by_account_;
};

// The message's first untried "flags" row with its payload (unreadable: all members absent).
struct FlagsRow {
  std::int64_t id = 0;
  FlagOp op;
};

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
        return FlagsRow{*id, op ? std::move(*op) : FlagOp{}};
      },
      message_id, row_in_flight(engine));
}

// A queued "flags" or "snooze" row of a message.
struct QueuedRow {
  std::int64_t id = 0;
  std::string kind;
  std::int64_t attempts = 0;
  std::string payload;
};

// The message's "flags" and "snooze" rows in the order they were queued.
Result<std::vector<QueuedRow>> message_rows(Db& db, std::string_view message_id) {
  std::vector<QueuedRow> rows;
  auto read = db.each(
      "SELECT id, kind, attempts, payload FROM pending_ops WHERE message_id = ?1 AND kind IN ('flags', 'snooze') "
      "ORDER BY id",
      [&](const Statement& row) -> Result<void> {
        auto id = row.integer(0);
        if (!id) return fail(id.error());
        auto kind = row.text(1);
        if (!kind) return fail(kind.error());
        auto attempts = row.integer(2);
        if (!attempts) return fail(attempts.error());
        auto payload = row.text(3);
        if (!payload) return fail(payload.error());
        rows.push_back({*id, std::move(*kind), *attempts, std::move(*payload)});
        return {};
      },
      message_id);
  if (!read) return fail(read.error());
  return rows;
}

// Which members of a change no earlier row may send any more.
struct Superseded {
  bool unread = false;
  bool starred = false;
  bool folder = false;
};

// A change of the message's read state, star or folder makes the value of each tried "flags"
// row for the same member stale: sent after the new one, it would undo it. So that member leaves
// those rows (a row left with nothing to send goes; one whose body changes gets a new key, since
// the service may hold the old body's answer under the old one). A row in flight keeps its
// member: the new change then queues behind it. Whether a tried value reached the service is not
// known, so the members dropped here are sent by the new change whatever they were before.
Result<Superseded> supersede_tried(Db& db, std::span<const QueuedRow> rows, const FlagChange& change,
                                   std::int64_t in_flight) {
  Superseded out;
  for (const auto& row : rows) {
    if (row.kind != "flags" || row.attempts == 0 || row.id == in_flight) continue;
    auto op = FlagOp::parse(row.payload);
    if (!op) continue;  // the worker keeps a row that does not read as it is
    bool dropped = false;
    auto drop = [&](auto& target, bool given, bool& noted) {
      if (!given || !target) return;
      target.reset();
      noted = dropped = true;
    };
    drop(op->unread, change.unread.has_value(), out.unread);
    drop(op->starred, change.starred.has_value(), out.starred);
    drop(op->folder, change.folder.has_value(), out.folder);
    if (!dropped) continue;
    auto r = op->empty() ? db.run("DELETE FROM pending_ops WHERE id = ?1", row.id)
                         : db.run("UPDATE pending_ops SET payload = ?2, idem_key = ?3 WHERE id = ?1", row.id,
                                  op->serialize(), api::new_idempotency_key());
    if (!r) return fail(r.error());
  }
  return out;
}

// messagesChanged for each noted account, once each.
void announce(Engine& engine, const std::vector<std::string>& accounts) {
  // Once per account: a call on many messages names each account many times, in any order.
  std::vector<std::string_view> told;
  for (const auto& account : accounts) {
    if (std::ranges::find(told, account) != told.end()) continue;
    engine.emit(events::MessagesChanged{account});
    told.push_back(account);
  }
}

bool is_conversation_target(std::string_view folder) {
  return folder == "trash" || folder == "archive" || folder == "inbox";
}

template <class T>
void clear_if_equal(std::optional<T>& target, const std::optional<T>& previous) {
  if (target == previous) target.reset();
}

ApiError message_not_found() { return ApiError::new_("not_found", "This message is no longer on this device."); }

}  // namespace

// ---- FlagOp ----------------------------------------------------------------------------------

json::Read<FlagOp> FlagOp::deserialize(const Json& value) {
  return json::read_record<FlagOp>(value, "struct FlagOp", FLAG_OP, json::Rules(json::Order::Declared));
}

Result<FlagOp> FlagOp::parse(std::string_view text) {
  auto value = json::parse(text, json::Repeats::Noted);
  if (!value) return fail(ApiError::data(value.error()));
  auto op = deserialize(*value);
  if (!op) return fail(ApiError::data(op.error()));
  return std::move(*op);
}

std::string FlagOp::serialize() const {
  using Ordered = nlohmann::ordered_json;
  Ordered out = Ordered::object();
  out["unread"] = json::or_null<Ordered>(unread);
  out["starred"] = json::or_null<Ordered>(starred);
  out["folder"] = json::or_null<Ordered>(folder);
  out["prev_unread"] = json::or_null<Ordered>(prev_unread);
  out["prev_starred"] = json::or_null<Ordered>(prev_starred);
  out["prev_folder"] = json::or_null<Ordered>(prev_folder);
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// ---- Conversations ---------------------------------------------------------------------------

Result<ThreadIds> thread_message_ids(Engine& engine, std::span<const std::string> ids,
                                     const std::optional<std::string>& action) {
  ThreadIds out;
  // Sets keep the walk linear in the ids: a call may name tens of thousands of messages, or every
  // message of one long conversation.
  std::unordered_set<std::string> added;
  auto add = [&](const std::string& id) {
    if (added.insert(id).second) out.ids.push_back(id);
  };
  // The call changes every message it reaches in one transaction: MAX_IDS of them at most, however
  // long the conversations.
  const auto too_many = [] { return fail(rpc::too_many("ids", MAX_IDS, "messages in their conversations")); };
  using Key = std::tuple<std::string, std::string, std::string>;
  std::set<Key> walked;  // (account, thread, folder) whose messages are added
  std::set<Key> moved;   // (account, thread, from) of the moves collected
  auto db = engine.db();
  ConvQueue conv(engine);
  for (const auto& id : ids) {
    add(id);
    if (out.ids.size() > MAX_IDS) return too_many();
    auto message = read_message(db, id);
    if (!message) return fail(message.error());
    if (!*message || !(*message)->thread_id) continue;
    const StoredMessage& m = **message;

    if (walked.insert({m.account_id, *m.thread_id, m.folder}).second) {
      // A queued move the other way: only the messages it took come back with this one.
      bool opposite = false;
      if (action) {
        auto found = conv.has(db, m.account_id, *m.thread_id, *action, m.folder);
        if (!found) return fail(found.error());
        opposite = *found;
      }
      // Through the conversation's index: the folder's list index, which also gives the order,
      // would read the whole folder for each conversation.
      auto siblings = db.texts(
          "SELECT id FROM messages INDEXED BY idx_messages_thread WHERE account_id = ?1 AND thread_id = ?2 "
          "AND folder = ?3 ORDER BY received_at DESC",
          m.account_id, *m.thread_id, m.folder);
      if (!siblings) return fail(siblings.error());
      for (const auto& sibling : *siblings) {
        if (opposite) {
          auto flags = untried_flags_row(engine, db, sibling);
          if (!flags) return fail(flags.error());
          if (!*flags || (*flags)->op.prev_folder != action) continue;
        }
        add(sibling);
        if (out.ids.size() > MAX_IDS) return too_many();
      }
    }

    if (action && m.folder != *action && moved.insert({m.account_id, *m.thread_id, m.folder}).second) {
      out.moves.push_back({m.account_id, *m.thread_id, id, m.folder, *action});
    }
  }
  return out;
}

// ---- Flags and moves -------------------------------------------------------------------------

Result<void> set_flags(Engine& engine, std::span<const std::string> ids, const FlagChange& change) {
  if (change.folder && list::is_view_name(*change.folder)) {
    return fail(rpc::bad_argument("folder", fmt::format("\"{}\" is a view, not a folder", *change.folder)));
  }
  ThreadIds reached;
  if (change.conversation) {
    std::optional<std::string> action;
    if (change.folder && is_conversation_target(*change.folder)) action = change.folder;
    auto found = thread_message_ids(engine, ids, action);
    if (!found) return fail(found.error());
    reached = std::move(*found);
  } else {
    reached.ids.assign(ids.begin(), ids.end());
  }

  std::vector<std::string> accounts;
  {
    auto db = engine.db();
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    ConvQueue conv(engine);
    const std::int64_t in_flight = row_in_flight(engine);

    for (const auto& move : reached.moves) {
      auto cancelled = conv.cancel(db, move.account_id, move.thread, move.action, move.from);
      if (!cancelled) return fail(cancelled.error());
      if (*cancelled) continue;
      const std::string payload =
          Json{{"action", move.action}, {"from", move.from}, {"seed", move.seed}, {"thread", move.thread}}.dump();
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
        auto cancelled = conv.cancel(db, m.account_id, *m.thread_id, *change.folder, m.folder);
        if (!cancelled) return fail(cancelled.error());
      }

      auto queued_rows = message_rows(db, id);
      if (!queued_rows) return fail(queued_rows.error());
      auto superseded = supersede_tried(db, *queued_rows, change, in_flight);
      if (!superseded) return fail(superseded.error());

      // The change merges into the message's last row when that is an untried "flags" row; a
      // later row of another kind (a snooze) would otherwise be overtaken by it.
      std::optional<FlagsRow> existing;
      if (!queued_rows->empty()) {
        const QueuedRow& last = queued_rows->back();
        if (last.kind == "flags" && last.attempts == 0 && last.id != in_flight) {
          auto op = FlagOp::parse(last.payload);
          existing = FlagsRow{last.id, op ? std::move(*op) : FlagOp{}};
        }
      }
      FlagOp op;
      if (existing) {
        op = existing->op;
      } else {
        op.prev_unread = m.unread;
        op.prev_starred = m.starred;
        op.prev_folder = m.folder;
      }
      // What the service holds of a member a tried row may have sent is not known.
      if (superseded->unread) op.prev_unread.reset();
      if (superseded->starred) op.prev_starred.reset();
      if (superseded->folder) op.prev_folder.reset();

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
        if (m.folder == "spam" && *change.folder == "inbox") m.unread = true;
        m.folder = *change.folder;
      }
      clear_if_equal(op.unread, op.prev_unread);
      clear_if_equal(op.starred, op.prev_starred);
      clear_if_equal(op.folder, op.prev_folder);
      // A row that no longer moves the message takes back what the move did here beyond the
      // folder: out of spam and back leaves it as read as it was.
      if (!op.folder && !op.unread && op.prev_unread) m.unread = *op.prev_unread;

      if (auto r =
              db.run("UPDATE messages SET unread = ?2, starred = ?3, folder = ?4, local_change_at = ?5 WHERE id = ?1",
                     id, m.unread, m.starred, m.folder, time::now_ms());
          !r) {
        return fail(r.error());
      }
      Result<void> queued;
      if (existing && op.empty()) {
        queued = db.run("DELETE FROM pending_ops WHERE id = ?1", existing->id);
      } else if (existing) {
        queued = db.run("UPDATE pending_ops SET payload = ?2 WHERE id = ?1", existing->id, op.serialize());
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
  announce(engine, accounts);
  wake(engine);
  return {};
}

// ---- Snoozes ---------------------------------------------------------------------------------

Result<void> snooze(Engine& engine, std::span<const std::string> ids, std::optional<std::int64_t> until) {
  if (until && *until <= time::now_ms()) {
    return fail(ApiError::new_("snooze_until_invalid", "Pick a snooze time in the future."));
  }
  // The worker sends the time as a date-time text, whose years end at 9999: a later time would
  // go out as no time at all, which ends the snooze at the service.
  if (until && *until > time::LAST_WRITABLE_MS) {
    return fail(ApiError::new_("snooze_until_invalid", "Pick a snooze time before the year 10000."));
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
      if (!until && !m.snoozed_until) continue;
      if (until && m.folder != "inbox" && m.folder != "archive") {
        return fail(ApiError::new_("snooze_unavailable", "Only received mail in the Inbox or Archive can be snoozed."));
      }
      const std::int64_t now = time::now_ms();
      auto written = until ? db.run(
                                 "UPDATE messages SET snoozed_until = ?2, folder = 'inbox', local_change_at = ?3 "
                                 "WHERE id = ?1",
                                 id, *until, now)
                           : db.run(
                                 "UPDATE messages SET snoozed_until = NULL, folder = 'inbox', resurfaced_at = ?2, "
                                 "local_change_at = ?2 WHERE id = ?1",
                                 id, now);
      if (!written) return fail(written.error());
      // The new snooze replaces every earlier one of the message that is not in flight, tried or
      // not: a retried earlier one would otherwise land after it and undo it. One in flight
      // stays, and the new row queues behind it.
      if (auto r = db.run("DELETE FROM pending_ops WHERE message_id = ?1 AND kind = 'snooze' AND id <> ?2", id,
                          row_in_flight(engine));
          !r) {
        return fail(r.error());
      }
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
    account_id = (*stored)->account_id;
  }
  std::string row_text;
  {
    auto db = engine.db();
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
  auto row = json::parse(row_text);
  if (!row) return fail(ApiError::data(row.error()));
  const std::string payload = Json{{"id", std::string(id)}, {"row", std::move(*row)}}.dump();
  {
    auto db = engine.db();
    if (auto r = insert_op(db, account_id, std::nullopt, "delete", payload, std::nullopt); !r) return fail(r.error());
  }
  if (auto r = store::delete_message(engine.store(), id); !r) return fail(r.error());
  engine.emit(events::MessagesChanged{account_id});
  wake(engine);
  return {};
}

Result<std::size_t> delete_conversation(Engine& engine, std::string_view id) {
  const std::string seed(id);
  auto reached = thread_message_ids(engine, std::span(&seed, 1), std::nullopt);
  if (!reached) return fail(reached.error());
  {
    auto db = engine.db();
    auto stored = read_message(db, id);
    if (!stored) return fail(stored.error());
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
    if (auto r = delete_forever(engine, message_id); !r) return fail(r.error());
  }
  return reached->ids.size();
}

Result<std::uint64_t> empty_trash(Engine& engine, std::string_view account_id) {
  std::vector<std::string> ids;
  {
    // An account that is not signed in here has no trash to empty: nothing is queued for it.
    auto db = engine.db();
    if (auto signed_in = store::require_account_row(db, account_id); !signed_in) return fail(signed_in.error());
    auto found = db.texts("SELECT id FROM messages WHERE account_id = ?1 AND folder = 'trash'", account_id);
    if (!found) return fail(found.error());
    ids = std::move(*found);
    if (auto r = insert_op(db, account_id, std::nullopt, "empty_trash", "{}", std::nullopt); !r) {
      return fail(r.error());
    }
  }
  for (const auto& id : ids) {
    if (auto r = store::delete_message(engine.store(), id); !r) return fail(r.error());
  }
  engine.emit(events::MessagesChanged{std::string(account_id)});
  wake(engine);
  return ids.size();
}

}  // namespace kw::changes
