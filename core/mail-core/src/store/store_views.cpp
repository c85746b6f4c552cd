// What the list views read besides the tables themselves: indexes for their first pages, the
// counts of every view and the size of every conversation, kept by triggers in the transaction
// of every change to messages.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/fts_blocks.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace kw::store {
namespace {

// Each serves one kind of first page or count: a label within a folder, unread within a folder,
// starred across folders, and the few rows with a snooze, a resurfaced time or a schedule (the
// list orders these by other times than received_at, so they are read apart). The small ones
// hold every column the views test, so their rows are read from the index alone; a conversation's
// sent messages have their own, holding the folder so that it is read alone (for the summaries'
// "has me" flag and to build thread_counts). The definitions are compared with the stored ones
// at open, and an index of another form is built again.
struct IndexDef {
  std::string_view name;
  std::string_view sql;
};

constexpr IndexDef VIEW_INDEXES[] = {
    {"idx_messages_label",
     "CREATE INDEX idx_messages_label ON messages (account_id, folder, label, received_at DESC) "
     "WHERE label IS NOT NULL"},
    {"idx_messages_unread",
     "CREATE INDEX idx_messages_unread ON messages (account_id, folder, received_at DESC) WHERE unread = 1"},
    {"idx_messages_starred",
     "CREATE INDEX idx_messages_starred ON messages (account_id, received_at DESC, folder) WHERE starred = 1"},
    {"idx_messages_snoozed",
     "CREATE INDEX idx_messages_snoozed ON messages (account_id, folder, snoozed_until, unread, starred, "
     "has_attach, label, resurfaced_at, received_at, scheduled_at, id) WHERE snoozed_until IS NOT NULL"},
    {"idx_messages_resurfaced",
     "CREATE INDEX idx_messages_resurfaced ON messages (account_id, folder, resurfaced_at, unread, starred, "
     "has_attach, label, snoozed_until, received_at, scheduled_at, id) WHERE resurfaced_at IS NOT NULL"},
    {"idx_messages_scheduled",
     "CREATE INDEX idx_messages_scheduled ON messages (account_id, folder, scheduled_at, id, unread, starred, "
     "has_attach, label) WHERE scheduled_at IS NOT NULL"},
    {"idx_messages_thread_sent",
     "CREATE INDEX idx_messages_thread_sent ON messages (account_id, thread_id, folder) WHERE folder = 'sent'"},
    // From a full-text row to its message, with what the search's scope and order read.
    {"idx_messages_fts_link",
     "CREATE INDEX idx_messages_fts_link ON messages (fts_rowid, account_id, folder, starred, received_at, id) "
     "WHERE fts_rowid IS NOT NULL"},
};

// One row per combination of the columns a view's conditions test; `n` messages hold it and
// their unread values add up to `unread_sum`. Only what can be recomputed from messages.
constexpr std::string_view COUNTS_TABLE = R"sql(
CREATE TABLE message_counts (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  has_label INTEGER NOT NULL,
  label TEXT NOT NULL,
  has_attach INTEGER NOT NULL,
  starred INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  scheduled INTEGER NOT NULL,
  snoozed INTEGER NOT NULL,
  n INTEGER NOT NULL,
  unread_sum INTEGER NOT NULL,
  PRIMARY KEY (account_id, folder, has_label, label, has_attach, starred, unread, scheduled, snoozed)
) WITHOUT ROWID;
)sql";

// The key of a message row (R is NEW or OLD), in the order of the table's key.
std::string key_values(std::string_view r) {
  return fmt::format(
      "{0}.account_id, {0}.folder, {0}.label IS NOT NULL, coalesce({0}.label, ''), {0}.has_attach = 1, "
      "{0}.starred = 1, {0}.unread = 1, {0}.scheduled_at IS NOT NULL, {0}.snoozed_until IS NOT NULL",
      r);
}

