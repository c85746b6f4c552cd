// Message rows: writing the service's rows, local deletion, stale bodies, full-text links and the
// summary row mapper.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace kw::store {
namespace {

std::optional<std::int64_t> unix_ms(const std::optional<time::UtcInstant>& t) {
  if (!t) return std::nullopt;
  return t->unix_ms();
}

// What the store holds of a message before a write.
struct StoredRow {
  bool exists = false;
  std::optional<std::string> status;
  std::optional<std::int64_t> local_change_at;
  std::optional<std::int64_t> fts_rowid;
  // The texts the full-text row was last written with, as every write stores them in the row too.
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
};

Result<StoredRow> read_stored(Db& db, std::string_view id) {
  auto found = db.one(
      "SELECT status, fts_rowid, subject, snippet, local_change_at FROM messages WHERE id = ?1",
      [](const Statement& row) -> Result<StoredRow> {
        StoredRow out{.exists = true};
        if (auto status = row.raw_text(0)) out.status = std::string(*status);
        // A link that is not an integer is no link: the full-text row is then found by scanning.
        if (auto link = row.optional_integer(1)) out.fts_rowid = *link;
        if (auto subject = row.raw_text(2)) out.subject = std::string(*subject);
        if (auto snippet = row.raw_text(3)) out.snippet = std::string(*snippet);
        // A time that is not an integer protects nothing.
        if (auto changed = row.optional_integer(4)) out.local_change_at = *changed;
        return out;
      },
      id);
  if (!found) return fail(found.error());
  return std::move(*found).value_or(StoredRow{});
}

// The full-text rows of a message whose row links to `link`: the linked row when it still
// belongs to the message, else every row that names the message (a scan of the whole index).
Result<std::vector<std::int64_t>> fts_rows_from_link(Db& db, std::string_view id, std::optional<std::int64_t> link) {
  if (link) {
    auto linked = db.one(
        "SELECT message_id FROM messages_fts WHERE rowid = ?1",
        [&](const Statement& row) -> Result<bool> { return row.raw_text(0) == id; }, *link);
    if (!linked) return fail(linked.error());
    if (linked->value_or(false)) return std::vector<std::int64_t>{*link};
  }
  std::vector<std::int64_t> out;
  auto scanned = db.integers("SELECT rowid FROM messages_fts WHERE message_id = ?1", out, id);
  if (!scanned) return fail(scanned.error());
  return out;
}

Result<void> delete_fts_rows(Db& db, const std::vector<std::int64_t>& rowids) {
  for (const auto rowid : rowids) {
    if (auto ok = db.run("DELETE FROM messages_fts WHERE rowid = ?1", rowid); !ok) return ok;
  }
  return {};
}

// The texts of a message's full-text row as `row` and the stored body give them.
struct FtsText {
  std::string people;
  std::string body;
};

Result<FtsText> fts_text(Db& db, const MessageRow& row) {
  auto body = db.one(
      "SELECT text FROM bodies WHERE message_id = ?1",
      [](const Statement& stored) -> Result<std::string> { return std::string(stored.raw_text(0).value_or("")); },
      row.id);
  if (!body) return fail(body.error());
  return FtsText{fmt::format("{} {} {} {}", row.from_name, row.from, row.to, row.cc.value_or("")),
                 std::move(*body).value_or("")};
}

// Whether the full-text row holds exactly the texts it would be written with.
Result<bool> fts_row_holds(Db& db, std::int64_t rowid, const MessageRow& row, const FtsText& text) {
  auto same = db.one(
      "SELECT subject, people, snippet, body FROM messages_fts WHERE rowid = ?1",
      [&](const Statement& stored) -> Result<bool> {
        return stored.raw_text(0) == std::string_view(row.subject) && stored.raw_text(1) == text.people &&
               stored.raw_text(2) == std::string_view(row.snippet) && stored.raw_text(3) == text.body;
      },
      rowid);
  if (!same) return fail(same.error());
  return same->value_or(false);
}

// Gives a message its full-text row (its old rows are gone by now) and links its message row to it.
Result<void> insert_fts_row(Db& db, const MessageRow& row, const FtsText& text) {
  if (auto ok =
          db.run("INSERT INTO messages_fts (message_id, subject, people, snippet, body) VALUES (?1, ?2, ?3, ?4, ?5)",
                 row.id, row.subject, text.people, row.snippet, text.body);
      !ok) {
    return ok;
  }
  return db.run("UPDATE messages SET fts_rowid = ?2 WHERE id = ?1", row.id, db.last_insert_rowid());
}

constexpr std::string_view INSERT_MESSAGE =
    "INSERT INTO messages (id, account_id, folder, thread_id, from_addr, from_name, to_addr, cc, bcc, subject, "
    "snippet, label, avatar_color, unread, starred, received_at, status, synced_at, scheduled_at, schedule_error, "
    "snoozed_until, resurfaced_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)";

// No local change waits: the service's row wins, except for what only the first write sets.
constexpr std::string_view UPDATE_MESSAGE =
    "UPDATE messages SET folder = ?2, thread_id = ?3, subject = ?4, snippet = ?5, label = ?6, unread = ?7, "
    "starred = ?8, status = coalesce(?9, status), to_addr = ?10, cc = ?11, bcc = ?12, avatar_color = ?13, "
    "synced_at = ?14, scheduled_at = ?15, schedule_error = ?16, snoozed_until = ?17, resurfaced_at = ?18 "
    "WHERE id = ?1";

// A local change waits: folder, flags, snooze, recipients and avatar colour stay as they are
// until the change has reached the service or been undone.
constexpr std::string_view UPDATE_MESSAGE_PENDING =
    "UPDATE messages SET thread_id = ?2, subject = ?3, snippet = ?4, label = ?5, status = coalesce(?6, status), "
    "synced_at = ?7, scheduled_at = ?8, schedule_error = ?9 WHERE id = ?1";

// A row written to messages whose full-text row is still to be rebuilt.
struct Written {
  const MessageRow* row;
  bool existed;                           // before the batch
  std::optional<std::int64_t> fts_rowid;  // the link before the batch
  std::optional<std::string> subject;     // the row's texts before the batch
  std::optional<std::string> snippet;
  bool stales_thread;  // new to the store, or its status changed: its conversation's copies are stale
};

// What a batch of service rows is written under.
struct Batch {
  std::string_view account_id;
  std::int64_t now = 0;
  std::optional<std::int64_t> asked_at;  // when the request that brought the rows left
  bool trash_emptying = false;           // the account's trash waits to be emptied at the service
};

// What the queue holds of a message a service row names, in one look: -1 no change, 0 a change,
// 1 the deletion of this draft (the rows naming it by message_id); and whether its deletion
// forever waits (its "delete" row, found by order key).
struct Queued {
  std::int64_t kind = -1;
  bool deleting = false;
};

Result<Queued> queued_for(Db& db, std::string_view message_id) {
  static const std::string sql = fmt::format(
      "SELECT coalesce((SELECT max(kind = 'draft_delete') FROM pending_ops WHERE message_id = ?1), -1), "
      "EXISTS (SELECT 1 FROM pending_ops WHERE ({}) = ?1 AND kind = 'delete')",
      pending_order_key());
  auto found = db.one(
      sql,
      [](const Statement& row) -> Result<Queued> {
        auto kind = row.integer(0);
        if (!kind) return fail(kind.error());
        auto deleting = row.integer(1);
        if (!deleting) return fail(deleting.error());
        return Queued{*kind, *deleting != 0};
      },
      message_id);
  if (!found) return fail(found.error());
  return found->value_or(Queued{});
}

Result<bool> trash_emptying(Db& db, std::string_view account_id) {
  static const std::string sql =
      fmt::format("SELECT EXISTS (SELECT 1 FROM pending_ops WHERE ({}) = 'trash ' || ?1 AND kind = 'empty_trash')",
                  pending_order_key());
  auto found = db.integer(sql, account_id);
  if (!found) return fail(found.error());
  return *found != 0;
}

// Writes one row to messages and thread_facts; none when the row is skipped.
Result<std::optional<Written>> apply_row(Db& db, const Batch& batch, const MessageRow& row) {
  const std::string_view account_id = batch.account_id;
  const std::int64_t now = batch.now;
  auto queued = queued_for(db, row.id);
  if (!queued) return fail(queued.error());
  // A draft whose deletion waits to reach the service is not brought back, nor is a message
  // deleted forever here (or in a trash being emptied) while that waits: the service still lists
  // it until then.
  if (queued->kind == 1 || queued->deleting) return std::optional<Written>();
  if (batch.trash_emptying && row.folder == "trash") return std::optional<Written>();

  register_sensitive_text(row.subject, RedactionKind::Subject);
  register_sensitive_text(row.snippet, RedactionKind::Snippet);
  register_sensitive_text(row.from_name, RedactionKind::Name);

  auto stored = read_stored(db, row.id);
  if (!stored) return fail(stored.error());
  // A change made here at or after the request left (or confirmed since) may be newer than the
  // answer: the local fields stay, as while the change waits.
  const bool changed_since_asked =
      batch.asked_at && stored->local_change_at && *stored->local_change_at >= *batch.asked_at;
  const bool pending = queued->kind == 0 || changed_since_asked;

  const std::int64_t received_at = row.received_at.unix_ms();
  const auto scheduled_at = unix_ms(row.scheduled_at);
  const auto snoozed_until = unix_ms(row.snoozed_until);
  const auto resurfaced_at = unix_ms(row.resurfaced_at);
  std::optional<std::string_view> schedule_error;
  if (row.schedule_error) schedule_error = row.schedule_error->message;

  // A grown conversation, or one whose message changed state, makes the stored copies of its
  // messages stale (marked once per conversation, after the batch's rows).
  const bool status_changed = row.status && (!stored->status || *stored->status != *row.status);
  const bool stales_thread = (!stored->exists || status_changed) && row.thread_id.has_value();

  Result<void> written;
  if (!stored->exists) {
    written = db.run(INSERT_MESSAGE, row.id, account_id, row.folder, row.thread_id, row.from, row.from_name, row.to,
                     row.cc, row.bcc, row.subject, row.snippet, row.label, row.avatar_color, row.unread, row.starred,
                     received_at, row.status, now, scheduled_at, schedule_error, snoozed_until, resurfaced_at);
  } else if (!pending) {
    written = db.run(UPDATE_MESSAGE, row.id, row.folder, row.thread_id, row.subject, row.snippet, row.label, row.unread,
                     row.starred, row.status, row.to, row.cc, row.bcc, row.avatar_color, now, scheduled_at,
                     schedule_error, snoozed_until, resurfaced_at);
  } else {
    written = db.run(UPDATE_MESSAGE_PENDING, row.id, row.thread_id, row.subject, row.snippet, row.label, row.status,
                     now, scheduled_at, schedule_error);
  }
  if (!written) return fail(written.error());

  if (row.thread_id && row.thread_count) {
    auto ok = db.run(
        "INSERT INTO thread_facts (account_id, thread_id, message_count, has_me, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(account_id, thread_id) DO UPDATE SET "
        "message_count = excluded.message_count, has_me = excluded.has_me, updated_at = excluded.updated_at",
        account_id, *row.thread_id, *row.thread_count, row.thread_has_me.value_or(false), now);
    if (!ok) return fail(ok.error());
  }
  return std::optional<Written>(Written{&row, stored->exists, stored->fts_rowid, std::move(stored->subject),
                                        std::move(stored->snippet), stales_thread});
}

}  // namespace

