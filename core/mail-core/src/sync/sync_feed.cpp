// Account sync: the change feed, then the folder passes its outcome asks for.
#include "auth/auth.hpp"
#include "list/list.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace kw::sync {
namespace {

// How the feed step ends.
enum class FeedOutcome {
  FeedDone,    // followed from a stored cursor
  InboxOnly,   // the feed is not usable now
  AllFolders,  // started without a cursor, or the service asked for a reset
};

// Applies one feed page: rows held under another account move to this one first, then every row
// is written in one batch; entries without a row are removals. True when the store changed.
Result<bool> apply_feed_page(Engine& engine, const std::string& account_id, const api::ChangesResponse& page,
                             std::int64_t asked_at, std::vector<std::string>& new_ids) {
  bool changed = false;
  const auto rows = changed_messages(page.changes);
  if (!rows.empty()) {
    if (auto moved = store::move_rows_to_account(engine.store(), account_id, rows); !moved) return fail(moved.error());
    auto fresh = store::apply_message_rows(engine.store(), account_id, rows, asked_at);
    if (!fresh) return fail(fresh.error());
    new_ids.insert(new_ids.end(), fresh->begin(), fresh->end());
    // Set for every batch with rows, even when none of them is new, so a page that only updates
    // stored messages still counts as a change.
    changed = true;
  }
  for (const auto& entry : page.changes) {
    if (entry.message) continue;
    auto removed = remove_message_from_feed(engine, account_id, entry.id);
    if (!removed) return fail(removed.error());
    changed = changed || *removed;
  }
  return changed;
}

// Follows the feed page by page, storing the cursor after each applied page, and tells
// sync_account which folder passes are still needed. Events and announcements for the whole run
// wait until the loop has ended well; an error leaves early with the cursor of the last page that
// was stored.
Result<FeedOutcome> feed_step(Engine& engine, const std::string& account_id, const std::stop_token& stop) {
  auto state = load_feed_state(engine, account_id);
  if (!state) return fail(state.error());
  if (time::now_ms() < state->unsupported_until) return FeedOutcome::InboxOnly;

  std::optional<std::string> cursor = state->cursor;
  // Fixed before the loop because `cursor` is overwritten with each page's cursor and could no
  // longer tell a fresh start from a resumed one.
  const bool started_fresh = !cursor;
  std::vector<std::string> new_ids;
  bool changed = false;
  // A resumed feed reads at most 10 pages of 200, so 2000 changes a call. If more remain, the step
  // still ends as FeedDone and the next sync resumes from the stored cursor.
  for (int pages = 1; pages <= MAX_FEED_PAGES; ++pages) {
    // Taken before the request and anew for each page, so it is no later than the state the answer
    // describes.
    const std::int64_t asked_at = time::now_ms();
    auto page = auth::authed_send(
        engine, account_id, [&](const std::string& token) { return fetch_changes(engine.api(), token, cursor, stop); },
        stop);
    if (!page) {
      const ApiError& error = page.error();
      // Both codes drop the stored cursor and fall back to the inbox pass. After "invalid_cursor"
      // the mark is 0, so the next sync asks at once without a cursor and ends in AllFolders;
      // after "not_found" the feed is left alone for 21,600,000 ms from now.
      if (error.code == "invalid_cursor" || error.code == "not_found") {
        const std::int64_t until =
            error.code == "not_found" ? time::saturating_add(time::now_ms(), FEED_UNSUPPORTED_MS) : 0;
        if (auto saved = save_feed_state(engine, account_id, std::nullopt, until); !saved) return fail(saved.error());
        return FeedOutcome::InboxOnly;
      }
      if (!stop.stop_requested()) {
        engine.emit(events::SyncStatus{
            .account_id = account_id, .ok = false, .offline = error.kind == ErrorKind::Network, .at = time::now_ms()});
      }
      return fail(std::move(page.error()));
    }
    if (page->reset) {
      // The service asks for a fresh start: this page's changes are not applied, every synced
      // folder is passed instead.
      if (auto saved = save_feed_state(engine, account_id, page->cursor, 0); !saved) return fail(saved.error());
      return FeedOutcome::AllFolders;
    }
    auto applied = apply_feed_page(engine, account_id, *page, asked_at, new_ids);
    if (!applied) return fail(applied.error());
    changed = changed || *applied;
    // The cursor moves only after the page has been applied. If applying fails, the old cursor
    // stays and the next sync reads the same page again; saving first would skip its changes.
    if (auto saved = save_feed_state(engine, account_id, page->cursor, 0); !saved) return fail(saved.error());
    cursor = page->cursor;
    // A fresh start reads one page: the folder passes that follow bring the rest.
    if (started_fresh || !page->has_more) break;
  }
  // Leaves before the sync time, announcement and events below, since the folder passes that
  // follow write and emit their own.
  if (started_fresh) return FeedOutcome::AllFolders;

  {
    auto db = engine.db();
    if (auto r = db.run("UPDATE accounts SET last_sync_at = ?2 WHERE id = ?1", account_id, time::now_ms()); !r) {
      return fail(r.error());
    }
  }
  // The ids may belong to any folder; announce_new_mail keeps only those still unread in the
  // inbox.
  if (!new_ids.empty()) {
    if (auto announced = announce_new_mail(engine, account_id, new_ids); !announced) return fail(announced.error());
  }
  // Sent only if some page stored or removed something, while the syncStatus after it goes out
  // even for an empty feed.
  if (changed) engine.emit(events::MessagesChanged{.account_id = account_id});
  engine.emit(events::SyncStatus{.account_id = account_id, .ok = true, .offline = false, .at = time::now_ms()});
  return FeedOutcome::FeedDone;
}

}  // namespace

