/* Writes stock-4.14.db: a store file of SQLCipher's own provider (no engine code linked in), keyed
   as the engine keys its stores, with rows page_crypto_test.cpp checks. See make.sh. */
#include <stdio.h>
#include <sqlite3.h>

int main(int argc, char** argv) {
  const char* key = "x'0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0'";
  sqlite3* db = NULL;
  char body[301];
  if (argc != 2 || sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  if (sqlite3_key_v2(db, "main", key, 67) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL); BEGIN", NULL, NULL, NULL))
    return 1;
  for (int id = 1; id <= 40; ++id) {
    sqlite3_stmt* st = NULL;
    for (int j = 0; j < 300; ++j) body[j] = (char)('a' + (id * 7 + j) % 26);
    body[300] = 0;
    if (sqlite3_prepare_v2(db, "INSERT INTO rows (id, body) VALUES (?1, ?2)", -1, &st, NULL) != SQLITE_OK) return 1;
    sqlite3_bind_int(st, 1, id);
    sqlite3_bind_text(st, 2, body, -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) return 1;
    sqlite3_finalize(st);
  }
  if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) return 1;
  return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