Result<bool> account_exists(Db& db, std::string_view account_id) {
  auto flag = db.integer("SELECT EXISTS (SELECT 1 FROM accounts WHERE id = ?1)", account_id);
  if (!flag) return fail(flag.error());
  return *flag != 0;
}

ApiError account_not_found() {
  return ApiError::new_("account_not_found", "That address is not signed in on this device.");
}

Result<void> require_account_row(Db& db, std::string_view account_id) {
  auto exists = account_exists(db, account_id);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(account_not_found());
  return {};
}

Result<std::vector<std::string>> apply_message_rows(Store& store, std::string_view account_id,
                                                    std::span<const MessageRow> rows,
                                                    std::optional<std::int64_t> asked_at) {
  auto db = store.db();
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  if (auto signed_in = require_account_row(db, account_id); !signed_in) return fail(signed_in.error());
  auto emptying = trash_emptying(db, account_id);
  if (!emptying) return fail(emptying.error());
  const Batch batch{.account_id = account_id, .now = time::now_ms(), .asked_at = asked_at, .trash_emptying = *emptying};
  std::vector<std::string> fresh;
  // The full-text rows are written after every other statement of the batch: a statement that
  // may change several rows opens a savepoint, and each savepoint makes the full-text index
  // flush what it holds in memory into a segment of its own (a batch of 500 rows would leave
  // hundreds of tiny segments to merge). A message named twice in the batch gets one full-text
  // row, from its last row, as writing the rows one by one would leave.
  std::vector<Written> to_index;
  std::unordered_map<std::string_view, std::size_t> index_of;
  // Marking a conversation reads all of it: once per conversation, or a page of rows of one long
  // conversation would cost the square of its length.
  std::unordered_set<std::string_view> stale_threads;
  for (const auto& row : rows) {
    auto written = apply_row(db, batch, row);
    if (!written) return fail(written.error());  // the transaction rolls back
    if (!*written) continue;
    if ((*written)->stales_thread) stale_threads.insert(*row.thread_id);
    if (!(*written)->existed && !index_of.contains(row.id)) fresh.push_back(row.id);
    if (auto [it, added] = index_of.try_emplace(row.id, to_index.size()); !added) {
      to_index[it->second].row = &row;
    } else {
      to_index.push_back(**written);
    }
  }
  for (const std::string_view thread : stale_threads) {
    if (auto ok = mark_thread_bodies_stale(db, account_id, thread, std::nullopt); !ok) return fail(ok.error());
  }
  // The index also flushes whenever a rowid comes that is lower than the last one written, so the
  // old rows go first, in rowid order, then the new rows are appended. A message whose one
  // full-text row already holds the texts it would be written with keeps that row and its link:
  // rewriting the same words costs as much as writing new ones.
  std::vector<std::int64_t> old_rows;
  std::vector<std::pair<const MessageRow*, FtsText>> to_write;
  for (const auto& w : to_index) {
    auto text = fts_text(db, *w.row);
    if (!text) return fail(text.error());
    // A message new to the store has no full-text row of ours; looking for a stray one would
    // scan the whole index for every new message.
    if (w.existed) {
      auto found = fts_rows_from_link(db, w.row->id, w.fts_rowid);
      if (!found) return fail(found.error());
      // A subject or snippet other than the stored one means new texts; else the row itself tells.
      if (found->size() == 1 && found->front() == w.fts_rowid && w.subject == w.row->subject &&
          w.snippet == w.row->snippet) {
        auto same = fts_row_holds(db, found->front(), *w.row, *text);
        if (!same) return fail(same.error());
        if (*same) continue;
      }
      old_rows.insert(old_rows.end(), found->begin(), found->end());
    }
    to_write.emplace_back(w.row, std::move(*text));
  }
  std::sort(old_rows.begin(), old_rows.end());
  old_rows.erase(std::unique(old_rows.begin(), old_rows.end()), old_rows.end());
  if (auto ok = delete_fts_rows(db, old_rows); !ok) return fail(ok.error());
  for (const auto& [row, text] : to_write) {
    if (auto ok = insert_fts_row(db, *row, text); !ok) return fail(ok.error());
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return fresh;
}

Result<void> move_rows_to_account(Store& store, std::string_view account_id, std::span<const MessageRow> rows) {
  auto db = store.db();
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  if (auto signed_in = require_account_row(db, account_id); !signed_in) return signed_in;
  for (const auto& row : rows) {
    if (auto ok = db.run("UPDATE messages SET account_id = ?1 WHERE id = ?2 AND account_id != ?1", account_id, row.id);
        !ok) {
      return ok;
    }
  }
  return tx->commit();
}

Result<std::vector<std::int64_t>> locate_fts_rows(Db& db, std::string_view message_id) {
  auto stored = read_stored(db, message_id);
  if (!stored) return fail(stored.error());
  return fts_rows_from_link(db, message_id, stored->fts_rowid);
}

Result<std::optional<std::string>> message_account_id(Db& db, std::string_view message_id) {
  return db.one(
      "SELECT account_id FROM messages WHERE id = ?1", [](const Statement& row) { return row.text(0); }, message_id);
}

Result<void> delete_message(Store& store, std::string_view message_id) {
  auto db = store.db();
  auto fts = locate_fts_rows(db, message_id);
  if (!fts) return fail(fts.error());
  if (auto ok = delete_fts_rows(db, *fts); !ok) return ok;
  for (const auto sql : {"DELETE FROM bodies WHERE message_id = ?1", "DELETE FROM parts WHERE message_id = ?1",
                         "DELETE FROM messages WHERE id = ?1"}) {
    if (auto ok = db.run(sql, message_id); !ok) return ok;
  }
  return {};
}

Result<void> mark_thread_bodies_stale(Db& db, std::string_view account_id, std::optional<std::string_view> thread_id,
                                      std::optional<std::string_view> message_id) {
  if (!thread_id && !message_id) return {};
  return db.run(
      "UPDATE bodies SET fetched_at = 0 WHERE message_id = ?3 OR message_id IN ("
      "SELECT id FROM messages WHERE account_id = ?1 AND thread_id IS NOT NULL "
      "AND (thread_id = ?2 OR thread_id = (SELECT thread_id FROM messages WHERE id = ?3)))",
      account_id, thread_id, message_id);
}

Result<void> link_fts_rows_if_needed(Db& db) {
  struct Newest {
    std::int64_t rowid;
    std::string message_id;
  };
  auto newest = db.one("SELECT rowid, message_id FROM messages_fts ORDER BY rowid DESC LIMIT 1",
                       [](const Statement& row) -> Result<Newest> {
                         auto rowid = row.integer(0);
                         if (!rowid) return fail(rowid.error());
                         return Newest{*rowid, std::string(row.raw_text(1).value_or(""))};
                       });
  if (!newest) return fail(newest.error());
  if (!*newest) return {};
  auto stored = read_stored(db, (*newest)->message_id);
  if (!stored) return fail(stored.error());
  // Every writer of ours links the row it appends, so an unlinked newest row means another
  // writer has been at work (or the column is new).
  if (!stored->exists || stored->fts_rowid == (*newest)->rowid) return {};

  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  if (auto ok = db.run("UPDATE messages SET fts_rowid = f.rowid FROM (SELECT rowid, message_id FROM messages_fts) AS f "
                       "WHERE messages.id = f.message_id");
      !ok) {
    return ok;
  }
  return tx->commit();
}

bool fts_rows_one_per_message(Db& db) {
  // The totals record of the full-text index (rowid 1 of its data table) starts with the number
  // of rows as a varint: seven bits a byte, high bit first, the ninth byte whole.
  auto total = db.one("SELECT block FROM messages_fts_data WHERE id = 1",
                      [](const Statement& row) -> Result<std::optional<std::int64_t>> {
                        const auto block = row.raw_text(0);
                        if (!block) return std::optional<std::int64_t>();
                        std::uint64_t value = 0;
                        for (std::size_t i = 0; i < block->size() && i < 9; ++i) {
                          const auto byte = static_cast<unsigned char>((*block)[i]);
                          if (i == 8)
                            return std::optional<std::int64_t>(static_cast<std::int64_t>((value << 8) | byte));
                          value = (value << 7) | (byte & 0x7f);
                          if (!(byte & 0x80)) return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
                        }
                        return std::optional<std::int64_t>();
                      });
  // A store without the table or the counter (made by another program) reads as not linked.
  if (!total || !*total || !**total) return false;
  auto messages =
      db.one("SELECT coalesce(sum(n), 0) FROM message_counts", [](const Statement& row) { return row.integer(0); });
  return messages && *messages && **messages == ***total;
}

// ---- Summary rows ------------------------------------------------------------------------

// The list in parts, so a reader may leave out the conversation's columns (21 and 22) or the
// account's address (2).
#define KW_SUMMARY_IDS "m.id, m.account_id, "
#define KW_SUMMARY_HEAD                                                                                            \
  "m.folder, m.thread_id, m.from_addr, m.from_name, m.to_addr, m.subject, "                                        \
  "m.snippet, m.label, "                                                                                           \
  "(SELECT color FROM labels l WHERE l.account_id = m.account_id AND l.name = m.label), "                          \
  "m.avatar_color, m.unread, m.starred, m.has_attach, m.received_at, m.status, m.auth_summary, m.auth_fail_chip, " \
  "EXISTS (SELECT 1 FROM pending_ops p WHERE p.message_id = m.id), "
#define KW_SUMMARY_THREAD                                                                                      \
  "max((SELECT count(*) FROM messages t WHERE t.account_id = m.account_id AND t.thread_id = m.thread_id), "    \
  "coalesce((SELECT f.message_count FROM thread_facts f WHERE f.account_id = m.account_id "                    \
  "AND f.thread_id = m.thread_id), 0)), "                                                                      \
  "(EXISTS (SELECT 1 FROM messages s WHERE s.account_id = m.account_id AND s.thread_id = m.thread_id "         \
  "AND s.folder = 'sent') OR coalesce((SELECT f.has_me FROM thread_facts f WHERE f.account_id = m.account_id " \
  "AND f.thread_id = m.thread_id), 0) = 1)"
#define KW_SUMMARY_TAIL ", m.scheduled_at, m.schedule_error, m.snoozed_until, m.resurfaced_at"

const std::string_view summary_columns = KW_SUMMARY_IDS "a.address, " KW_SUMMARY_HEAD KW_SUMMARY_THREAD KW_SUMMARY_TAIL;
const std::string_view summary_columns_but_thread = KW_SUMMARY_IDS "a.address, " KW_SUMMARY_HEAD "1, 0" KW_SUMMARY_TAIL;
const std::string_view summary_columns_but_thread_and_address =
    KW_SUMMARY_IDS "m.account_id, " KW_SUMMARY_HEAD "1, 0" KW_SUMMARY_TAIL;

#undef KW_SUMMARY_IDS
#undef KW_SUMMARY_HEAD
#undef KW_SUMMARY_THREAD
#undef KW_SUMMARY_TAIL

namespace {

constexpr int THREAD_COUNT_COLUMN = 21;
constexpr int THREAD_HAS_ME_COLUMN = 22;

// Reads columns by index and keeps the first failure, so the mapping reads as a plain list.
class ColumnReader {
 public:
  explicit ColumnReader(const Statement& row) : row_(row) {}
  const std::optional<ApiError>& error() const { return error_; }

  std::string text(int c) { return take(row_.text(c)); }
  std::optional<std::string> optional_text(int c) { return take(row_.optional_text(c)); }
  std::int64_t integer(int c) { return take(row_.integer(c)); }
  std::optional<std::int64_t> optional_integer(int c) { return take(row_.optional_integer(c)); }
  bool flag(int c) { return integer(c) != 0; }

 private:
  template <class T>
  T take(Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }
  const Statement& row_;
  std::optional<ApiError> error_;
};

}  // namespace

std::uint32_t thread_count_of(std::int64_t count) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 1, std::numeric_limits<std::uint32_t>::max()));
}

