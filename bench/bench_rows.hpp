// Message rows for the store and sync benchmarks, and the baseline they are measured against:
// plain INSERTs of the same rows into the tables `store::apply_message_rows` fills.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/store.hpp"

namespace kw::bench {

inline void check(const Result<void>& ok) {
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", ok.error().message.c_str());
  std::abort();
}

// `count` words of ordinary mail, the same for the same seed.
inline std::string words(std::uint64_t seed, int count) {
  static const char* const WORDS[] = {"quarterly", "numbers",  "meeting",  "invoice", "project",  "update",   "review",
                                      "draft",     "holiday",  "budget",   "report",  "team",     "launch",   "design",
                                      "call",      "notes",    "friday",   "agenda",  "contract", "offer",    "travel",
                                      "photos",    "question", "results",  "plan",    "schedule", "lunch",    "payment",
                                      "account",   "access",   "welcome",  "hello",   "thanks",   "reminder", "summary",
                                      "feedback",  "request",  "approval", "server",  "release"};
  constexpr std::size_t WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);
  std::string out;
  for (int i = 0; i < count; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (i) out += ' ';
    out += WORDS[(seed >> 33) % WORD_COUNT];
  }
  return out;
}

// Plain INSERTs of the rows into messages, messages_fts and (for a row that carries a thread
// count) thread_facts, inside the caller's transaction.
inline void insert_plain(store::Db& db, std::string_view account_id, const std::vector<store::MessageRow>& rows) {
  for (const auto& r : rows) {
    check(db.run("INSERT INTO messages_fts (message_id, subject, people, snippet, body) VALUES (?1, ?2, ?3, ?4, '')",
                 r.id, r.subject, fmt::format("{} {} {} ", r.from_name, r.from, r.to), r.snippet));
    const auto fts_rowid = db.last_insert_rowid();
    check(
        db.run("INSERT INTO messages (id, account_id, folder, thread_id, from_addr, from_name, to_addr, subject, "
               "snippet, unread, starred, received_at, synced_at, fts_rowid) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
               r.id, account_id, r.folder, r.thread_id, r.from, r.from_name, r.to, r.subject, r.snippet, r.unread,
               r.starred, r.received_at.unix_ms(), r.received_at.unix_ms(), fts_rowid));
    if (r.thread_id && r.thread_count) {
      check(
          db.run("INSERT INTO thread_facts (account_id, thread_id, message_count, has_me, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, 0)",
                 account_id, *r.thread_id, *r.thread_count, r.thread_has_me.value_or(false)));
    }
  }
}

// The same in a transaction of its own.
inline void plain_insert(store::Store& store, std::string_view account_id, const std::vector<store::MessageRow>& rows) {
  auto db = store.db();
  auto tx = db.begin();
  if (!tx) check(fail(tx.error()));
  insert_plain(db, account_id, rows);
  check(tx->commit());
}

}  // namespace kw::bench
