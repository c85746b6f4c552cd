// The connection, its statement cache, opening and migrating "mail.db", and settings.
#include "store/store.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "kw_base/json.hpp"
#include "store/page_crypto.hpp"
#include "store/store_internal.hpp"

namespace kw::store {

// ---- Connection and statement cache -----------------------------------------------------

namespace {

// SQLCipher frees its crypto provider in an exit handler of its own, and closing a connection
// after that crashes. A store still open when the process exits (held by a static object) is
// left to the system instead: everything committed is already in the file or its WAL.
std::atomic<bool> process_exiting{false};

// The connection mutexes of the stores open in this process. Made once and never destroyed, so
// the exit handler can read it whatever static objects are gone by then.
struct OpenStores {
  std::mutex mu;
  std::vector<std::mutex*> connections;
};
OpenStores& open_stores() {
  static auto* stores = new OpenStores;
  return *stores;
}

// The process is ending (exit() on any thread: the end of main, or a library giving up, such as
// the display's connection breaking) while engine threads may still be running statements. Each
// open store's connection is taken before SQLCipher's handler runs and not given back: a
// statement in progress ends first, and a thread that asks for the store after that waits until
// the process is gone, instead of encrypting a page with a freed provider. A connection held
// longer than the wait below (or by the exiting thread itself) is passed over. The lock is tried
// again and again rather than waited for with a time-out: the thread sanitizer does not see the
// order a timed lock makes.
void quiesce_stores_at_exit() {
  process_exiting = true;
  auto& stores = open_stores();
  std::lock_guard lock(stores.mu);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto* mu : stores.connections)
    while (!mu->try_lock() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A list page or a search of a large mailbox builds a few megabytes of rows and text and lets them
// go at once; by default the allocator then hands that memory back to the system, and the next
// call takes page faults all over it again, which costs more than reading the rows. So memory
// that was used stays with the process up to a bound, and blocks of that size come from the heap.
void keep_working_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
  });
}

// Called after SQLCipher has started (it registers its handler when the library initialises),
// so this handler runs before SQLCipher's.
void watch_process_exit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(quiesce_stores_at_exit); });
}

}  // namespace

struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;  // borrowed by a Statement right now
};

class Connection {
 public:
  // A list page alone runs about twenty statements; with fewer kept, each page compiles some again.
  static constexpr std::size_t CACHE_CAPACITY = 64;

  // A full-text tokenizer made for this connection, kept for the next texts of the same kind.
  struct Tokenizer {
    std::string key;  // its name and arguments
    fts5_tokenizer methods{};
    Fts5Tokenizer* instance = nullptr;
  };

  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  ~Connection() {
    if (process_exiting) return;
    drop_tokenizer();
    for (auto& entry : lru_) sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(db_);
  }

  std::optional<Tokenizer>& tokenizer() { return tokenizer_; }
  void drop_tokenizer() {
    if (tokenizer_ && tokenizer_->instance) tokenizer_->methods.xDelete(tokenizer_->instance);
    tokenizer_.reset();
  }

  // What the connection last read of a table's declaration, with the schema version it read.
  struct Declared {
    std::int64_t schema_version = 0;
    std::optional<std::string> sql;
  };
  std::unordered_map<std::string, Declared>& declared() { return declared_; }

  sqlite3* raw() const { return db_; }
  ApiError error() const { return ApiError::storage(sqlite3_errmsg(db_)); }

  Result<Statement> prepare(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      auto entry = it->second;
      if (!entry->busy) {
        lru_.splice(lru_.begin(), lru_, entry);
        entry->busy = true;
        return Statement(db_, entry->stmt, &*entry);
      }
      // The same SQL is in use further up the stack: give this use its own statement.
      auto stmt = compile(sql);
      if (!stmt) return fail(stmt.error());
      return Statement(db_, *stmt, nullptr);
    }
    auto stmt = compile(sql);
    if (!stmt) return fail(stmt.error());
    lru_.push_front(CachedStatement{std::string(sql), *stmt, true});
    index_.emplace(lru_.front().sql, lru_.begin());
    evict();
    return Statement(db_, *stmt, &lru_.front());
  }

 private:
  Result<sqlite3_stmt*> compile(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      return fail(error());
    }
    return stmt;
  }

  // Drops the least recently used statements that are not borrowed, down to the capacity.
  void evict() {
    for (auto it = lru_.end(); lru_.size() > CACHE_CAPACITY && it != lru_.begin();) {
      --it;
      if (it->busy) continue;
      index_.erase(it->sql);
      sqlite3_finalize(it->stmt);
      it = lru_.erase(it);
    }
  }

  sqlite3* db_;
  std::optional<Tokenizer> tokenizer_;
  std::unordered_map<std::string, Declared> declared_;
  std::list<CachedStatement> lru_;  // most recently used first; nodes never move in memory
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> index_;
};