Result<MessageSummary> map_summary_row(const Statement& row) {
  ColumnReader in(row);
  MessageSummary out;
  out.folder = in.text(3);
  out.outgoing = out.folder == "sent" || out.folder == "drafts";
  out.thread_id = in.optional_text(4);
  if (out.thread_id) {
    const std::int64_t count = in.integer(THREAD_COUNT_COLUMN);
    out.thread_count = thread_count_of(count);
    out.thread_has_me = in.flag(THREAD_HAS_ME_COLUMN);
  }
  out.scheduled_at = in.optional_integer(23);
  const auto stored_status = in.optional_text(17);

  const auto snoozed_until = in.optional_integer(25);
  const auto resurfaced_at = in.optional_integer(26);
  if (snoozed_until && time::now_ms() >= *snoozed_until) {
    // The snooze has run out: the message is back, at the stored time or at the snooze's end.
    out.snoozed_until = std::nullopt;
    out.resurfaced_at = resurfaced_at ? resurfaced_at : snoozed_until;
  } else {
    out.snoozed_until = snoozed_until;
    out.resurfaced_at = resurfaced_at;
  }

  out.id = in.text(0);
  out.account_id = in.text(1);
  out.account_address = in.text(2);
  out.from = in.text(5);
  out.from_name = in.text(6);
  out.to = in.text(7);
  out.subject = in.text(8);
  out.snippet = in.text(9);
  out.label = in.optional_text(10);
  out.label_color = in.optional_text(11);
  out.avatar_color = in.optional_text(12);
  out.unread = in.flag(13);
  out.starred = in.flag(14);
  out.has_attachments = in.flag(15);
  out.received_at = in.integer(16);
  out.status = out.scheduled_at ? std::optional<std::string>("scheduled") : stored_status;
  out.auth_summary = in.optional_text(18);
  out.auth_fail_chip = in.optional_text(19);
  out.pending = in.flag(20);
  out.source = "server";
  out.schedule_error = in.optional_text(24);
  if (in.error()) return fail(*in.error());
  return out;
}

}  // namespace kw::store
