/*
 * These tests pin down the encrypted mail store: opening and migrating it, its cached statements
 * and typed column readers, and the message rows with their full-text index. Most of them write
 * through the store's functions and read back with plain SQL, so an error in a reader cannot hide
 * one in a writer. The full-text row of a message is linked by messages.fts_rowid, and many tests
 * check that link after a write, a delete or a reopening. The message tests share a fixture with a
 * fixed clock and one account, which must exist before rows can be applied. The summary tests
 * build on the same fixture.
 */
#include "store/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/log.hpp"
#include "kw_base/time.hpp"
#include "test_support.hpp"

namespace kw::store {
namespace {

// 64 hex digits in both cases, so that upper case is covered as well.
const std::string KEY = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// Well formed but wrong: it passes any check of the key's form and fails only when the file is
// read with it.
const std::string OTHER_KEY(64, '7');

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// Every row of a query, each column as SQLite's text (NULL as none).
template <class... Args>
Rows rows_of(Store& store, std::string_view sql, const Args&... args) {
  // The handle is held until the function returns, so a test releases its own handle before it
  // calls one of these helpers.
  auto db = store.db();
  auto st = db.query(sql, args...);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  Rows out;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row) << (row ? "" : row.error().message);
    // A step gives an error, false at the end, or true with a row. Both of the first two end the
    // loop, and the error has already been reported above.
    if (!row || !*row) return out;
    std::vector<Cell> cells;
    for (int c = 0; c < st->column_count(); ++c) {
      auto v = st->raw_text(c);
      cells.push_back(v ? Cell(std::string(*v)) : Cell());
    }
    out.push_back(std::move(cells));
  }
}

// The first column of the first row. No row and a NULL give the same empty cell, so a test that
// must tell them apart uses rows_of.
template <class... Args>
Cell scalar(Store& store, std::string_view sql, const Args&... args) {
  auto rows = rows_of(store, sql, args...);
  return rows.empty() ? Cell() : rows.front().front();
}

// A failed ASSERT leaves only this helper: the test is marked as failed and its next lines still
// run.
void exec(Store& store, const std::string& sql) {
  auto ok = store.db().exec(sql);
  ASSERT_TRUE(ok) << ok.error().message;
}

// No test can go on without a store and there is none to return, so the process ends after the
// reason is printed.
Store open_ok(const std::filesystem::path& dir, const std::string& key = KEY) {
  auto store = Store::open(dir, key);
  EXPECT_TRUE(store) << (store ? "" : store.error().message);
  if (!store) std::abort();
  return std::move(*store);
}