std::string add_to_counts(std::string_view r) {
  return fmt::format(
      "INSERT INTO message_counts (account_id, folder, has_label, label, has_attach, starred, unread, scheduled, "
      "snoozed, n, unread_sum) VALUES ({1}, 1, {0}.unread) "
      "ON CONFLICT DO UPDATE SET n = n + 1, unread_sum = unread_sum + excluded.unread_sum;",
      r, key_values(r));
}

std::string remove_from_counts(std::string_view r) {
  return fmt::format(
      "UPDATE message_counts SET n = n - 1, unread_sum = unread_sum - {0}.unread "
      "WHERE (account_id, folder, has_label, label, has_attach, starred, unread, scheduled, snoozed) = ({1});",
      r, key_values(r));
}

// What an update must touch, and when it changes the row's place in message_counts.
constexpr std::string_view COUNTS_UPDATE_OF =
    "account_id, folder, label, has_attach, starred, unread, scheduled_at, snoozed_until";
constexpr std::string_view COUNTS_CHANGED =
    "OLD.account_id IS NOT NEW.account_id OR OLD.folder IS NOT NEW.folder OR OLD.label IS NOT NEW.label OR "
    "OLD.has_attach IS NOT NEW.has_attach OR OLD.starred IS NOT NEW.starred OR OLD.unread IS NOT NEW.unread OR "
    "(OLD.scheduled_at IS NULL) != (NEW.scheduled_at IS NULL) OR (OLD.snoozed_until IS NULL) != "
    "(NEW.snoozed_until IS NULL)";

constexpr std::string_view FILL_COUNTS =
    "INSERT INTO message_counts (account_id, folder, has_label, label, has_attach, starred, unread, scheduled, "
    "snoozed, n, unread_sum) SELECT account_id, folder, label IS NOT NULL, coalesce(label, ''), has_attach = 1, "
    "starred = 1, unread = 1, scheduled_at IS NOT NULL, snoozed_until IS NOT NULL, count(*), sum(unread) "
    "FROM messages GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9";

// One row per conversation: how many messages of the account hold its id and how many of them
// are in sent (a conversation that loses all its messages keeps its row with n = 0). Only what
// can be recomputed from messages.
constexpr std::string_view CONVERSATIONS_TABLE = R"sql(
CREATE TABLE thread_counts (
  account_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  sent INTEGER NOT NULL,
  PRIMARY KEY (account_id, thread_id)
) WITHOUT ROWID;
)sql";

std::string add_to_conversation(std::string_view r) {
  return fmt::format(
      "INSERT INTO thread_counts (account_id, thread_id, n, sent) SELECT {0}.account_id, {0}.thread_id, 1, "
      "{0}.folder = 'sent' WHERE {0}.thread_id IS NOT NULL "
      "ON CONFLICT DO UPDATE SET n = n + 1, sent = sent + excluded.sent;",
      r);
}

std::string remove_from_conversation(std::string_view r) {
  return fmt::format(
      "UPDATE thread_counts SET n = n - 1, sent = sent - ({0}.folder = 'sent') "
      "WHERE account_id = {0}.account_id AND thread_id = {0}.thread_id;",
      r);
}

constexpr std::string_view CONVERSATIONS_UPDATE_OF = "account_id, thread_id, folder";
constexpr std::string_view CONVERSATIONS_CHANGED =
    "OLD.account_id IS NOT NEW.account_id OR OLD.thread_id IS NOT NEW.thread_id OR OLD.folder IS NOT NEW.folder";

// From the conversation index and the sent messages' one alone (reading every message row of a
// large mailbox would decrypt all of it): about half a second at a million messages, not ten.
constexpr std::string_view FILL_CONVERSATIONS =
    "INSERT INTO thread_counts (account_id, thread_id, n, sent) SELECT account_id, thread_id, count(*), 0 "
    "FROM messages INDEXED BY idx_messages_thread WHERE thread_id IS NOT NULL GROUP BY account_id, thread_id;\n"
    "INSERT INTO thread_counts (account_id, thread_id, n, sent) SELECT account_id, thread_id, 0, count(*) "
    "FROM messages INDEXED BY idx_messages_thread_sent WHERE folder = 'sent' AND thread_id IS NOT NULL "
    "GROUP BY account_id, thread_id ON CONFLICT DO UPDATE SET sent = excluded.sent;";

