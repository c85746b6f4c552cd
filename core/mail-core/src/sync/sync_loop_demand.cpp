// Syncs on demand: `refresh` and the older pages of `load_older`.
#include "auth/auth.hpp"
#include "list/list.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace kw::sync {
namespace {

// The accounts an on-demand call covers: the one asked for (unchecked: an unknown or locked
// account fails in its own steps), else every active account.
Result<std::vector<std::string>> covered_accounts(Engine& engine, const std::optional<std::string>& account_id) {
  if (account_id) return std::vector<std::string>{*account_id};
  return auth::unlocked_account_ids(engine);
}

struct OlderPosition {
  std::optional<std::string> cursor;
  // A null has_more column is read as 0 too, so it means no older page.
  std::int64_t has_more = 0;
};

// Keeps three outcomes apart: an error, an empty optional when the folder has no sync_state row,
// and the stored position.
Result<std::optional<OlderPosition>> older_position(Engine& engine, std::string_view account_id,
                                                    std::string_view folder) {
  auto db = engine.db();
  return db.one(
      "SELECT older_cursor, has_more FROM sync_state WHERE account_id = ?1 AND folder = ?2",
      [](const store::Statement& row) -> Result<OlderPosition> {
        auto cursor = row.optional_text(0);
        if (!cursor) return fail(cursor.error());
        auto more = row.optional_integer(1);
        if (!more) return fail(more.error());
        return OlderPosition{std::move(*cursor), more->value_or(0)};
      },
      account_id, folder);
}

// One older page of one account's folder; true when the service has more after it.
Result<bool> load_older_page(Engine& engine, const std::string& account_id, std::string_view folder,
                             const std::string& cursor, const std::stop_token& stop) {
  const api::MessageListParams params{.folder = std::string(folder),
                                      .search = std::nullopt,
                                      .label = std::nullopt,
                                      .cursor = cursor,
                                      .limit = OLDER_PAGE_SIZE};
  // Read before the request goes out, so the time stored with the rows is not later than the
  // answer.
  const std::int64_t asked_at = time::now_ms();
  auto page = auth::authed_send(
      engine, account_id,
      [&](const std::string& token) { return api::list_messages(engine.api(), token, params, stop); }, stop);
  if (!page) return fail(std::move(page.error()));
  // The rows go in before the cursor moves. If this step fails, older_cursor still points at the
  // same page and the next call asks for it again.
  if (auto applied = store::apply_message_rows(engine.store(), account_id, page->items, asked_at); !applied) {
    return fail(applied.error());
  }
  std::optional<std::string> next;
  if (page->page) next = page->page->cursor;
  // A page without a cursor can't be continued, so has_more is stored as false even if the service
  // said true.
  const bool more = next.has_value() && page->page->has_more;
  auto db = engine.db();
  if (auto r = db.run("UPDATE sync_state SET older_cursor = ?3, has_more = ?4 WHERE account_id = ?1 AND folder = ?2",
                      account_id, folder, next, more);
      !r) {
    return fail(r.error());
  }
  return more;
}

}  // namespace

// Goes over every covered account even after a failure and returns the last error seen. If the
// first account fails and the second succeeds, the caller still gets the first one's error. With
// no accounts it succeeds.
Result<void> refresh(Engine& engine, const std::optional<std::string>& account_id, std::string_view folder,
                     std::stop_token stop) {
  auto ids = covered_accounts(engine, account_id);
  if (!ids) return fail(ids.error());
  std::optional<ApiError> last;
  for (const auto& id : *ids) {
    if (auto synced = sync_account(engine, id, stop); !synced) last = std::move(synced.error());
    // A view ("starred", ...) is no folder of the service: the account sync keeps the folders its
    // messages lie in.
    if (folder != "inbox" && !list::is_view_name(folder) &&
        (!feed_active(engine, id) || !folder_synced_before(engine, id, folder))) {
      // An error here replaces one from the account sync just before it.
      if (auto passed = sync_folder(engine, id, folder, stop); !passed) last = std::move(passed.error());
    }
  }
  if (last) return fail(std::move(*last));
  return {};
}

// Unlike refresh, this ends at the first error, so MessagesChanged is emitted only when no account
// failed. Pages stored for earlier accounts stay.
Result<bool> load_older(Engine& engine, const std::optional<std::string>& account_id, std::string_view folder,
                        std::stop_token stop) {
  auto ids = covered_accounts(engine, account_id);
  if (!ids) return fail(ids.error());
  bool more = false;
  for (const auto& id : *ids) {
    auto position = older_position(engine, id, folder);
    if (!position) return fail(position.error());
    // Skips an account whose folder was not synced yet, has no cursor, or is already at its end.
    if (!*position || !(*position)->cursor || (*position)->has_more != 1) continue;
    auto page = load_older_page(engine, id, folder, *(*position)->cursor, stop);
    if (!page) return fail(page.error());
    // True as soon as one account has more: true from the first and false from the second gives
    // true. The page is loaded on its own line above, so a true value doesn't skip later accounts.
    more = more || *page;
  }
  // Sent even when every account was skipped. It carries the account as asked for, so it is empty
  // for a call over all accounts.
  engine.emit(events::MessagesChanged{account_id});
  return more;
}

}  // namespace kw::sync