// Builds a store the way an older program did: keyed like ours, schema from the test.
void make_old_store(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "mail.db").c_str(), &db), SQLITE_OK);
  // The form x'...' hands SQLCipher the key's bytes as they are, with no passphrase derivation.
  // The store can open the file only if it is keyed the same way.
  const std::string raw = "x'" + KEY + "'";
  // The key must be set before the first statement, because SQLCipher needs it to write the first
  // page.
  ASSERT_EQ(sqlite3_key_v2(db, "main", raw.data(), static_cast<int>(raw.size())), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  // The message belongs to SQLite's allocator and is null after a success, which sqlite3_free
  // accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

std::vector<std::string> names(Store& store, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& row : rows_of(store, "SELECT name FROM sqlite_master WHERE type = ?1 ORDER BY name", type)) {
    const auto& name = *row[0];
    // Left out are SQLite's own objects and the tables that FTS5 makes behind messages_fts. The
    // trailing underscore matters: messages_fts itself stays in the list.
    if (name.starts_with("sqlite_") || (name.starts_with("messages_fts_"))) continue;
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> columns(Store& store, std::string_view table) {
  std::vector<std::string> out;
  // Ordered by position in the table, because the tests check which columns come last.
  for (const auto& row : rows_of(store, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", table))
    out.push_back(*row[0]);
  return out;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks off the file type and keeps the nine permission bits.
  return st.st_mode & 0777;
}

// ---- Opening -----------------------------------------------------------------------------

TEST(StoreOpen, NewFolderGetsTheWholeEncryptedSchema) {
  test::TempDir dir;
  {
    Store store = open_ok(dir.path());
    // Both lists are complete and sorted by name, so a table or index that is added to the schema
    // must be added here too.
    EXPECT_EQ(
        names(store, "table"),
        (std::vector<std::string>{"accounts",       "addresses", "allowed_messages", "allowed_senders", "bodies",
                                  "draft_sync",     "drafts",    "feed_state",       "fts_blocks",      "labels",
                                  "message_counts", "messages",  "messages_fts",     "outbox",          "parts",
                                  "pending_ops",    "secrets",   "settings",         "sync_state",      "thread_counts",
                                  "thread_facts"}));
    EXPECT_EQ(names(store, "index"),
              (std::vector<std::string>{"idx_draft_sync_server", "idx_message_counts_label", "idx_messages_from",
                                        "idx_messages_fts_link", "idx_messages_label", "idx_messages_list",
                                        "idx_messages_resurfaced", "idx_messages_scheduled", "idx_messages_snoozed",
                                        "idx_messages_starred", "idx_messages_thread", "idx_messages_thread_sent",
                                        "idx_messages_unread", "idx_pending_ops_message", "idx_pending_ops_order",
                                        "idx_pending_ops_queue", "idx_thread_facts_summary"}));
    // The tokenizer is part of the table's definition and decides which words match, so it is read
    // from the stored SQL.
    const auto fts_sql = scalar(store, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'");
    EXPECT_NE(fts_sql->find("tokenize = 'unicode61 remove_diacritics 0'"), std::string::npos);
    EXPECT_EQ(columns(store, "messages_fts"),
              (std::vector<std::string>{"message_id", "subject", "people", "snippet", "body"}));
    const auto message_columns = columns(store, "messages");
    // Columns are added at the end, so the last name and the count together show that the whole
    // list was applied.
    EXPECT_EQ(message_columns.size(), 27u);
    EXPECT_EQ(message_columns.back(), "local_change_at");
    {
      // The block gives the handle back before the rest of the test goes on.
      auto db = store.db();
      EXPECT_EQ(user_version(db).value(), 2);
    }
    // Checked while the store is open, because SQLite normally removes the -wal and -shm files
    // when the last connection closes. The three files hold mail data, so only their owner may
    // read them.
    for (const char* name : {"mail.db", "mail.db-wal", "mail.db-shm"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  const std::string bytes = test::read_file(dir / "mail.db");
  ASSERT_GE(bytes.size(), 16u);
  // A plain SQLite file begins with these words, so their absence shows that the header was
  // encrypted too. The store was closed by the block above, so the bytes are read from a finished
  // file.
  EXPECT_FALSE(bytes.starts_with("SQLite format 3"));

  // Opening again changes nothing.
  Store again = open_ok(dir.path());
  // A second opening must not add the columns again: there are still 27.
  EXPECT_EQ(columns(again, "messages").size(), 27u);
  EXPECT_EQ(scalar(again, "PRAGMA user_version"), "2");
}

TEST(StoreOpen, WrongOrMalformedKeysFailWithStorageAndLeaveTheFileAlone) {
  test::TempDir dir;
  {
    Store store = open_ok(dir.path());
    auto db = store.db();
    ASSERT_TRUE(set_setting(db, "k", "v"));
  }
  // The exact bytes are the reference, so even a change in the header by a failed opening would
  // show.
  const std::string before = test::read_file(dir / "mail.db");
  // In order: a wrong key of the right form, one digit too few, one too many, 64 characters with a
  // "g" that is no hex digit, a passphrase and nothing.
  const std::string keys[] = {OTHER_KEY, KEY.substr(0, 63), KEY + "0", std::string(63, 'a') + "g", "passphrase", ""};
  for (const auto& key : keys) {
    auto store = Store::open(dir.path(), key);
    ASSERT_FALSE(store) << key;
    EXPECT_EQ(store.error().code, "storage");
    EXPECT_TRUE(store.error().message.starts_with("The mail database on this device could not be read ("));
    // The empty key is skipped because an empty text is found in each message, at position 0.
    if (!key.empty()) {
      EXPECT_EQ(store.error().message.find(key), std::string::npos) << "key in the message";
    }
    EXPECT_EQ(test::read_file(dir / "mail.db"), before) << key;
  }
  // A key of the right form gets as far as SQLite, which cannot make sense of the decrypted page,
  // so its own words appear in the message.
  auto wrong = Store::open(dir.path(), OTHER_KEY);
  EXPECT_NE(wrong.error().message.find("file is not a database"), std::string::npos) << wrong.error().message;

  // A malformed key never creates a file.
  test::TempDir empty;
  EXPECT_FALSE(Store::open(empty.path(), "short"));
  EXPECT_FALSE(std::filesystem::exists(empty / "mail.db"));

  // After all the failed attempts the right key still opens the store, and the value written first
  // is there.
  Store store = open_ok(dir.path());
  EXPECT_EQ(scalar(store, "SELECT value FROM settings WHERE key = 'k'"), "v");
}

// The store creates its file but not the folder around it, so a missing folder is an error.
TEST(StoreOpen, MissingFolderFailsWithStorage) {
  test::TempDir dir;
  auto store = Store::open(dir / "absent", KEY);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, "storage");
}

TEST(StoreOpen, MigratesOlderSchemas) {
  // The table as it was before the six columns below existed. The cases add a version number of
  // their own.
  const std::string old_messages =
      "CREATE TABLE messages (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, folder TEXT NOT NULL, thread_id TEXT, "
      "from_addr TEXT NOT NULL DEFAULT '', from_name TEXT NOT NULL DEFAULT '', to_addr TEXT NOT NULL DEFAULT '', "
      "cc TEXT, bcc TEXT, subject TEXT NOT NULL DEFAULT '', snippet TEXT NOT NULL DEFAULT '', label TEXT, "
      "avatar_color TEXT, unread INTEGER NOT NULL DEFAULT 0, starred INTEGER NOT NULL DEFAULT 0, "
      "received_at INTEGER NOT NULL, status TEXT, has_attach INTEGER NOT NULL DEFAULT 0, auth_summary TEXT, "
      "auth_fail_chip TEXT, synced_at INTEGER NOT NULL DEFAULT 0);";
  // In the order in which the migration must append them, which the comparison below relies on.
  const std::string added[] = {"scheduled_at",  "schedule_error", "snoozed_until",
                               "resurfaced_at", "fts_rowid",      "local_change_at"};

  struct Case {
    const char* name;
    std::string sql;
    bool sender_index;
    const char* version_after;
  };
  // The second case sets no version, so SQLite reports 0, and its table has no from_addr, so the
  // sender index cannot be built and must be skipped. The third keeps its version 3 instead of
  // being lowered to 2, but still gets the columns.
  const Case cases[] = {
      {"version 1 without the schedule and snooze columns", old_messages + "PRAGMA user_version = 1;", true, "2"},
      {"no from_addr column",
       "CREATE TABLE messages (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, folder TEXT "
       "NOT NULL, thread_id TEXT, received_at INTEGER NOT NULL);",
       false, "2"},
      {"a newer version", old_messages + "PRAGMA user_version = 3;", true, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    make_old_store(dir.path(), c.sql);
    Store store = open_ok(dir.path());
    const auto cols = columns(store, "messages");
    // Without at least six columns the iterator arithmetic on the next line would start before the
    // beginning.
    ASSERT_GE(cols.size(), std::size(added));
    // Compares the last six columns, names and order at once.
    EXPECT_TRUE(std::equal(std::begin(added), std::end(added), cols.end() - std::size(added)));
    for (const auto& col : added) {
      // The columns have no default, so rows from before the migration hold NULL in them.
      EXPECT_EQ(scalar(store, "SELECT dflt_value FROM pragma_table_info('messages') WHERE name = ?1", col), Cell());
    }
    const auto indexes = names(store, "index");
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), "idx_messages_from"), c.sender_index ? 1 : 0);
    // The other tables and indexes are created in each case, even where the sender index is left
    // out.
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), "idx_pending_ops_order"), 1);
    EXPECT_EQ(scalar(store, "PRAGMA user_version"), c.version_after);
  }
}

TEST(StoreExitDeathTest, StoreHeldByAStaticSurvivesProcessExit) {
  // A fresh process, so the store below is made before the library starts (and registers its own
  // exit handler): its destructor then runs after that handler.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  // The static store is destroyed during std::exit. A destructor that crashed then would change
  // the exit code, so the code 0 is the whole check.
  EXPECT_EXIT(
      {
        static std::optional<Store> held;
        held.emplace(open_ok(dir.path()));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StoreExitDeathTest, ExitWhileAnotherThreadWritesEndsCleanly) {
  // The process ends (exit() on the main thread) while a worker is in the middle of writing: the
  // write in progress ends first, and no write starts after SQLCipher has let its provider go.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  // The store is made with new and not deleted, so the worker can go on using it while the process
  // runs its exit handlers. A crash or an abort there would give another exit code than 0.
  EXPECT_EXIT(
      {
        // Registered before the store's library starts, so it runs after that library's exit
        // handler: an exit that takes a while (a program's other static objects) lets the worker
        // go on meanwhile.
        std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
        auto* store = new Store(open_ok(dir.path()));
        static std::atomic<bool> writing{false};
        std::thread([store] {
          // The worker has no way to stop and is detached, so it is still writing when the main
          // thread exits.
          for (int i = 0;; ++i) {
            {
              // The flag is set only once the handle is held, and the handle is kept through the
              // 20 ms sleep. The main thread waits for the flag, so its exit falls where a write
              // is about to happen.
              auto db = store->db();
              writing = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              (void)set_setting(db, "exit_test", std::to_string(i));
            }
            // The handle has been given back here, so another thread gets a chance to take it
            // between two writes.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }).detach();
        while (!writing) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Statements ----------------------------------------------------------------------------

TEST(StoreStatements, CacheEvictsAndNestedUsesOfOneSqlWork) {
  test::TempDir dir;
  Store store = open_ok(dir.path());
  auto db = store.db();
  // More distinct statements than the cache holds, each run twice.
  for (int round = 0; round < 2; ++round) {
    // In the second round each text is asked for again, so it is either found in the cache or
    // prepared anew. The value i + 1 shows that the right statement with the right binding came
    // back: for i = 41 it is 42.
    for (int i = 0; i < 100; ++i) {
      auto st = db.query(fmt::format("SELECT {} + ?1", i), 1);
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->step().value());
      EXPECT_EQ(st->integer(0).value(), i + 1);
    }
  }
  // The same SQL borrowed twice at once, and many statements borrowed while others are open.
  auto outer = db.query("SELECT ?1", 5);
  ASSERT_TRUE(outer && outer->step().value());
  // The outer statement is still on its row, so this one must be a statement of its own. If both
  // shared one, binding 6 would reset the outer query.
  auto inner = db.query("SELECT ?1", 6);
  ASSERT_TRUE(inner && inner->step().value());
  // Keeps 80 statements borrowed at the same time, which must neither fail nor take away one that
  // is in use.
  std::vector<Statement> held;
  for (int i = 0; i < 80; ++i) {
    auto st = db.query(fmt::format("SELECT {}", i));
    ASSERT_TRUE(st && st->step().value());
    held.push_back(std::move(*st));
  }
  // Read only after all were opened, so a statement that was reused too early would show another
  // number here.
  for (int i = 0; i < 80; ++i) EXPECT_EQ(held[i].integer(0).value(), i);
  EXPECT_EQ(outer->integer(0).value(), 5);
  EXPECT_EQ(inner->integer(0).value(), 6);
}

TEST(StoreStatements, PagesReadCountsThePagesTheFileGaveNotTheCache) {
  test::TempDir dir;
  {
    // The rows are written through a store that is closed again, so the second one starts with an
    // empty page cache.
    Store store = open_ok(dir.path());
    auto db = store.db();
    // 2000 rows of 400 random bytes are 800,000 bytes, or about 195 pages of 4096 before any
    // overhead. That is why the first scan below expects at least 190.
    ASSERT_TRUE(
        db.exec("CREATE TABLE t (v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 2000) INSERT INTO t SELECT randomblob(400) FROM n"));
  }
  Store store = open_ok(dir.path());
  auto db = store.db();
  // Gives the difference of the counter around one full scan, so the pages that opening the store
  // read do not count.
  const auto scan = [&] {
    const auto before = db.pages_read();
    EXPECT_EQ(db.integer("SELECT count(length(v)) FROM t").value(), 2000);
    return db.pages_read() - before;
  };
  // About 200 pages of rows, each read from the file once, then found in the cache.
  EXPECT_GE(scan(), 190);
  // The same scan again finds its pages in memory, so a counter that also counted cache hits would
  // fail here.
  EXPECT_EQ(scan(), 0);
}

TEST(StoreStatements, ColumnReadersCheckTheStoredType) {
  test::TempDir dir;
  Store store = open_ok(dir.path());
  auto db = store.db();
  // One row with one column of each kind: text, integer, NULL, blob, text that is not UTF-8, and
  // real.
  auto st = db.query("SELECT 'text', 7, NULL, x'ff', CAST(x'ff' AS TEXT), 1.5");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->text(0).value(), "text");
  EXPECT_EQ(st->integer(1).value(), 7);
  // The optional readers give an empty value for NULL, where the plain text reader fails.
  EXPECT_EQ(st->optional_text(2).value(), std::nullopt);
  EXPECT_EQ(st->optional_integer(2).value(), std::nullopt);
  // The words are only a part of the message, since the test looks for them inside it. The
  // column's name is the SQL expression itself, so column 1 is called "7".
  const std::pair<Result<std::string>, const char*> text_failures[] = {
      {st->text(1), "column 1 (7) holds an integer, expected text"},
      {st->text(2), "holds null"},
      {st->text(3), "holds a blob"},
      {st->text(4), "not UTF-8"},
  };
  for (const auto& [result, words] : text_failures) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "storage");
    EXPECT_NE(result.error().message.find(words), std::string::npos) << result.error().message;
  }
  // Numbers are not converted: the text in column 0 and the 1.5 in column 5 are both refused.
  // Being optional allows NULL and nothing else, so text fails there too.
  EXPECT_FALSE(st->integer(0));
  EXPECT_FALSE(st->integer(5));
  EXPECT_FALSE(st->optional_integer(0));
}

TEST(StoreStatements, TextMustBeStrictUtf8WhereverTheBytesFall) {
  // Runs of ASCII are checked a word at a time: every other byte is checked on its own, wherever
  // it falls against those words.
  test::TempDir dir;
  Store store = open_ok(dir.path());
  auto db = store.db();
  // The lengths place bytes at, before and across a multiple of eight: after "1234567" the euro
  // sign starts at offset 7 and ends in the next word. The invalid cases are a stray byte,
  // sequences cut short, an overlong form, a surrogate, a value above U+10FFFF and a lone
  // continuation byte. Some literals are split because a hex escape would take in the digits or
  // letters after it.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"seven77", true},
      {"eight888", true},
      {"sixteen bytes!!!", true},
      {"12345678\xc3\xa9", true},
      {"1234567\xc3\xa9", true},
      {"1234567\xe2\x82\xac"
       "12345678",
       true},
      {"\xf0\x9f\x98\x80 and more ascii after it", true},
      {"12345678\xff", false},
      {"1234567\xc3", false},
      {"12345678abcdefgh\xc0\xaf", false},
      {"abcdefgh\xed\xa0\x80", false},
      {"abcdefg\xf4\x90\x80\x80zzzzzzzz", false},
      {"\x80"
       "abcdefgh",
       false},
      {"abcdefgh\xc3\xa9\xc3", false},
  };
  for (const auto& [bytes, valid] : cases) {
    // The bytes are bound as they are and the query succeeds, so the check under test is the one
    // made when the column is read.
    auto st = db.query("SELECT ?1", bytes);
    ASSERT_TRUE(st && st->step().value());
    auto text = st->text(0);
    EXPECT_EQ(text.has_value(), valid) << testing::PrintToString(std::string(bytes));
    // The second condition avoids reading the value of a failed result, which the line above has
    // already reported.
    if (valid && text) {
      EXPECT_EQ(*text, bytes);
    }
  }
}

// ---- Message rows ------------------------------------------------------------------------

const std::int64_t NOW = 1'740'823'200'000;  // 2025-03-01T10:00:00Z

time::UtcInstant at_ms(std::int64_t ms) {
  // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 second and 500,000,000 ns.
  return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};  // times after 1970 only
}

// An unread message in the inbox, received one minute before NOW. The optional fields stay empty,
// so a test sets just the ones it is about.
store::MessageRow make_row(std::string id, std::optional<std::string> thread = std::nullopt) {
  store::MessageRow r;
  r.id = std::move(id);
  r.folder = "inbox";
  r.from = "ann@example.org";
  r.from_name = "Ann Example";
  r.to = "me@example.org";
  r.subject = "Quarterly numbers";
  r.snippet = "Here are the numbers";
  r.unread = true;
  r.received_at = at_ms(NOW - 60'000);
  r.thread_id = std::move(thread);
  return r;
}

// The fixture holds one account and offers short ways to apply rows, add pending operations and
// bodies, and read the tables directly.
class MessageRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows for an account that is not in this table are refused, so it has to exist before the
    // first apply.
    exec(store, "INSERT INTO accounts (id, address, added_at) VALUES ('acc', 'me@example.org', 1)");
  }

  std::vector<std::string> apply(std::vector<store::MessageRow> rows) {
    // Returns the ids that were new to the store. Rows that were only updated are not among them.
    auto result = apply_message_rows(store, "acc", rows);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : std::vector<std::string>{};
  }

  void pending(const std::string& id, const std::string& kind) {
    // The values are pasted into the SQL between quotes, so they must not contain a quote
    // themselves. The doubled braces become the empty JSON object {}.
    exec(store, fmt::format("INSERT INTO pending_ops (account_id, message_id, kind, payload, idem_key, created_at) "
                            "VALUES ('acc', '{}', '{}', '{{}}', 'k', 1)",
                            id, kind));
  }

  void body(const std::string& id, const std::string& text, std::int64_t fetched_at = 5) {
    // The default 5 stands for a body that is fresh. Marking it stale sets fetched_at to 0, so the
    // tests can tell the two apart.
    exec(store,
         fmt::format("INSERT INTO bodies (message_id, text, detail_json, fetched_at) VALUES ('{}', '{}', '{{}}', {})",
                     id, text, fetched_at));
  }

  Cell column(const std::string& id, const std::string& name) {
    // A column name cannot be bound as a parameter, so it goes into the text, while the id is
    // bound.
    return scalar(store, fmt::format("SELECT {} FROM messages WHERE id = ?1", name), id);
  }

  Rows fts_rows(const std::string& id) {
    // The rowid comes first, so in the tests index 0 is the link target and 1 to 4 are the
    // subject, people, snippet and body.
    return rows_of(store, "SELECT rowid, subject, people, snippet, body FROM messages_fts WHERE message_id = ?1", id);
  }

  // Everything a batch may write, for before/after comparisons.
  Rows dump() {
    Rows all;
    for (const char* sql :
         {"SELECT * FROM messages ORDER BY id", "SELECT rowid, * FROM messages_fts ORDER BY rowid",
          "SELECT * FROM thread_facts ORDER BY thread_id", "SELECT * FROM bodies ORDER BY message_id"}) {
      for (auto& row : rows_of(store, sql)) all.push_back(std::move(row));
      // A separator after each table keeps a row at the end of one from being taken for the first
      // row of the next.
      all.push_back({Cell("--")});
    }
    return all;
  }

  // The order of these members matters. The clock is installed before the store opens, and the
  // folder is made before the store and removed after it.
  time::ManualClock clock{NOW};
  time::ScopedClock installed{clock};
  test::TempDir dir;
  Store store = open_ok(dir.path());
};

TEST_F(MessageRowsTest, NewRowIsStoredWithEveryColumn) {
  auto row = make_row("m1", "t1");
  row.cc = "cc@example.org";
  row.bcc = "bcc@example.org";
  row.label = "Work";
  row.avatar_color = "#abcdef";
  row.starred = true;
  row.status = "bounced";
  row.scheduled_at = at_ms(NOW + 1000);
  // The row carries a code and a message, but the column keeps only the message, as the expected
  // values show.
  row.schedule_error = store::ScheduleError{"mailbox_full", "The mailbox is full."};
  row.snoozed_until = at_ms(NOW + 2000);
  row.resurfaced_at = at_ms(NOW - 3000);
  row.mailbox_id = "not stored";
  body("m1", "stored body");  // a body that arrived first still reaches the index

  EXPECT_EQ(apply({row}), std::vector<std::string>{"m1"});
  const auto stored =
      rows_of(store,
              "SELECT id, account_id, folder, thread_id, from_addr, from_name, to_addr, cc, bcc, subject, "
              "snippet, label, avatar_color, unread, starred, received_at, status, synced_at, "
              "scheduled_at, schedule_error, snoozed_until, resurfaced_at, has_attach FROM messages");
  // Cells are SQLite's text, so true is "1". The synced_at value is NOW from the fixed clock, and
  // has_attach is "0" although the row says nothing about it.
  const std::vector<Cell> expected = {"m1",
                                      "acc",
                                      "inbox",
                                      "t1",
                                      "ann@example.org",
                                      "Ann Example",
                                      "me@example.org",
                                      "cc@example.org",
                                      "bcc@example.org",
                                      "Quarterly numbers",
                                      "Here are the numbers",
                                      "Work",
                                      "#abcdef",
                                      "1",
                                      "1",
                                      std::to_string(NOW - 60'000),
                                      "bounced",
                                      std::to_string(NOW),
                                      std::to_string(NOW + 1000),
                                      "The mailbox is full.",
                                      std::to_string(NOW + 2000),
                                      std::to_string(NOW - 3000),
                                      "0"};
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], expected);

  const auto fts = fts_rows("m1");
  ASSERT_EQ(fts.size(), 1u);
  EXPECT_EQ(fts[0][1], "Quarterly numbers");
  // The people text is the sender's name and address, then the recipients and the cc. The bcc
  // address is stored in the row but kept out of the index.
  EXPECT_EQ(fts[0][2], "Ann Example ann@example.org me@example.org cc@example.org");
  EXPECT_EQ(fts[0][3], "Here are the numbers");
  EXPECT_EQ(fts[0][4], "stored body");
  EXPECT_EQ(column("m1", "fts_rowid"), fts[0][0]);

  // The same batch again: nothing new, and only synced_at moves.
  const auto first = rows_of(store, "SELECT * FROM messages");
  // Moves the time by 5 seconds, so a column that is set to the present shows a new value.
  clock.advance(5000);
  EXPECT_EQ(apply({row}), std::vector<std::string>{});
  auto second = rows_of(store, "SELECT * FROM messages");
  // This holds the names of all columns; the two lines below look up the positions of synced_at
  // and fts_rowid in it.
  const auto synced_at = columns(store, "messages");
  const auto synced_index = std::find(synced_at.begin(), synced_at.end(), "synced_at") - synced_at.begin();
  const auto fts_index = std::find(synced_at.begin(), synced_at.end(), "fts_rowid") - synced_at.begin();
  EXPECT_EQ(second[0][synced_index], std::to_string(NOW + 5000));
  // The one column that may differ is set equal, so the comparison of whole rows covers all the
  // others.
  second[0][synced_index] = first[0][synced_index];
  EXPECT_EQ(second, first);  // the full-text row and its link are kept
  EXPECT_EQ(fts_rows("m1"), fts);
  EXPECT_EQ(second[0][fts_index], fts[0][0]);
}

TEST_F(MessageRowsTest, AFullTextRowIsWrittenAgainOnlyWhenItsTextsChange) {
  auto row = make_row("m1", "t1");
  // The cases below run one after another on this message and their changes add up: the case with
  // a cc still has the subject "Budget draft" from the case before.
  apply({row});
  struct Case {
    const char* name;
    std::function<void(store::MessageRow&)> change;
    // True when the full-text row must keep its rowid, which means that it was not written again.
    bool kept;
    std::vector<Cell> texts;  // subject, people, snippet, body
  };
  // Without a cc the people text ends in a blank, since the separator is there in any case. Flags
  // and folder are not indexed, so changing them must leave the row alone. The body case changes
  // the store and not the message, and the next apply has to notice it.
  const Case cases[] = {
      {"flags and folder only",
       [](store::MessageRow& r) {
         r.unread = false;
         r.folder = "archive";
       },
       true,
       {"Quarterly numbers", "Ann Example ann@example.org me@example.org ", "Here are the numbers", ""}},
      {"a new subject",
       [](store::MessageRow& r) { r.subject = "Budget draft"; },
       false,
       {"Budget draft", "Ann Example ann@example.org me@example.org ", "Here are the numbers", ""}},
      {"a cc",
       [](store::MessageRow& r) { r.cc = "cc@example.org"; },
       false,
       {"Budget draft", "Ann Example ann@example.org me@example.org cc@example.org", "Here are the numbers", ""}},
      {"a body stored since",
       [&](store::MessageRow&) { body("m1", "the body"); },
       false,
       {"Budget draft", "Ann Example ann@example.org me@example.org cc@example.org", "Here are the numbers",
        "the body"}},
      {"the same again",
       [](store::MessageRow&) {},
       true,
       {"Budget draft", "Ann Example ann@example.org me@example.org cc@example.org", "Here are the numbers",
        "the body"}},
  };
  int later = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A later full-text row, so that a row written again gets a new rowid.
    auto filler = make_row(fmt::format("later-{}", ++later));
    // Another subject than "Quarterly numbers", so the searches at the end are not answered by
    // these rows.
    filler.subject = "later";
    apply({filler});
    const auto before = fts_rows("m1");
    ASSERT_EQ(before.size(), 1u);
    c.change(row);
    apply({row});
    const auto after = fts_rows("m1");
    ASSERT_EQ(after.size(), 1u);
    // Skips the rowid in the first cell, so only the four texts are compared.
    EXPECT_EQ(std::vector<Cell>(after[0].begin() + 1, after[0].end()), c.texts);
    EXPECT_EQ(after[0][0] == before[0][0], c.kept);
    // Whether the row was kept or written again, the link must name the one that exists now.
    EXPECT_EQ(column("m1", "fts_rowid"), after[0][0]);
  }
  // The index holds the words of the texts it keeps, and only those.
  EXPECT_EQ(scalar(store, "SELECT message_id FROM messages_fts WHERE messages_fts MATCH 'budget body'"), "m1");
  // The word stood only in the first subject of m1, so a match would mean that the replaced row
  // left words behind.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'quarterly'"), "0");
}

TEST_F(MessageRowsTest, PendingChangesDecideWhatTheServiceRowChanges) {
  // The stored row, then the service's newer row for it.
  auto old_row = make_row("m", "t");
  old_row.avatar_color = "#111111";
  old_row.status = "sent";
  // Starts as a copy and then differs in each column that is compared below, so a kept value and a
  // taken one cannot look the same.
  auto new_row = old_row;
  new_row.folder = "archive";
  new_row.from = "changed@example.org";
  new_row.from_name = "Changed Name";
  new_row.received_at = at_ms(NOW);
  new_row.to = "other@example.org";
  new_row.avatar_color = "#222222";
  new_row.unread = false;
  new_row.starred = true;
  new_row.subject = "New subject";
  new_row.snippet = "New snippet";
  new_row.label = "Work";
  new_row.status = "bounced";
  new_row.scheduled_at = at_ms(NOW + 9000);
  new_row.snoozed_until = at_ms(NOW + 7000);

  // The three lists of values below use the same order, so a position in one fits the others.
  const std::vector<std::string> cols = {"folder",       "from_addr", "from_name",    "received_at",  "to_addr",
                                         "avatar_color", "unread",    "starred",      "subject",      "snippet",
                                         "label",        "status",    "scheduled_at", "snoozed_until"};
  const std::vector<Cell> old_values = {"inbox",
                                        "ann@example.org",
                                        "Ann Example",
                                        std::to_string(NOW - 60'000),
                                        "me@example.org",
                                        "#111111",
                                        "1",
                                        "0",
                                        "Quarterly numbers",
                                        "Here are the numbers",
                                        Cell(),
                                        "sent",
                                        Cell(),
                                        Cell()};
  const std::vector<Cell> new_values = {"archive",
                                        "changed@example.org",
                                        "Changed Name",
                                        std::to_string(NOW),
                                        "other@example.org",
                                        "#222222",
                                        "0",
                                        "1",
                                        "New subject",
                                        "New snippet",
                                        "Work",
                                        "bounced",
                                        std::to_string(NOW + 9000),
                                        std::to_string(NOW + 7000)};
  // What an existing row keeps without a pending change: its first sender and time.
  std::vector<Cell> updated = new_values;
  // Positions 1, 2 and 3 are from_addr, from_name and received_at.
  updated[1] = old_values[1], updated[2] = old_values[2], updated[3] = old_values[3];
  // With a pending change: also the folder, flags, snooze, recipients and avatar colour.
  std::vector<Cell> updated_pending = old_values;
  // Only these five columns still follow the service while a change is pending. The others keep
  // what the user sees until the change has been sent.
  for (const auto* name : {"subject", "snippet", "label", "status", "scheduled_at"}) {
    const auto i = std::find(cols.begin(), cols.end(), name) - cols.begin();
    updated_pending[i] = new_values[i];
  }

  struct Case {
    const char* name;
    bool stored_before;
    const char* pending_kind;  // nullptr: none
    bool returned;
    std::optional<std::vector<Cell>> expected;  // none: no row
  };
  // A new row is stored whole even with a change pending, as there is no local state to keep. A
  // draft being deleted is different: a new row is not created and an existing one is not touched,
  // so the draft cannot come back.
  const Case cases[] = {
      {"new row", false, nullptr, true, new_values},
      {"new row with a pending change", false, "flags", true, new_values},
      {"new row of a draft being deleted", false, "draft_delete", false, std::nullopt},
      {"existing row", true, nullptr, false, updated},
      {"existing row with a pending change", true, "flags", false, updated_pending},
      {"existing row with a pending snooze", true, "snooze", false, updated_pending},
      {"existing row of a draft being deleted", true, "draft_delete", false, old_values},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables are emptied by hand, because all cases use the same message id.
    exec(store, "DELETE FROM messages; DELETE FROM pending_ops; DELETE FROM messages_fts;");
    if (c.stored_before) {
      ASSERT_EQ(apply({old_row}).size(), 1u);
    }
    // Added after the old row was stored, so the operation affects only the second apply.
    if (c.pending_kind) pending("m", c.pending_kind);
    EXPECT_EQ(apply({new_row}), c.returned ? std::vector<std::string>{"m"} : std::vector<std::string>{});
    // Where no row is expected, the index must have none either, or a search would find a message
    // that does not exist.
    if (!c.expected) {
      EXPECT_TRUE(rows_of(store, "SELECT id FROM messages").empty());
      EXPECT_TRUE(fts_rows("m").empty());
      continue;
    }
    for (std::size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(column("m", cols[i]), (*c.expected)[i]) << cols[i];
    const auto fts = fts_rows("m");
    ASSERT_EQ(fts.size(), 1u);
    // The index follows the stored subject: the old one for an existing draft being deleted, the
    // new one in the other cases.
    EXPECT_EQ(fts[0][1],
              c.pending_kind && std::string_view(c.pending_kind) == "draft_delete" ? old_row.subject : new_row.subject);
  }
}

TEST_F(MessageRowsTest, MessageNamedTwiceInABatchEndsAsWritingOneByOne) {
  apply({make_row("old")});
  auto first = make_row("m");
  auto second = make_row("m");
  second.from_name = "Later Name";
  second.subject = "Second subject";
  auto old_again = make_row("old");
  old_again.subject = "Old, renamed";
  auto old_last = old_again;
  old_last.subject = "Old, renamed twice";
  // Each message stands twice in the batch, in mixed order. The id m is returned once, and "old"
  // not at all, because it was stored before.
  EXPECT_EQ(apply({first, old_again, second, old_last}), std::vector<std::string>{"m"});
  EXPECT_EQ(column("m", "subject"), "Second subject");
  EXPECT_EQ(column("m", "from_name"), "Ann Example");  // kept from the first write
  // The index text is made from the last row of the batch, so it says "Later Name" while the
  // column keeps the first sender. Each message must end with one full-text row, and the link must
  // point at it.
  for (const auto& [id, subject, people] :
       {std::tuple{"m", "Second subject", "Later Name ann@example.org me@example.org "},
        std::tuple{"old", "Old, renamed twice", "Ann Example ann@example.org me@example.org "}}) {
    const auto fts = fts_rows(id);
    ASSERT_EQ(fts.size(), 1u) << id;
    EXPECT_EQ(fts[0][1], subject);
    EXPECT_EQ(fts[0][2], people);
    EXPECT_EQ(column(id, "fts_rowid"), fts[0][0]);
  }
}

TEST_F(MessageRowsTest, ThreadFactsAndStaleBodies) {
  // Two messages share thread t, one has no thread and one is in another thread, so it shows
  // exactly which bodies a batch marks.
  ASSERT_EQ(apply({make_row("a", "t"), make_row("b", "t"), make_row("solo"), make_row("x", "other")}).size(), 4u);
  for (const char* id : {"a", "b", "solo", "x"}) body(id, "text");
  const auto fetched = [&] { return rows_of(store, "SELECT message_id, fetched_at FROM bodies ORDER BY message_id"); };
  const auto all_fresh = fetched();

  // Rows without status mark nothing.
  EXPECT_TRUE(apply({make_row("b", "t"), make_row("solo")}).empty());
  EXPECT_EQ(fetched(), all_fresh);

  // A new message without a thread marks nothing; one in thread t marks t's bodies only.
  apply({make_row("solo2")});
  EXPECT_EQ(fetched(), all_fresh);
  // A new message in thread t, which also brings the service's facts about the thread: 7 messages,
  // one of them the user's.
  auto c = make_row("c", "t");
  c.thread_count = 7;
  c.thread_has_me = true;
  apply({c});
  // The bodies of a and b go to 0 because c joined their thread. The message without a thread and
  // the other thread stay at 5.
  EXPECT_EQ(fetched(), (Rows{{"a", "0"}, {"b", "0"}, {"solo", "5"}, {"x", "5"}}));
  EXPECT_EQ(rows_of(store, "SELECT account_id, thread_id, message_count, has_me, updated_at FROM thread_facts"),
            (Rows{{"acc", "t", "7", "1", std::to_string(NOW)}}));

  // A changed status marks the thread again; the facts are replaced (has_me absent gives 0).
  exec(store, "UPDATE bodies SET fetched_at = 5");
  clock.advance(1000);
  auto x = make_row("x", "other");
  // The status goes from none to "bounced", which counts as a change although the message itself
  // is known.
  x.status = "bounced";
  x.thread_count = 2;
  c.thread_count = 8;
  c.thread_has_me = std::nullopt;
  apply({x, c});
  // Only x is marked. The message c is sent again too, but it is no longer new and its status did
  // not change, so thread t stays fresh.
  EXPECT_EQ(fetched(), (Rows{{"a", "5"}, {"b", "5"}, {"solo", "5"}, {"x", "0"}}));
  EXPECT_EQ(rows_of(store, "SELECT thread_id, message_count, has_me, updated_at FROM thread_facts ORDER BY thread_id"),
            (Rows{{"other", "2", "0", std::to_string(NOW + 1000)}, {"t", "8", "0", std::to_string(NOW + 1000)}}));

  // The same status again marks nothing.
  exec(store, "UPDATE bodies SET fetched_at = 5");
  apply({x});
  EXPECT_EQ(column("x", "status"), "bounced");
  EXPECT_EQ(fetched(), all_fresh);

  // A thread count without a thread id writes no facts.
  auto lone = make_row("lone");
  lone.thread_count = 3;
  // The count of 2 below is unchanged, because facts are kept per thread and this row names none.
  apply({lone});
  EXPECT_EQ(rows_of(store, "SELECT count(*) FROM thread_facts"), (Rows{{"2"}}));
}

TEST_F(MessageRowsTest, MarkThreadBodiesStaleByMessage) {
  apply({make_row("a", "t"), make_row("b", "t"), make_row("c", "u"), make_row("solo")});
  for (const char* id : {"a", "b", "c", "solo"}) body(id, "text");
  {
    auto db = store.db();
    // Neither a thread nor a message is given. The call succeeds and marks nothing, rather than
    // the account's whole mail.
    ASSERT_TRUE(mark_thread_bodies_stale(db, "acc", std::nullopt, std::nullopt));  // nothing
    ASSERT_TRUE(mark_thread_bodies_stale(db, "other", "u", std::nullopt));         // not this account's thread
    ASSERT_TRUE(mark_thread_bodies_stale(db, "acc", std::nullopt, "a"));           // a and its thread
    ASSERT_TRUE(mark_thread_bodies_stale(db, "acc", std::nullopt, "solo"));        // a message without a thread
  }
  // The body of b is marked through a, which shares its thread. The body of c stays fresh because
  // thread u was asked for under another account.
  EXPECT_EQ(rows_of(store, "SELECT message_id, fetched_at FROM bodies ORDER BY message_id"),
            (Rows{{"a", "0"}, {"b", "0"}, {"c", "5"}, {"solo", "0"}}));
}

TEST_F(MessageRowsTest, FailureInTheMiddleLeavesTheStoreAsBefore) {
  apply({make_row("m1", "t"), make_row("m2", "t")});
  body("m1", "text");
  // The trigger lets the other rows through and stops at n10, so the batch fails after ten of its
  // thirteen rows have been handled.
  exec(store,
       "CREATE TRIGGER planted BEFORE INSERT ON messages WHEN NEW.id = 'n10' "
       "BEGIN SELECT RAISE(ABORT, 'planted failure'); END;");
  // Taken after the trigger is in place and before the batch, it is the state to which the failed
  // write must return.
  const auto before = dump();
  std::vector<store::MessageRow> batch;
  for (int i = 1; i <= 12; ++i) {
    auto r = make_row("n" + std::to_string(i), "t");
    r.thread_count = 12;
    batch.push_back(r);
  }
  auto changed = make_row("m2", "t");
  changed.subject = "changed";
  // Placed first, so an update of an existing message has been made before the failure and must be
  // undone along with the inserts.
  batch.insert(batch.begin(), changed);

  auto result = apply_message_rows(store, "acc", batch);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "storage");
  EXPECT_NE(result.error().message.find("planted failure"), std::string::npos);
  // Covers messages, index, thread facts and bodies, so a batch that was undone only in part would
  // show in one of them.
  EXPECT_EQ(dump(), before);
  // The connection is usable afterwards.
  exec(store, "DROP TRIGGER planted");
  // Twelve ids from thirteen rows: m2 existed before and is only updated.
  EXPECT_EQ(apply(batch).size(), 12u);
}

TEST_F(MessageRowsTest, RowsOfAnAccountThatIsGoneAreNotWritten) {
  apply({make_row("m1", "t")});
  exec(store, "INSERT INTO accounts (id, address, added_at) VALUES ('other', 'o@example.org', 1)");
  auto held = make_row("held", "t");
  // This message belongs to the account "other", so that the move at the end has a row to take
  // over.
  ASSERT_TRUE(apply_message_rows(store, "other", std::vector{held}));
  const auto before = dump();
  // An unknown id and an empty one must both be refused.
  for (const char* gone : {"never-signed-in", ""}) {
    // The batch has a new message and one that another account holds, so neither an insert nor an
    // update may get through.
    auto applied = apply_message_rows(store, gone, std::vector{make_row("m2", "t"), make_row("m1", "t")});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().code, "account_not_found");
    // Moving rows makes the same check, or messages could end up under an account that does not
    // exist.
    auto moved = move_rows_to_account(store, gone, std::vector{held});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, "account_not_found");
  }
  EXPECT_EQ(dump(), before);

  // An account that is signed in takes the rows another account holds.
  ASSERT_TRUE(move_rows_to_account(store, "acc", std::vector{held, make_row("not stored")}));
  // The move succeeds although the second row names a message that was never stored, and m1 stays
  // where it was.
  EXPECT_EQ(column("held", "account_id"), "acc");
  EXPECT_EQ(column("m1", "account_id"), "acc");
}

