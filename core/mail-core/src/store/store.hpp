// The encrypted local store "mail.db": one SQLCipher database in the data directory that holds
// every signed-in mailbox of the device.
//
// There is one connection, behind one mutex. `Store::db()` takes the mutex and returns a `Db`
// guard, and every statement runs through that guard, so the lock is visible wherever SQL runs:
//
//   auto db = store.db();
//   auto st = db.query("SELECT value FROM settings WHERE key = ?1", key);
//   if (!st) return fail(st.error());
//   auto row = st->step();
//
// Statements come from a cache of 64 prepared statements keyed by their SQL text (the least
// recently used is dropped first). Every value is bound as a parameter; the only names ever
// spliced into SQL are the constants of `column_migrations`. The guard is never held across a
// network request or a sleep.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kw_base/error.hpp"
#include "mail_core/engine.hpp"
#include "store/store_rows.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kw::store {

class Connection;
struct CachedStatement;

// A prepared statement borrowed for one use. When it goes away it is reset, its bindings are
// cleared and it returns to the cache. It must not outlive the `Db` guard it came from.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 ... in the SQL. Texts are copied. A failed bind
  // is reported by the next step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  template <std::integral I>
  Statement& bind(int index, I value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Advances to the next row: true when a row is ready, false at the end.
  Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  Result<void> run();

  // Readers of the current row by column index (from 0). Each checks the column's stored type
  // and fails with `ApiError::storage` naming the column when it differs: SQLite would convert
  // silently. Texts must be valid UTF-8.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  bool is_null(int column) const;
  int column_count() const;
  // The column's bytes as SQLite gives them (numbers converted), unchecked; none for NULL. For
  // values only compared or passed on, never handed out.
  std::optional<std::string_view> raw_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, CachedStatement* cached);
  Statement& bind_int64(int index, std::int64_t value);
  void check_bind(int rc, int index);
  ApiError column_error(int column, std::string_view expected) const;
  std::string_view column_name(int column) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  CachedStatement* cached_;  // null: prepared for this use only, finalized when done
  std::optional<ApiError> bind_error_;
};

class Db;

// A deferred transaction, rolled back when it goes away uncommitted.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  friend class Db;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// The connection, held under its mutex for the life of the guard.
class Db {
 public:
  Db(Db&&) noexcept = default;

  // A statement from the cache (prepared and cached on first use).
  Result<Statement> prepare(std::string_view sql);
  // The statement with `args` bound to ?1, ?2 ... in order, ready to step.
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    int index = 0;
    (st->bind(++index, args), ...);
    return st;
  }
  // Runs one statement with `args` bound to ?1, ?2 ... to its end.
  template <class... Args>
  Result<void> run(std::string_view sql, const Args&... args) {
    auto st = query(sql, args...);
    if (!st) return fail(st.error());
    return st->run();
  }
  // The first row of a query, read by `read` (Statement -> Result<T>); none when there is no row.
  //
  //   auto id = db.one("SELECT id FROM accounts WHERE address = ?1", text_of(0), address);
  template <class Read, class... Args>
  auto one(std::string_view sql, Read&& read, const Args&... args)
      -> Result<std::optional<typename std::invoke_result_t<Read&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Read&, const Statement&>::value_type;
    auto st = query(sql, args...);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<T>();
    auto value = read(std::as_const(*st));
    if (!value) return fail(value.error());
    return std::optional<T>(std::move(*value));
  }
  // Calls `on_row` with every row of a query. `on_row` gives nothing, or a Result<void> whose
  // failure ends the loop; a failed step ends it too.
  template <class OnRow, class... Args>
  Result<void> each(std::string_view sql, OnRow&& on_row, const Args&... args) {
    auto st = query(sql, args...);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<OnRow&, const Statement&>>) {
        on_row(std::as_const(*st));
      } else {
        if (auto r = on_row(std::as_const(*st)); !r) return r;
      }
    }
  }
  // Appends the integer in the first column of every row of a query to `out`.
  template <class... Args>
  Result<void> integers(std::string_view sql, std::vector<std::int64_t>& out, const Args&... args) {
    return each(
        sql,
        [&](const Statement& row) -> Result<void> {
          auto value = row.integer(0);
          if (!value) return fail(value.error());
          out.push_back(*value);
          return {};
        },
        args...);
  }
  // The integer in the first column of a query's first row; `ApiError::storage` when there is no
  // row ("no result from <sql>").
  template <class... Args>
  Result<std::int64_t> integer(std::string_view sql, const Args&... args) {
    auto value = one(
        sql, [](const Statement& row) { return row.integer(0); }, args...);
    if (!value) return fail(value.error());
    if (!*value) return fail(no_result(sql));
    return **value;
  }
  // Every readable text of the first column of a query's rows (unreadable rows are skipped).
  template <class... Args>
  Result<std::vector<std::string>> texts(std::string_view sql, const Args&... args) {
    std::vector<std::string> out;
    auto done = each(
        sql,
        [&](const Statement& row) {
          if (auto text = row.text(0)) out.push_back(std::move(*text));
        },
        args...);
    if (!done) return fail(done.error());
    return out;
  }
  // Runs a batch of statements without parameters (schema, pragmas), bypassing the cache.
  Result<void> exec(const std::string& sql);
  // The declaration (CREATE statement) of a table; none when there is no such table. Read once per
  // version of the schema.
  Result<std::optional<std::string>> table_sql(std::string_view table);
  // The tokens a full-text tokenizer (by name, with its arguments) makes of a text when it reads
  // a query, in order; the local search reads its terms as the index does. The connection keeps
  // the tokenizer it made last for the next texts.
  Result<std::vector<std::string>> fts_tokens(std::string_view tokenizer, std::span<const char* const> args,
                                              std::string_view text);
  Result<Transaction> begin();
  // A read transaction for a group of reads: they see one state of the store and take the file's
  // read lock once. Inside a transaction already, it does nothing.
  Result<Transaction> begin_read();
  std::int64_t last_insert_rowid() const;
  // The pages this connection has read from the file (and so decrypted) since it opened, rather
  // than found in its page cache.
  std::int64_t pages_read() const;

 private:
  static ApiError no_result(std::string_view sql);
  friend class Store;
  Db(std::unique_lock<std::mutex> lock, Connection& conn) : lock_(std::move(lock)), conn_(&conn) {}
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// The key rule of `Store::open` (`engine::is_database_key`), else `ApiError::storage` ("the
// database key is not 64 hexadecimal characters"). The engine checks it before it makes anything
// on disk.
Result<void> check_key(std::string_view key);

