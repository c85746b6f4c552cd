// Removing everything the device holds for one account.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/auth_paths.hpp"
#include "kw_base/utf8.hpp"

namespace kw::auth {

// True for an id that names exactly one entry of a directory. remove_account joins such an id to
// "parts" and "outgoing"; an empty id would name that whole directory and ".." its parent. Only
// the exact dot names are refused, so "a..b" passes.
bool is_single_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

namespace {

namespace fs = std::filesystem;

// The account's rows, children of its messages first, the account row last.
constexpr std::string_view MESSAGE_CHILDREN[] = {"parts", "bodies", "allowed_messages"};
// Each of these is cleared by its own account_id column. "messages" must not be emptied before the
// full-text rows and MESSAGE_CHILDREN, which are found through a subquery on it.
constexpr std::string_view ACCOUNT_TABLES[] = {"messages",   "pending_ops",  "outbox",     "drafts",
                                               "draft_sync", "sync_state",   "feed_state", "addresses",
                                               "labels",     "thread_facts", "secrets"};

// `path` (relative ones taken from the data directory) when it lies strictly under the data
// directory and no directory on the way there is a symbolic link; a link at the end is removed
// itself, never followed.
std::optional<fs::path> inside_data_dir(const fs::path& data_dir, const fs::path& path) {
  const fs::path base = data_dir.lexically_normal();
  // The comparison below works on the text of the paths, so "." and ".." have to be folded away
  // first. With data directory /d, "parts/../../x" becomes /x here and "../x" relative to the
  // base, which is refused.
  const fs::path full = (path.is_absolute() ? path : base / path).lexically_normal();
  const fs::path rel = full.lexically_relative(base);
  // "." is the data directory itself, which must not be handed to a recursive delete; an empty
  // result means no relative path could be formed.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  fs::path walk = base;
  // Stops before the final component: for parts/a/1.bin the loop looks at parts and parts/a. The
  // check above has ruled out an empty path, so there is a last component to step back to.
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != last; ++it) {
    walk /= *it;
    std::error_code ec;
    // symlink_status looks at the entry itself and does not follow it. A directory that does not
    // exist is no link, so the walk simply goes on.
    if (fs::symlink_status(walk, ec).type() == fs::file_type::symlink) return std::nullopt;
  }
  return full;
}

// Best effort: a refused path and a failing delete both pass silently, and a path already gone is
// no error.
void remove_inside(const fs::path& data_dir, const fs::path& path) {
  auto safe = inside_data_dir(data_dir, path);
  if (!safe) return;
  std::error_code ec;
  fs::remove_all(*safe, ec);
}

// Has to run before delete_rows, since the paths are reached through the parts and messages rows
// it deletes.
Result<std::vector<std::string>> cached_files(store::Db& db, std::string_view account_id) {
  return db.texts(
      "SELECT p.cached_path FROM parts p JOIN messages m ON m.id = p.message_id "
      "WHERE m.account_id = ?1 AND p.cached_path IS NOT NULL",
      account_id);
}

// All deletes share one transaction and the commit is the last step, so a failing statement
// returns without committing the ones before it.
Result<void> delete_rows(store::Db& db, std::string_view account_id) {
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  // The full-text rows are found through each message's remembered rowid; rows of messages
  // that never got one are found by their message id.
  if (auto r = db.run("DELETE FROM messages_fts WHERE rowid IN (SELECT fts_rowid FROM messages "
                      "WHERE account_id = ?1 AND fts_rowid IS NOT NULL)",
                      account_id);
      !r) {
    return r;
  }
  if (auto r = db.run("DELETE FROM messages_fts WHERE message_id IN (SELECT id FROM messages "
                      "WHERE account_id = ?1 AND fts_rowid IS NULL)",
                      account_id);
      !r) {
    return r;
  }
  for (auto table : MESSAGE_CHILDREN) {
    // A table name cannot be a bound parameter, so it is formatted in from the constant list; the
    // account id stays bound.
    const std::string sql =
        fmt::format("DELETE FROM {} WHERE message_id IN (SELECT id FROM messages WHERE account_id = ?1)", table);
    if (auto r = db.run(sql, account_id); !r) return r;
  }
  for (auto table : ACCOUNT_TABLES) {
    if (auto r = db.run(fmt::format("DELETE FROM {} WHERE account_id = ?1", table), account_id); !r) return r;
  }
  if (auto r = store::delete_account_views(db, account_id); !r) return r;
  if (auto r = db.run("DELETE FROM accounts WHERE id = ?1", account_id); !r) return r;
  return tx->commit();
}

}  // namespace