TEST_F(MessageRowsTest, DeleteMessageRemovesEverythingStoredForIt) {
  apply({make_row("m1"), make_row("m2")});
  body("m1", "text");
  exec(store,
       "INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes) VALUES ('m1', 'p', 'f', 't', 1)");
  ASSERT_TRUE(delete_message(store, "m1"));
  // Bodies and parts are counted without a condition, since m1 was the only message that had any.
  for (const char* sql : {"SELECT count(*) FROM messages WHERE id = 'm1'", "SELECT count(*) FROM bodies",
                          "SELECT count(*) FROM parts", "SELECT count(*) FROM messages_fts WHERE message_id = 'm1'"}) {
    EXPECT_EQ(scalar(store, sql), "0") << sql;
  }
  EXPECT_EQ(fts_rows("m2").size(), 1u);
  // Deleting a message that does not exist is a success, so a caller need not look first.
  EXPECT_TRUE(delete_message(store, "never stored"));

  // A full-text row with no message row is found by its message_id.
  exec(store,
       "INSERT INTO messages_fts (message_id, subject, people, snippet, body) VALUES ('ghost', 's', 'p', 'n', 'b')");
  // There is no link to follow here, so the delete has to look up the index by message_id as well.
  ASSERT_TRUE(delete_message(store, "ghost"));
  EXPECT_TRUE(fts_rows("ghost").empty());
  EXPECT_EQ(fts_rows("m2").size(), 1u);
}