Result<void> sync_account(Engine& engine, std::string_view account_id, std::stop_token stop) {
  const std::string id(account_id);
  auto outcome = feed_step(engine, id, stop);
  if (!outcome) return fail(outcome.error());
  switch (*outcome) {
    case FeedOutcome::InboxOnly: return sync_folder(engine, id, "inbox", stop);
    case FeedOutcome::FeedDone: {
      auto seeded = [&] {
        auto db = engine.db();
        return db.one(
            "SELECT inbox_seeded FROM accounts WHERE id = ?1",
            [](const store::Statement& row) { return row.integer(0); }, id);
      }();
      if (!seeded) return fail(seeded.error());
      // A missing account row reads as not seeded, so the inbox pass runs and its own account
      // check reports the error.
      if (seeded->value_or(0) != 0) return {};
      return sync_folder(engine, id, "inbox", stop);
    }
    case FeedOutcome::AllFolders: {
      // The inbox goes first and its failure ends the sync before any other folder is tried.
      if (auto inbox = sync_folder(engine, id, "inbox", stop); !inbox) return inbox;
      auto folders = [&] {
        auto db = engine.db();
        return db.texts("SELECT folder FROM sync_state WHERE account_id = ?1 AND folder != 'inbox'", id);
      }();
      if (!folders) return fail(folders.error());
      for (const auto& folder : *folders) {
        // A stop between folders ends the loop and still returns success, as the inbox pass is
        // already complete.
        if (stop.stop_requested()) break;
        // A view's position stored by an older version names no folder to pass.
        if (list::is_view_name(folder)) continue;
        (void)sync_folder(engine, id, folder, stop);
      }
      return {};
    }
  }
  return {};
}

Result<FeedState> load_feed_state(Engine& engine, std::string_view account_id) {
  auto db = engine.db();
  auto row = db.one(
      "SELECT cursor, unsupported_until FROM feed_state WHERE account_id = ?1",
      [](const store::Statement& st) -> Result<FeedState> {
        auto cursor = st.optional_text(0);
        if (!cursor) return fail(cursor.error());
        auto until = st.integer(1);
        if (!until) return fail(until.error());
        return FeedState{.cursor = std::move(*cursor), .unsupported_until = *until};
      },
      account_id);
  if (!row) return fail(row.error());
  // Without a row the default state has no cursor and a mark of 0, which makes feed_step start
  // afresh at once.
  return std::move(*row).value_or(FeedState{});
}

Result<void> save_feed_state(Engine& engine, std::string_view account_id, const std::optional<std::string>& cursor,
                             std::int64_t unsupported_until) {
  auto db = engine.db();
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  // Checked inside the transaction, so the account cannot disappear between the check and the
  // insert. Returning here skips the commit.
  if (auto signed_in = store::require_account_row(db, account_id); !signed_in) return signed_in;
  // Both values are replaced together: passing no cursor clears the stored one, and passing 0
  // lifts an earlier unsupported mark.
  if (auto r = db.run("INSERT INTO feed_state (account_id, cursor, unsupported_until, last_feed_at) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(account_id) DO UPDATE SET cursor = excluded.cursor, "
                      "unsupported_until = excluded.unsupported_until, last_feed_at = excluded.last_feed_at",
                      account_id, cursor, unsupported_until, time::now_ms());
      !r) {
    return r;
  }
  return tx->commit();
}

api::ServiceResult<api::ChangesResponse> fetch_changes(const api::ApiClient& client, std::string_view token,
                                                       const std::optional<std::string>& cursor, std::stop_token stop) {
  return api::changes(client, token, cursor, FEED_PAGE_SIZE, stop);
}

std::vector<api::MessageRow> changed_messages(std::span<const api::ChangeEntry> entries) {
  std::vector<api::MessageRow> rows;
  for (const auto& entry : entries) {
    if (entry.message) rows.push_back(*entry.message);
  }
  return rows;
}

Result<bool> remove_message_from_feed(Engine& engine, std::string_view account_id, std::string_view message_id) {
  {
    auto db = engine.db();
    auto mine =
        db.integer("SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1 AND account_id = ?2)", message_id, account_id);
    if (!mine) return fail(mine.error());
    // A message that is unknown here or held under another account is left untouched, and the
    // false keeps it from counting as a change. The check is needed because the deletes below go
    // by message id alone.
    if (*mine == 0) return false;
  }
  if (auto deleted = store::delete_message(engine.store(), message_id); !deleted) return fail(deleted.error());
  auto db = engine.db();
  if (auto r = db.run("DELETE FROM pending_ops WHERE message_id = ?1", message_id); !r) return fail(r.error());
  return true;
}

}  // namespace kw::sync