// For each block of 1024 full-text rowids, the newest received time of the messages linked to a
// row of the block: no message of the block is newer, so the search can pass over the matches of
// a block older than its page. A bound only ever rises (a message deleted, moved to another row
// or made older leaves it as it was): it stays a bound, only a looser one. Only what can be
// recomputed from messages.
constexpr std::string_view BLOCKS_TABLE = R"sql(
CREATE TABLE fts_blocks (
  block INTEGER PRIMARY KEY,
  newest INTEGER NOT NULL
);
)sql";

std::string add_to_blocks(std::string_view r) {
  return fmt::format(
      "INSERT INTO fts_blocks (block, newest) SELECT {0}.fts_rowid >> {1}, {0}.received_at "
      "WHERE {0}.fts_rowid IS NOT NULL ON CONFLICT DO UPDATE SET newest = max(newest, excluded.newest);",
      r, FTS_BLOCK_BITS);
}

constexpr std::string_view BLOCKS_UPDATE_OF = "fts_rowid, received_at";
constexpr std::string_view BLOCKS_CHANGED =
    "OLD.fts_rowid IS NOT NEW.fts_rowid OR OLD.received_at IS NOT NEW.received_at";

// From the link index alone, which holds the received time in rowid order.
const std::string FILL_BLOCKS = fmt::format(
    "INSERT INTO fts_blocks (block, newest) SELECT fts_rowid >> {0}, max(received_at) "
    "FROM messages INDEXED BY idx_messages_fts_link WHERE fts_rowid IS NOT NULL GROUP BY fts_rowid >> {0}",
    FTS_BLOCK_BITS);

// A table that holds only what can be recomputed from messages, with the triggers that keep it
// in the transaction of every change: <table>_insert adds the new row, <table>_delete removes
// the old one, <table>_update does both when an update of `update_of` makes `changed` true. A
// table without `remove` only ever rises: it has no delete trigger, and an update only adds.
struct Derived {
  std::string_view table;
  std::string_view create;
  std::string (*add)(std::string_view row);  // row: NEW or OLD
  std::string (*remove)(std::string_view row);
  std::string_view update_of;
  std::string_view changed;
  std::string_view fill;
  bool per_account = true;  // its rows hold account_id

  std::vector<std::string> triggers() const {
    if (!remove) return {fmt::format("{}_insert", table), fmt::format("{}_update", table)};
    return {fmt::format("{}_insert", table), fmt::format("{}_delete", table), fmt::format("{}_update", table)};
  }
  std::string triggers_sql() const {
    const auto names = triggers();
    if (!remove) {
      return fmt::format(
          "CREATE TRIGGER {0} AFTER INSERT ON messages BEGIN {2} END;\n"
          "CREATE TRIGGER {1} AFTER UPDATE OF {3} ON messages WHEN {4} BEGIN {2} END;\n",
          names[0], names[1], add("NEW"), update_of, changed);
    }
    return fmt::format(
        "CREATE TRIGGER {0} AFTER INSERT ON messages BEGIN {3} END;\n"
        "CREATE TRIGGER {1} AFTER DELETE ON messages BEGIN {4} END;\n"
        "CREATE TRIGGER {2} AFTER UPDATE OF {5} ON messages WHEN {6} BEGIN {4} {3} END;\n",
        names[0], names[1], names[2], add("NEW"), remove("OLD"), update_of, changed);
  }
};

const Derived DERIVED[] = {
    {"message_counts", COUNTS_TABLE, add_to_counts, remove_from_counts, COUNTS_UPDATE_OF, COUNTS_CHANGED, FILL_COUNTS},
    {"thread_counts", CONVERSATIONS_TABLE, add_to_conversation, remove_from_conversation, CONVERSATIONS_UPDATE_OF,
     CONVERSATIONS_CHANGED, FILL_CONVERSATIONS},
    {"fts_blocks", BLOCKS_TABLE, add_to_blocks, nullptr, BLOCKS_UPDATE_OF, BLOCKS_CHANGED, FILL_BLOCKS, false},
};