TEST_F(MessageRowsTest, StaleLinksNeverTouchAnotherMessagesRow) {
  // With this wrong link, an update or a delete that trusted the rowid alone would remove the row
  // of m2.
  apply({make_row("m1"), make_row("m2")});
  // m1's link now points at m2's full-text row, as a store written by another program may.
  exec(store, "UPDATE messages SET fts_rowid = (SELECT fts_rowid FROM messages WHERE id = 'm2') WHERE id = 'm1'");
  auto changed = make_row("m1");
  changed.subject = "renamed";
  apply({changed});
  // The update must give m1 one row with the new subject, and the row of m2 must still be there.
  ASSERT_EQ(fts_rows("m1").size(), 1u);
  EXPECT_EQ(fts_rows("m1")[0][1], "renamed");
  EXPECT_EQ(fts_rows("m2").size(), 1u);
  // The link was put right by the update, so it is broken again to test the delete.
  exec(store, "UPDATE messages SET fts_rowid = (SELECT fts_rowid FROM messages WHERE id = 'm2') WHERE id = 'm1'");
  ASSERT_TRUE(delete_message(store, "m1"));
  EXPECT_TRUE(fts_rows("m1").empty());
  EXPECT_EQ(fts_rows("m2").size(), 1u);
}

TEST_F(MessageRowsTest, UnlinkedStoreIsLinkedAtOpen) {
  apply({make_row("m1"), make_row("m2"), make_row("m3")});
  exec(store, "UPDATE messages SET fts_rowid = NULL");
  // The new store is opened before the assignment lets the old one go, so for a moment two
  // connections are open on the same file.
  store = open_ok(dir.path());
  for (const char* id : {"m1", "m2", "m3"}) {
    const auto fts = fts_rows(id);
    ASSERT_EQ(fts.size(), 1u);
    // After the reopening each message points at its own row again, although all the links had
    // been cleared.
    EXPECT_EQ(column(id, "fts_rowid"), fts[0][0]) << id;
  }
  // A row replaced by another writer (delete and append) is relinked too.
  exec(store,
       "DELETE FROM messages_fts WHERE message_id = 'm1';"
       "INSERT INTO messages_fts (message_id, subject, people, snippet, body) VALUES ('m1', 's', 'p', 'n', '')");
  store = open_ok(dir.path());
  // Here the link was not empty but out of date: the plain SQL gave m1 a new full-text row without
  // touching messages. Opening must notice that too.
  EXPECT_EQ(column("m1", "fts_rowid"), fts_rows("m1")[0][0]);
}

