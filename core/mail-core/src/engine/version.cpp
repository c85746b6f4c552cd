/*
 * Asks an in-memory database for its cipher version, which needs no file or key.
 */
#include "mail_core/version.hpp"

#include <sqlite3.h>

namespace kw {

Result<std::string> sqlcipher_version() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open can still hand back a handle, which carries the message and must be closed; it
    // is null when memory ran out.
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fail(ApiError::storage(text));
  }
  sqlite3_stmt* stmt = nullptr;
  std::string version;
  int rc = sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &stmt, nullptr);
  if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    if (const auto* text = sqlite3_column_text(stmt, 0)) version = reinterpret_cast<const char*>(text);
  }
  // Copied now, because the message belongs to the connection closed below.
  std::string error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (version.empty()) return fail(ApiError::storage(rc == SQLITE_OK ? "no cipher version" : error));
  return version;
}

}  // namespace kw