// The table is complete only with all its triggers: a store without them (new, or one whose
// triggers another program dropped) gets the table built again from messages.
Result<void> ensure_derived(Db& db, const Derived& derived) {
  const auto triggers = derived.triggers();
  auto present = db.integer(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1) + "
      "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (?2, ?3, ?4))",
      derived.table, triggers[0], triggers[1], triggers.back());
  if (!present) return fail(present.error());
  if (*present == static_cast<std::int64_t>(triggers.size()) + 1) return {};
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  // The names are the constants of this file, never outside text.
  for (const auto& trigger : triggers) {
    if (auto ok = db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger)); !ok) return ok;
  }
  if (auto ok = db.exec(fmt::format("DROP TABLE IF EXISTS {}", derived.table)); !ok) return ok;
  if (auto ok = db.exec(std::string(derived.create)); !ok) return ok;
  if (auto ok = db.exec(derived.triggers_sql()); !ok) return ok;
  if (auto ok = db.exec(std::string(derived.fill)); !ok) return ok;
  return tx->commit();
}

}  // namespace

Result<void> ensure_index(Db& db, std::string_view name, std::string_view sql) {
  auto stored = db.one(
      "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1",
      [](const Statement& row) -> Result<std::string> { return std::string(row.raw_text(0).value_or("")); }, name);
  if (!stored) return fail(stored.error());
  if (*stored && **stored == sql) return {};
  // The names and definitions are the constants of this file, never outside text.
  if (*stored) {
    if (auto ok = db.exec(fmt::format("DROP INDEX {}", name)); !ok) return ok;
  }
  return db.exec(std::string(sql));
}

Result<void> prepare_views(Db& db) {
  // A conversation's facts from the service, read by the summaries from the index alone.
  auto facts = db.integer(
      "SELECT count(*) FROM pragma_table_info('thread_facts') WHERE name IN ('account_id', 'thread_id', "
      "'message_count', 'has_me')");
  if (!facts) return fail(facts.error());
  if (*facts == 4) {
    if (auto ok = ensure_index(db, "idx_thread_facts_summary",
                               "CREATE INDEX idx_thread_facts_summary ON thread_facts (account_id, thread_id, "
                               "message_count, has_me)");
        !ok) {
      return ok;
    }
  }
  // A messages table without the columns the views read (a store made by something else) keeps
  // working without them, as it does without the sender index.
  auto columns = db.integer(
      "SELECT count(*) FROM pragma_table_info('messages') WHERE name IN ('account_id', 'folder', 'label', "
      "'has_attach', 'starred', 'unread', 'received_at', 'scheduled_at', 'snoozed_until', 'resurfaced_at')");
  if (!columns) return fail(columns.error());
  if (*columns != 10) return {};
  for (const auto& index : VIEW_INDEXES) {
    if (auto ok = ensure_index(db, index.name, index.sql); !ok) return ok;
  }
  for (const auto& derived : DERIVED) {
    if (auto ok = ensure_derived(db, derived); !ok) return ok;
  }
  // The labels the messages carry, for the list's label list: each label's rows of the counts
  // found without reading the others (the counts' key starts with the account and folder). Built
  // after the counts, which a rebuild drops with their indexes; the count n is not in it, so a
  // message written changes the index only when it makes a new combination.
  return ensure_index(
      db, "idx_message_counts_label",
      "CREATE INDEX idx_message_counts_label ON message_counts (label, account_id) WHERE has_label = 1");
}

Result<void> delete_account_views(Db& db, std::string_view account_id) {
  for (const auto& derived : DERIVED) {
    if (!derived.per_account) continue;
    auto present = db.integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", derived.table);
    if (!present) return fail(present.error());
    if (*present == 0) continue;
    // The names are the constants of this file, never outside text.
    if (auto ok = db.run(fmt::format("DELETE FROM {} WHERE account_id = ?1", derived.table), account_id); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace kw::store