// Turns each character into one ASCII character, at most 80 in all, keeping letters, digits and
// "-": "a.b@c" becomes "a_b_c". Slashes and dots become "_", so the result is one plain path
// component.
std::string safe_file_name(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < 80) {
    const std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // A kept character is ASCII and therefore a single byte, so copying the byte at its start
    // copies all of it.
    out.push_back(keep ? text[start] : '_');
    ++count;
  }
  // An empty name would make the caller's joined path mean the parent directory.
  return out.empty() ? "_" : out;
}

bool is_path_component(std::string_view id) { return is_single_component(id); }

void remove_under_data_dir(const fs::path& data_dir, const fs::path& path) { remove_inside(data_dir, path); }

// Relies on fs::remove failing for a directory that still has entries, which leaves it in place. A
// link to a directory is not of type directory here and stays too.
void remove_empty_dir_under_data_dir(const fs::path& data_dir, const fs::path& path) {
  auto safe = inside_data_dir(data_dir, path);
  if (!safe) return;
  std::error_code ec;
  if (fs::symlink_status(*safe, ec).type() == fs::file_type::directory) fs::remove(*safe, ec);
}

void remove_account_cache_dir(Engine& engine, std::string_view account_id) {
  remove_inside(engine.data_dir(), fs::path("files-cache") / safe_file_name(account_id));
}

// Collects the file paths, deletes the rows, then the files. A database failure returns before any
// file is touched, while file errors are not reported: success means the rows are gone.
Result<void> remove_account(Engine& engine, std::string_view account_id) {
  std::vector<std::string> files;
  {
    auto db = engine.db();
    auto collected = cached_files(db, account_id);
    if (!collected) return fail(collected.error());
    files = std::move(*collected);
    if (auto removed = delete_rows(db, account_id); !removed) return removed;
    (void)db.exec("PRAGMA secure_delete = ON; VACUUM;");
  }
  const fs::path& dir = engine.data_dir();
  for (const auto& file : files) remove_inside(dir, file);
  if (is_single_component(account_id)) {
    remove_inside(dir, fs::path("parts") / std::string(account_id));
    remove_inside(dir, fs::path("outgoing") / std::string(account_id));
  }
  // Needs no check of the id, because safe_file_name gives a usable component for whatever text it
  // gets.
  remove_account_cache_dir(engine, account_id);
  forget_session(engine, account_id);
  return {};
}

// Ids are collected first and removed after the block has given up its database handle, since
// remove_account takes one of its own.
Result<void> remove_stale_accounts(Engine& engine) {
  std::vector<std::string> stale;
  {
    auto db = engine.db();
    const std::int64_t cutoff = time::now_ms() - STALE_LOCK_MS;
    // A locked account without a recorded time reads as 0, the start of the epoch, and so counts
    // as locked long ago.
    auto listed = db.each("SELECT id, address, coalesce(locked_since, 0) FROM accounts WHERE state = 'locked'",
                          [&](const store::Statement& row) {
                            auto id = row.text(0);
                            auto address = row.text(1);
                            auto since = row.integer(2);
                            if (!id || !address || !since) return;
                            // Agent addresses go as soon as they are locked, whatever the age of
                            // the lock.
                            if (*since < cutoff || is_agent_address(*address)) stale.push_back(std::move(*id));
                          });
    if (!listed) return listed;
  }
  for (const auto& id : stale) {
    // The first failure ends the sweep; accounts not reached keep their locked state, so a later
    // call finds them again.
    if (auto removed = remove_account(engine, id); !removed) return removed;
  }
  return {};
}

}  // namespace kw::auth