// ---- Statement ---------------------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, CachedStatement* cached)
    : db_(db), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cached_(other.cached_), bind_error_(std::move(other.bind_error_)) {
  other.stmt_ = nullptr;
  other.cached_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->busy = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK && !bind_error_) {
    bind_error_ = ApiError::storage(fmt::format("parameter {}: {}", index, sqlite3_errstr(rc)));
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(ApiError::storage(sqlite3_errmsg(db_)));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

namespace {

std::string_view type_word(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    // Most stored text is ASCII: eight bytes at a time while none has its high bit set.
    for (std::uint64_t word = 0; i + sizeof word <= s.size(); i += sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
    }
    if (i == s.size()) break;
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c == 0xE0)
      n = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      n = 2;
    else if (c == 0xED)
      n = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      n = 2;
    else if (c == 0xF0)
      n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      n = 3;
    else if (c == 0xF4)
      n = 3, hi = 0x8F;
    else
      return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char b = byte(i + k);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

ApiError Statement::column_error(int column, std::string_view expected) const {
  return ApiError::storage(fmt::format("column {} ({}) holds {}, expected {}", column, column_name(column),
                                       type_word(sqlite3_column_type(stmt_, column)), expected));
}

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "?";
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::optional<std::string_view> Statement::raw_text(int column) const {
  if (is_null(column)) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!data) return std::string_view();
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_error(column, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string out(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!valid_utf8(out)) {
    return fail(
        ApiError::storage(fmt::format("column {} ({}) holds text that is not UTF-8", column, column_name(column))));
  }
  return out;
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(column_error(column, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return fail(value.error());
  return std::optional<std::int64_t>(*value);
}

// ---- Db, Transaction ---------------------------------------------------------------------

Result<Statement> Db::prepare(std::string_view sql) { return conn_->prepare(sql); }

Result<void> Db::exec(const std::string& sql) { return exec_batch(*conn_, sql); }

Result<std::optional<std::string>> Db::table_sql(std::string_view table) {
  // Every change to the schema, by any connection, moves its version on.
  auto version = integer("PRAGMA schema_version");
  if (!version) return fail(version.error());
  auto& declared = conn_->declared();
  if (auto it = declared.find(std::string(table)); it != declared.end() && it->second.schema_version == *version) {
    return it->second.sql;
  }
  auto sql = one(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1",
      [](const Statement& row) -> Result<std::string> { return std::string(row.raw_text(0).value_or("")); }, table);
  if (!sql) return fail(sql.error());
  declared[std::string(table)] = Connection::Declared{*version, *sql};
  return *sql;
}

Result<std::vector<std::string>> Db::fts_tokens(std::string_view tokenizer, std::span<const char* const> args,
                                                std::string_view text) {
  std::string key(tokenizer);
  for (const char* arg : args) {
    key += '\0';
    key += arg;
  }
  auto& kept = conn_->tokenizer();
  if (!kept || kept->key != key) {
    conn_->drop_tokenizer();
    sqlite3* raw = conn_->raw();
    fts5_api* api = nullptr;
    {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(raw, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return fail(conn_->error());
      sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      sqlite3_step(stmt);
      sqlite3_finalize(stmt);
    }
    if (!api) return fail(ApiError::storage("the full-text module is not available"));
    const std::string name(tokenizer);
    void* user_data = nullptr;
    Connection::Tokenizer made{std::move(key)};
    if (api->xFindTokenizer(api, name.c_str(), &user_data, &made.methods) != SQLITE_OK) {
      return fail(ApiError::storage(fmt::format("no tokenizer {}", name)));
    }
    if (made.methods.xCreate(user_data, const_cast<const char**>(args.data()), static_cast<int>(args.size()),
                             &made.instance) != SQLITE_OK) {
      return fail(ApiError::storage(fmt::format("the tokenizer {} refused its arguments", name)));
    }
    kept = std::move(made);
  }
  std::vector<std::string> out;
  const auto collect = [](void* context, int, const char* token, int size, int, int) -> int {
    static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<std::size_t>(size));
    return SQLITE_OK;
  };
  const int rc = kept->methods.xTokenize(kept->instance, &out, FTS5_TOKENIZE_QUERY, text.data(),
                                         static_cast<int>(text.size()), collect);
  if (rc != SQLITE_OK) return fail(ApiError::storage(sqlite3_errstr(rc)));
  return out;
}

Result<Transaction> Db::begin() {
  if (auto ok = exec_batch(*conn_, "BEGIN"); !ok) return fail(ok.error());
  return Transaction(conn_);
}

Result<Transaction> Db::begin_read() {
  if (!sqlite3_get_autocommit(conn_->raw())) return Transaction(nullptr);
  return begin();
}

ApiError Db::no_result(std::string_view sql) { return ApiError::storage(fmt::format("no result from {}", sql)); }

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_->raw()); }

std::int64_t Db::pages_read() const {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(conn_->raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
  return current;
}

Result<void> exec_batch(Connection& conn, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(conn.raw(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ApiError error = ApiError::storage(message ? message : sqlite3_errmsg(conn.raw()));
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

Transaction::~Transaction() {
  if (conn_) (void)exec_batch(*conn_, "ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* conn = conn_;
  conn_ = nullptr;
  if (auto ok = exec_batch(*conn, "COMMIT"); !ok) {
    // A failed COMMIT may leave the transaction open; end it so the next writer starts clean.
    if (!sqlite3_get_autocommit(conn->raw())) (void)exec_batch(*conn, "ROLLBACK");
    return fail(ok.error());
  }
  return {};
}

// ---- Store -------------------------------------------------------------------------------

struct Store::Shared {
  std::mutex mu;
  Connection conn;
  explicit Shared(sqlite3* db) : conn(db) {
    auto& stores = open_stores();
    std::lock_guard lock(stores.mu);
    stores.connections.push_back(&mu);
  }
  ~Shared() {
    auto& stores = open_stores();
    std::lock_guard lock(stores.mu);
    std::erase(stores.connections, &mu);
  }
};

Store::Store(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() {
  // After the exit handler the connection's mutex is held for good: the store is left to the
  // system with the process.
  if (process_exiting && shared_) (void)shared_.release();
}

Db Store::db() { return Db(std::unique_lock<std::mutex>(shared_->mu), shared_->conn); }

// ---- Schema ------------------------------------------------------------------------------

const std::string_view schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  address TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '#1795cf',
  state TEXT NOT NULL DEFAULT 'active',
  locked_since INTEGER,
  ask_password INTEGER NOT NULL DEFAULT 0,
  notify INTEGER NOT NULL DEFAULT 1,
  added_at INTEGER NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  last_sync_at INTEGER,
  inbox_seeded INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS secrets (
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (account_id, kind)
);
CREATE TABLE IF NOT EXISTS addresses (
  account_id TEXT NOT NULL,
  address TEXT NOT NULL,
  alias_id TEXT,
  PRIMARY KEY (account_id, address)
);
CREATE TABLE IF NOT EXISTS labels (
  account_id TEXT NOT NULL,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  PRIMARY KEY (account_id, name)
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  thread_id TEXT,
  from_addr TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  to_addr TEXT NOT NULL DEFAULT '',
  cc TEXT,
  bcc TEXT,
  subject TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  label TEXT,
  avatar_color TEXT,
  unread INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  status TEXT,
  has_attach INTEGER NOT NULL DEFAULT 0,
  auth_summary TEXT,
  auth_fail_chip TEXT,
  synced_at INTEGER NOT NULL DEFAULT 0,
  scheduled_at INTEGER,
  schedule_error TEXT,
  snoozed_until INTEGER,
  resurfaced_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_messages_list ON messages (account_id, folder, received_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages (account_id, thread_id);
CREATE TABLE IF NOT EXISTS thread_facts (
  account_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  message_count INTEGER NOT NULL,
  has_me INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, thread_id)
);
CREATE TABLE IF NOT EXISTS bodies (
  message_id TEXT PRIMARY KEY,
  html TEXT,
  text TEXT,
  blocked_images INTEGER NOT NULL DEFAULT 0,
  body_expired INTEGER NOT NULL DEFAULT 0,
  detail_json TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS parts (
  message_id TEXT NOT NULL,
  part_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  cached_path TEXT,
  last_used INTEGER,
  PRIMARY KEY (message_id, part_id)
);
CREATE TABLE IF NOT EXISTS pending_ops (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  message_id TEXT,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  idem_key TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_ops_queue ON pending_ops (next_at, id);
CREATE INDEX IF NOT EXISTS idx_pending_ops_message ON pending_ops (message_id);
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  draft_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  idem_key TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  send_after INTEGER NOT NULL,
  error_code TEXT,
  error_message TEXT,
  error_fields TEXT,
  created_at INTEGER NOT NULL,
  sent_message_id TEXT
);
CREATE TABLE IF NOT EXISTS drafts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS draft_sync (
  draft_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  server_id TEXT,
  server_version TEXT,
  pushed_at INTEGER NOT NULL DEFAULT 0,
  replaced_at INTEGER,
  attempt_body TEXT,
  attempt_key TEXT
);
CREATE INDEX IF NOT EXISTS idx_draft_sync_server ON draft_sync (server_id);
CREATE TABLE IF NOT EXISTS sync_state (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  last_sync INTEGER NOT NULL DEFAULT 0,
  older_cursor TEXT,
  has_more INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (account_id, folder)
);
CREATE TABLE IF NOT EXISTS feed_state (
  account_id TEXT PRIMARY KEY,
  cursor TEXT,
  unsupported_until INTEGER NOT NULL DEFAULT 0,
  last_feed_at INTEGER
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS allowed_senders (
  sender TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS allowed_messages (
  message_id TEXT PRIMARY KEY
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  message_id UNINDEXED, subject, people, snippet, body,
  tokenize = 'unicode61 remove_diacritics 0'
);
)sql";

namespace {

// Hands the key to SQLCipher as the raw-key text x'<hex>' (no passphrase derivation) and wipes
// the copy.
Result<void> set_key(sqlite3* db, std::string_view key) {
  std::array<char, 67> raw{};
  raw[0] = 'x';
  raw[1] = '\'';
  std::copy(key.begin(), key.end(), raw.begin() + 2);
  raw[66] = '\'';
  const int rc = sqlite3_key_v2(db, "main", raw.data(), static_cast<int>(raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  if (rc != SQLITE_OK) return fail(ApiError::storage(sqlite3_errmsg(db)));
  return {};
}

// Creates the file with mode 0600 before SQLite sees it: SQLite gives the WAL and SHM files the
// mode of the database file, and its own default would follow the umask.
Result<void> create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ApiError::storage(fmt::format("{}: {}", path.filename().string(), std::strerror(errno))));
  ::close(fd);
  return {};
}

// A store made with a wider mode (by an older build, or copied in) is narrowed once the key has
// proved right.
void narrow_permissions(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path.string() + suffix;
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ::chmod(name.c_str(), 0600);
  }
}

Result<bool> has_column(Db& db, std::string_view table, std::string_view column) {
  auto st = db.query("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", table, column);
  if (!st) return fail(st.error());
  return st->step();
}

Result<void> migrate_columns(Db& db) {
  for (const auto& m : column_migrations) {
    auto present = has_column(db, m.table, m.column);
    if (!present) return fail(present.error());
    if (*present) continue;
    // The names come from the constant table above, never from outside.
    if (auto ok = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.definition)); !ok) {
      return ok;
    }
  }
  // Stores whose messages table lacks from_addr keep working without this index.
  auto has_from = has_column(db, "messages", "from_addr");
  if (!has_from) return fail(has_from.error());
  if (*has_from) {
    // Ordered by received time within a sender and holding the name, so the newest name seen
    // from an address is read from the index alone however much mail the address sent.
    return ensure_index(db, "idx_messages_from",
                        "CREATE INDEX idx_messages_from ON messages (account_id, from_addr COLLATE NOCASE, "
                        "received_at DESC, from_name)");
  }
  return {};
}

// The queue's order key (see `pending_order_key`), indexed with the id; a pending_ops table
// without the columns it reads (made by something else) keeps working without it.
Result<void> ensure_pending_order_index(Db& db) {
  auto columns = db.integer(
      "SELECT count(*) FROM pragma_table_info('pending_ops') WHERE name IN ('id', 'account_id', 'message_id', "
      "'kind', 'payload')");
  if (!columns) return fail(columns.error());
  if (*columns != 5) return {};
  return ensure_index(db, "idx_pending_ops_order",
                      fmt::format("CREATE INDEX idx_pending_ops_order ON pending_ops (({}), id)", pending_order_key()));
}

}  // namespace

std::string pending_order_key(std::string_view table) {
  // A payload that is not JSON has no key: json_extract would fail the statement (and every
  // write of the table, through the index).
  return fmt::format(
      "CASE {0}kind WHEN 'flags' THEN {0}message_id WHEN 'snooze' THEN {0}message_id "
      "WHEN 'delete' THEN CASE WHEN json_valid({0}payload) THEN json_extract({0}payload, '$.id') END "
      "WHEN 'conv' THEN CASE WHEN json_valid({0}payload) THEN 'conv ' || {0}account_id || ' ' || "
      "json_extract({0}payload, '$.thread') END "
      "WHEN 'empty_trash' THEN 'trash ' || {0}account_id END",
      table);
}

Result<std::int64_t> count_schema_objects(Db& db) { return db.integer("SELECT count(*) FROM sqlite_master"); }

Result<std::int64_t> user_version(Db& db) { return db.integer("PRAGMA user_version"); }

Result<void> set_user_version_2(Db& db) { return db.exec("PRAGMA user_version = 2"); }

Result<void> check_key(std::string_view key) {
  if (!engine::is_database_key(key))
    return fail(ApiError::storage("the database key is not 64 hexadecimal characters"));
  return {};
}

Result<Store> Store::open(const std::filesystem::path& data_dir, std::string_view key) {
  if (auto ok = check_key(key); !ok) return fail(ok.error());

  std::error_code ec;
  // Absolute, so a relative data directory can never read as a "file:" URI.
  const auto path = std::filesystem::absolute(data_dir / DB_FILE, ec);
  if (ec) return fail(ApiError::storage(ec.message()));
  if (auto ok = create_private(path); !ok) return fail(ok.error());

  // Before the first connection is keyed: a codec keeps the provider it was made with.
  install_page_crypto();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    ApiError error = ApiError::storage(raw ? sqlite3_errmsg(raw) : "out of memory");
    sqlite3_close_v2(raw);
    return fail(std::move(error));
  }
  watch_process_exit();
  keep_working_memory();
  Store store(std::make_unique<Shared>(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  if (auto ok = set_key(raw, key); !ok) return fail(ok.error());

  auto db = store.db();
  // A page cache of 64 MiB: the list views of a large mailbox read the same index and row pages
  // call after call, and a page read again from the file is decrypted again.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA cache_size = -65536"}) {
    if (auto ok = db.exec(pragma); !ok) return fail(ok.error());
  }
  if (auto count = count_schema_objects(db); !count) return fail(count.error());
  narrow_permissions(path);

  if (auto ok = db.exec(std::string(schema_sql)); !ok) return fail(ok.error());
  if (auto ok = migrate_columns(db); !ok) return fail(ok.error());
  if (auto ok = ensure_pending_order_index(db); !ok) return fail(ok.error());
  if (auto ok = prepare_views(db); !ok) return fail(ok.error());
  // The words of the full-text index, which the local search reads; of this connection only.
  if (auto ok = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_terms USING "
                        "fts5vocab(main, 'messages_fts', 'row')");
      !ok) {
    return fail(ok.error());
  }
  auto version = user_version(db);
  if (!version) return fail(version.error());
  if (*version < SCHEMA_VERSION) {
    if (auto ok = set_user_version_2(db); !ok) return fail(ok.error());
  }
  if (auto ok = link_fts_rows_if_needed(db); !ok) return fail(ok.error());
  return store;
}

// ---- Settings rows ------------------------------------------------------------------------

Result<std::optional<std::string>> get_setting(Db& db, std::string_view key) {
  auto value = db.one(
      "SELECT value FROM settings WHERE key = ?1", [](const Statement& row) { return row.optional_text(0); }, key);
  if (!value) return fail(value.error());
  return value->value_or(std::nullopt);
}

Result<void> set_setting(Db& db, std::string_view key, std::string_view value) {
  return db.run(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      value);
}

Result<api::AttachmentLimits> attachment_limits(Engine& engine) {
  std::optional<std::string> text;
  {
    auto db = engine.db();
    auto stored = store::get_setting(db, "attachment_limits");
    if (!stored) return fail(stored.error());
    text = std::move(*stored);
  }
  if (!text) return DEFAULT_ATTACHMENT_LIMITS;
  auto value = json::parse(*text, json::Repeats::Noted);
  if (!value) return DEFAULT_ATTACHMENT_LIMITS;
  // The folder pass's member table, with a repeated member refused: such a setting was not
  // written by this program, so none of it is trusted.
  auto limits =
      json::read_record<api::AttachmentLimits>(*value, "struct AttachmentLimits", api::AttachmentLimits::field(),
                                               json::Rules(json::Order::Declared, json::Repeated::Refused));
  return limits ? *limits : DEFAULT_ATTACHMENT_LIMITS;
}

Result<void> set_notify(Engine& engine, std::string_view account_id, bool on) {
  {
    auto db = engine.db();
    if (auto r = db.run("UPDATE accounts SET notify = ?2 WHERE id = ?1", account_id, on ? 1 : 0); !r) return r;
  }
  engine.emit(events::AccountsChanged{});
  return {};
}

Result<std::vector<std::string>> unsent_for(Engine& engine, std::string_view account_id) {
  auto db = engine.db();
  return db.texts(
      "SELECT json_extract(payload, '$.subject') FROM outbox WHERE account_id = ?1 "
      "AND state IN ('queued','sending','refused')",
      account_id);
}

}  // namespace kw::store