TEST_F(MessageRowsTest, OldStoreWithFullTextRowsIsLinkedAtOpen) {
  test::TempDir old;
  // The index rows are inserted as b, then a, the other way round from the messages. A migration
  // that linked by position would therefore swap them.
  make_old_store(old.path(),
                 "CREATE TABLE messages (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, folder TEXT NOT NULL, "
                 "thread_id TEXT, from_addr TEXT NOT NULL DEFAULT '', from_name TEXT NOT NULL DEFAULT '', to_addr TEXT "
                 "NOT NULL DEFAULT '', cc TEXT, bcc TEXT, subject TEXT NOT NULL DEFAULT '', snippet TEXT NOT NULL "
                 "DEFAULT '', label TEXT, avatar_color TEXT, unread INTEGER NOT NULL DEFAULT 0, starred INTEGER NOT "
                 "NULL DEFAULT 0, received_at INTEGER NOT NULL, status TEXT, has_attach INTEGER NOT NULL DEFAULT 0, "
                 "auth_summary TEXT, auth_fail_chip TEXT, synced_at INTEGER NOT NULL DEFAULT 0);"
                 "CREATE VIRTUAL TABLE messages_fts USING fts5(message_id UNINDEXED, subject, people, snippet, body, "
                 "tokenize = 'unicode61 remove_diacritics 0');"
                 "INSERT INTO messages (id, account_id, folder, received_at) VALUES ('a', 'acc', 'inbox', 1), "
                 "('b', 'acc', 'inbox', 2);"
                 "INSERT INTO messages_fts (message_id, subject, people, snippet, body) VALUES "
                 "('b', 'sb', '', '', ''), ('a', 'sa', '', '', '');"
                 "PRAGMA user_version = 1;");
  Store migrated = open_ok(old.path());
  // The row of b was written first and has rowid 1, and that of a has 2.
  EXPECT_EQ(rows_of(migrated, "SELECT id, fts_rowid FROM messages ORDER BY id"), (Rows{{"a", "2"}, {"b", "1"}}));
}