// The handle of the open store. Movable; the connection and its mutex stay where they are.
class Store {
 public:
  // Opens, keys and migrates "mail.db" in `data_dir` (which must exist): the key is exactly 64
  // hexadecimal characters and reaches SQLCipher as the raw key x'<64 hex>' (never as a
  // passphrase, never inside SQL text). Creates the file (mode 0600, as are its WAL and SHM
  // files) when absent, then the schema, the column migrations, the sender index and
  // user_version 2; links full-text rows to their message rows when a store lacks the links.
  // Every failure is `ApiError::storage`; a malformed or wrong key leaves the file untouched.
  static Result<Store> open(const std::filesystem::path& data_dir, std::string_view key);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Takes the connection mutex for the life of the guard.
  Db db();

 private:
  struct Shared;
  explicit Store(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// ---- Schema ------------------------------------------------------------------------------

// The file name of the store in the data directory.
inline constexpr std::string_view DB_FILE = "mail.db";
// The schema version this program writes; higher versions are left as they are.
inline constexpr std::int64_t SCHEMA_VERSION = 2;

// The schema batch: 17 tables, the full-text table and the indexes on messages, pending_ops and
// draft_sync, each CREATE with IF NOT EXISTS (the sender index and the pending_ops order index
// come after the migrations). The pending_ops indexes serve the worker's queue (next_at, id), the
// lookups by message and those by order key (`pending_order_key`).
extern const std::string_view schema_sql;

// Columns added to stores made before them. `fts_rowid` links a message row to its full-text row:
// the full-text table cannot index its message_id, so finding the row by message_id scans the
// whole index. `local_change_at` (Unix ms) is when a change made on this device last touched the
// row or reached the service: a page answered to a request that left before then may still hold
// the values from before the change (see `apply_message_rows`). A store made before it has the
// column empty, which protects nothing beyond the queued changes, as before.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};
inline constexpr std::array<ColumnMigration, 6> column_migrations{{
    {"messages", "scheduled_at", "INTEGER"},
    {"messages", "schedule_error", "TEXT"},
    {"messages", "snoozed_until", "INTEGER"},
    {"messages", "resurfaced_at", "INTEGER"},
    {"messages", "fts_rowid", "INTEGER"},
    {"messages", "local_change_at", "INTEGER"},
}};

// The key that ties queued changes together whose order the service must see as they were
// made, as an SQL expression over a `pending_ops` row (its columns prefixed with `table`, such
// as "q.", or bare): the rows of one message ("flags", "snooze", and "delete", whose payload
// names the message) have its id, the "conv" rows of one conversation 'conv <account> <thread>',
// the "empty_trash" rows of an account 'trash <account>'; the draft kinds have none (NULL). It
// also tells what a waiting row covers. The store indexes it (with the id), so a lookup by key
// reads only the rows of that key.
std::string pending_order_key(std::string_view table = "");

// "SELECT count(*) FROM sqlite_master": forces a read of the file right after keying, so a
// wrong key fails here ("file is not a database").
Result<std::int64_t> count_schema_objects(Db& db);
Result<std::int64_t> user_version(Db& db);
Result<void> set_user_version_2(Db& db);

// ---- Settings ----------------------------------------------------------------------------

// A setting's value; none when the key has no row.
Result<std::optional<std::string>> get_setting(Db& db, std::string_view key);
// Stores a value under a key, replacing an existing one. Any key and value, also empty ones.
Result<void> set_setting(Db& db, std::string_view key, std::string_view value);

// 7 MiB a file, 7 MiB a message, 20 files: used whole when the setting is absent or unreadable.
inline constexpr api::AttachmentLimits DEFAULT_ATTACHMENT_LIMITS{7'340'032, 7'340'032, 20};

// The setting "attachment_limits" as the folder pass stored it, or the defaults; a storage
// failure is returned. The composer checks a draft's files against it, the reading a part's
// answer.
Result<api::AttachmentLimits> attachment_limits(Engine& engine);

// ---- Account rows the front end changes directly ----------------------------------------

// The notification switch of one account, then accountsChanged.
Result<void> set_notify(Engine& engine, std::string_view account_id, bool on);
// Subjects of the account's outbox entries that have not gone out.
Result<std::vector<std::string>> unsent_for(Engine& engine, std::string_view account_id);

// ---- Message rows ------------------------------------------------------------------------

// Writes service rows of one account in one transaction and returns the ids that were new to
// the store, in input order. A row of a draft whose deletion waits to reach the service is
// skipped (so are those of a waiting delete, below); a row with another pending local change keeps its local folder,
// flags, snooze, recipients and avatar colour. Refreshes thread facts and full-text rows and marks stored bodies of a
// grown or changed conversation stale. On any failure nothing of the batch stays. Writes nothing for an account that is
// no longer signed in ("account_not_found"), checked in the same transaction: an answer that arrives after a sign-out
// or removal leaves no mail behind.
//
// `asked_at` (Unix ms), when given, is when the request that brought the rows left: a stored row
// changed on this device at or after that time (its `local_change_at`) keeps its local fields as
// with a pending change, since the answer may have been made before the change reached the
// service. A row of a message whose deletion waits ("delete"), or a trash row of an account whose
// trash waits to be emptied, is skipped like a deleted draft.
Result<std::vector<std::string>> apply_message_rows(Store& store, std::string_view account_id,
                                                    std::span<const MessageRow> rows,
                                                    std::optional<std::int64_t> asked_at = std::nullopt);

// Whether the account has its row on this device.
Result<bool> account_exists(Db& db, std::string_view account_id);
// "account_not_found": the address is not signed in on this device.
ApiError account_not_found();

// Inside a write's transaction: success while the account has its row, else "account_not_found".
// Every write of an account's synced data checks it, so that work that outlives a sign-out or a
// removal writes nothing back.
Result<void> require_account_row(Db& db, std::string_view account_id);

// Gives the account the stored messages of these rows that another account holds (the service
// moved them between mailboxes of one sign-in), in one transaction, under the same rule as
// `apply_message_rows` for an account that is gone.
Result<void> move_rows_to_account(Store& store, std::string_view account_id, std::span<const MessageRow> rows);

// The account a stored message belongs to; absent when the message is not stored.
Result<std::optional<std::string>> message_account_id(Db& db, std::string_view message_id);

// Deletes a message with its full-text row, body and parts (cached part files stay on disk).
// Deleting an id that is not stored succeeds.
Result<void> delete_message(Store& store, std::string_view message_id);

// Deletes what the list views keep of an account's messages (their counts and conversation sizes,
// left at zero once the messages are gone), inside the caller's transaction. A store without
// those tables has nothing of them to delete.
Result<void> delete_account_views(Db& db, std::string_view account_id);

// Sets fetched_at = 0 on the stored bodies of the message and of every message of the account in
// the given thread or in the stored thread of the message. Nothing when both are absent.
Result<void> mark_thread_bodies_stale(Db& db, std::string_view account_id, std::optional<std::string_view> thread_id,
                                      std::optional<std::string_view> message_id);

// The rowids of a message's full-text rows (normally one). Follows the message row's link and
// checks it against the full-text row; only when the link is missing or stale (a store written
// by a program that does not keep it) does it scan the index by message_id. Every writer of
// messages_fts finds rows by this rule (apply_message_rows with the link it has read already).
Result<std::vector<std::int64_t>> locate_fts_rows(Db& db, std::string_view message_id);

// Whether the full-text table holds as many rows as there are messages, as every writer of ours
// leaves it (one row for each message): its own count of its rows (kept in its totals record, so
// no row is read) against the view counts. False when either cannot be read.
bool fts_rows_one_per_message(Db& db);

// The select list of every message summary query, over
// "messages m JOIN accounts a ON a.id = m.account_id"; `map_summary_row` reads it by position.
extern const std::string_view summary_columns;
// The same list with constants in place of the conversation's count and has-me flag, for readers
// that look those up once for each conversation of a page (and set them with `thread_count_of`).
extern const std::string_view summary_columns_but_thread;
// The same list with the message's account id in place of the account's address too, over
// "messages m" alone, for readers that look the few accounts' addresses up once.
extern const std::string_view summary_columns_but_thread_and_address;
// A conversation's count as a summary holds it.
std::uint32_t thread_count_of(std::int64_t count);

// Maps one row of a summary query to the list row. `to_name` stays absent. Fails with
// `ApiError::storage` naming the first column that does not hold its expected type.
Result<MessageSummary> map_summary_row(const Statement& row);

}  // namespace kw::store