TEST_F(MessageRowsTest, FullTextSearchKeepsDiacritics) {
  auto row = make_row("m");
  row.subject = "Café au lait";
  apply({row});
  // The tokenizer keeps the accent, so the word is found only when it is typed with it.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'café'"), "1");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'cafe'"), "0");
}

// ---- Summary rows ------------------------------------------------------------------------

class SummaryTest : public MessageRowsTest {
 protected:
  // The query needs the aliases m and a, because summary_columns is written against them. An error
  // in the query, the step or the mapping is handed back, so a test can check the failure itself.
  Result<store::MessageSummary> summary(const std::string& id) {
    auto db = store.db();
    auto st = db.query(fmt::format("SELECT {} FROM messages m JOIN accounts a ON a.id = m.account_id WHERE m.id = ?1",
                                   summary_columns),
                       id);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // Each test stores its message first, so a missing row is a mistake in the setup.
    EXPECT_TRUE(*row) << id;
    return map_summary_row(*st);
  }
};

TEST_F(SummaryTest, MapsEveryColumn) {
  auto row = make_row("m", "t");
  row.label = "Work";
  row.avatar_color = "#123456";
  row.cc = "cc@example.org";
  row.status = "bounced";
  row.starred = true;
  row.schedule_error = store::ScheduleError{"code", "It failed."};
  apply({row});
  // Two accounts have a label of the same name in different colours, and the summary must take the
  // one from the message's own account. The attachment and sender-check columns are set by SQL,
  // since the applied row does not fill them here.
  exec(store,
       "INSERT INTO labels VALUES ('acc', 'Work', '#ff0000'), ('other', 'Work', '#00ff00');"
       "UPDATE messages SET has_attach = 1, auth_summary = 'pass', auth_fail_chip = 'DMARC fail';");
  // One waiting operation for this message is what makes the summary's pending flag true.
  pending("m", "flags");
  auto s = summary("m");
  ASSERT_TRUE(s) << s.error().message;
  store::MessageSummary want;
  want.id = "m";
  want.account_id = "acc";
  want.account_address = "me@example.org";
  want.folder = "inbox";
  want.thread_id = "t";
  // The thread has no stored facts, so the count is that of the local rows: one.
  want.thread_count = 1;
  want.from = "ann@example.org";
  want.from_name = "Ann Example";
  want.to = "me@example.org";
  want.subject = "Quarterly numbers";
  want.snippet = "Here are the numbers";
  want.label = "Work";
  want.label_color = "#ff0000";
  want.avatar_color = "#123456";
  want.unread = true;
  want.starred = true;
  want.has_attachments = true;
  want.received_at = NOW - 60'000;
  want.status = "bounced";
  want.auth_summary = "pass";
  want.auth_fail_chip = "DMARC fail";
  want.pending = true;
  want.source = "server";
  want.schedule_error = "It failed.";
  EXPECT_EQ(*s, want);
}

TEST_F(SummaryTest, ThreadCountsSnoozeAndStatusRules) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void(const store::MessageSummary&)> check;
  };
  // Taken from the fixed clock, so both lie on their side of the present however long the test
  // runs.
  const std::int64_t past = NOW - 10'000, future = NOW + 10'000;
  // The thread count is the largest of 1, the stored facts and the local rows: facts of 0 give 1,
  // facts of 5 beat one local row, and three local rows beat facts of 2. A snooze time counts only
  // while it lies ahead.
  const Case cases[] = {
      {"no thread", [] {},
       [](const auto& s) {
         EXPECT_EQ(s.thread_count, 1u);
         EXPECT_FALSE(s.thread_has_me);
       }},
      {"thread facts below 1",
       [&] {
         // The values go in by position: account, thread, message count, whether the user took
         // part, and the time of the update.
         exec(store, "UPDATE messages SET thread_id = 't'; INSERT INTO thread_facts VALUES ('acc', 't', 0, 0, 1)");
       },
       [](const auto& s) { EXPECT_EQ(s.thread_count, 1u); }},
      {"thread facts above the local rows",
       [&] {
         exec(store, "UPDATE messages SET thread_id = 't'; INSERT INTO thread_facts VALUES ('acc', 't', 5, 1, 1)");
       },
       [](const auto& s) {
         EXPECT_EQ(s.thread_count, 5u);
         EXPECT_TRUE(s.thread_has_me);
       }},
      {"local rows above the facts, a sent reply",
       [&] {
         // A message in the sent folder shows that the user took part in the thread, even though
         // the stored facts say 0.
         auto reply = make_row("r1", "t");
         reply.folder = "sent";
         apply({reply, make_row("r2", "t")});
         exec(store, "UPDATE messages SET thread_id = 't'; INSERT INTO thread_facts VALUES ('acc', 't', 2, 0, 1)");
       },
       [](const auto& s) {
         EXPECT_EQ(s.thread_count, 3u);
         EXPECT_TRUE(s.thread_has_me);
       }},
      {"snooze in the future", [&] { exec(store, fmt::format("UPDATE messages SET snoozed_until = {}", future)); },
       [&](const auto& s) {
         EXPECT_EQ(s.snoozed_until, future);
         EXPECT_EQ(s.resurfaced_at, std::nullopt);
       }},
      {"snooze run out without a resurfacing time",
       [&] { exec(store, fmt::format("UPDATE messages SET snoozed_until = {}", past)); },
       [&](const auto& s) {
         EXPECT_EQ(s.snoozed_until, std::nullopt);
         // Without a time of its own, the message counts as having come back at the moment its
         // snooze ended.
         EXPECT_EQ(s.resurfaced_at, past);
       }},
      {"snooze run out at this very moment",
       [&] { exec(store, fmt::format("UPDATE messages SET snoozed_until = {}", NOW)); },
       [&](const auto& s) {
         // A snooze that ends exactly now is over: the time must lie after the present to count as
         // snoozed.
         EXPECT_EQ(s.snoozed_until, std::nullopt);
         EXPECT_EQ(s.resurfaced_at, NOW);
       }},
      {"snooze run out with a resurfacing time",
       [&] { exec(store, fmt::format("UPDATE messages SET snoozed_until = {}, resurfaced_at = 42", past)); },
       [&](const auto& s) {
         EXPECT_EQ(s.snoozed_until, std::nullopt);
         // A stored resurfacing time is kept and not replaced by the end of the snooze.
         EXPECT_EQ(s.resurfaced_at, 42);
       }},
      {"scheduled", [&] { exec(store, "UPDATE messages SET scheduled_at = 99, status = 'bounced'"); },
       [](const auto& s) {
         // A time for sending decides the status shown, ahead of the "bounced" stored in the row.
         EXPECT_EQ(s.status, "scheduled");
         EXPECT_EQ(s.scheduled_at, 99);
       }},
      {"outgoing drafts", [&] { exec(store, "UPDATE messages SET folder = 'drafts'"); },
       [](const auto& s) {
         // The drafts folder alone makes a message outgoing, without giving it a status.
         EXPECT_TRUE(s.outgoing);
         EXPECT_EQ(s.status, std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the same single message and no facts; its setup then changes just what
    // its name says.
    exec(store, "DELETE FROM messages; DELETE FROM thread_facts; DELETE FROM messages_fts;");
    apply({make_row("m")});
    c.setup();
    auto s = summary("m");
    ASSERT_TRUE(s) << s.error().message;
    c.check(*s);
  }
}

TEST_F(SummaryTest, ColumnOfTheWrongTypeFailsWithStorage) {
  apply({make_row("m")});
  // SQLite stores a value that does not fit the column's type as it is, so 'yes' stays text in a
  // column of numbers. The reader must report that instead of showing a 0.
  for (const char* sql : {"UPDATE messages SET unread = 'yes'", "UPDATE messages SET subject = x'00'",
                          "UPDATE messages SET snoozed_until = 'soon'"}) {
    // The message is made anew each time, so the one column changed next is the only possible
    // cause of the failure.
    exec(store, "DELETE FROM messages");
    apply({make_row("m")});
    exec(store, sql);
    auto s = summary("m");
    ASSERT_FALSE(s) << sql;
    EXPECT_EQ(s.error().code, "storage");
  }
  // The last statement of the loop is still in effect, so the message must name the column that
  // could not be read.
  EXPECT_NE(summary("m").error().message.find("snoozed_until"), std::string::npos);
}

}  // namespace
}  // namespace kw::store
