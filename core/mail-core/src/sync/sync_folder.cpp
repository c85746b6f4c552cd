// The folder pass and the new-mail announcement.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "auth/auth.hpp"
#include "compose/compose.hpp"
#include "draft_sync/draft_sync.hpp"
#include "kw_base/log.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace kw::sync {
namespace {

// What one pass has learnt so far.
struct Pass {
  std::string account_id;
  std::string folder;
  bool seeding = false;
  int pages = 0;
  std::uint64_t fetched = 0;
  std::optional<std::string> cursor;  // of the next page; after the last, the stored position
  bool has_more = false;
  std::vector<std::string> new_ids;
  std::set<std::string> first_ids;
  std::optional<std::int64_t> first_earliest;  // Unix ms
  std::vector<api::LabelView> labels;
  std::vector<api::MessageRow> draft_rows;  // every row of a "drafts" pass
  std::int64_t started_mono = 0;
};

void collect_row_ids(std::span<const api::MessageRow> rows, std::set<std::string>& ids) {
  for (const auto& row : rows) ids.insert(row.id);
}

// The smallest receivedAt of the rows (Unix ms), starting from `from`.
std::optional<std::int64_t> earliest_received_at(std::span<const api::MessageRow> rows,
                                                 std::optional<std::int64_t> from = std::nullopt) {
  for (const auto& row : rows) {
    const std::int64_t at = row.received_at.unix_ms();
    if (!from || at < *from) from = at;
  }
  return from;
}

// The ids of `ids`, in order, that are in neither set.
std::vector<std::string> keep_unknown_ids(const std::vector<std::string>& ids, const std::set<std::string>& one,
                                          const std::set<std::string>& other) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!one.contains(id) && !other.contains(id)) out.push_back(id);
  }
  return out;
}

// The service no longer has the message: code "not_found", or "not found" in its message.
bool gone_at_service(const ApiError& error) {
  return error.code == "not_found" || error.message.find("not found") != std::string::npos;
}

Result<bool> is_seeding_pass(Engine& engine, std::string_view account_id, std::string_view folder) {
  auto db = engine.db();
  auto seeded = db.one(
      "SELECT inbox_seeded FROM accounts WHERE id = ?1", [](const store::Statement& row) { return row.integer(0); },
      account_id);
  if (!seeded) return fail(seeded.error());
  return folder == "inbox" && seeded->value_or(0) == 0;
}

// A page could not be had: the warning and syncStatus, unless the caller stopped the pass.
ApiError page_failure(Engine& engine, const Pass& pass, ApiError error, const std::stop_token& stop) {
  if (stop.stop_requested()) return error;
  KW_WARN(LOG_TARGET, "sync failed", {"account", pass.account_id}, {"folder", pass.folder},
          {"code", std::string_view(error.code)}, {"reason", std::string_view(error.message)});
  engine.emit(events::SyncStatus{
      .account_id = pass.account_id, .ok = false, .offline = error.kind == ErrorKind::Network, .at = time::now_ms()});
  return error;
}

// Whether another page follows the one just read.
bool read_on(const Pass& pass, const api::ListResponse& page, const std::optional<std::string>& next,
             std::size_t fresh) {
  if (!pass.has_more || !next) return false;
  if (pass.seeding) {
    if (pass.fetched >= SEED_ROWS) return false;
    const auto oldest = earliest_received_at(page.items);
    return oldest && *oldest > time::now_ms() - SEED_AGE_MS;
  }
  return fresh > 0 && pass.pages < MAX_PASS_PAGES;
}

Result<void> read_pages(Engine& engine, Pass& pass, const std::stop_token& stop) {
  for (;;) {
    const api::MessageListParams params{.folder = pass.folder,
                                        .search = std::nullopt,
                                        .label = std::nullopt,
                                        .cursor = pass.cursor,
                                        .limit = PAGE_SIZE};
    const std::int64_t asked_at = time::now_ms();
    auto page = auth::authed_send(
        engine, pass.account_id,
        [&](const std::string& token) { return api::list_messages(engine.api(), token, params, stop); }, stop);
    if (!page) return fail(page_failure(engine, pass, std::move(page.error()), stop));

    ++pass.pages;
    if (pass.pages == 1) {
      pass.labels = page->labels;
      if (page->attachment_limits) {
        auto db = engine.db();
        (void)store::set_setting(db, "attachment_limits", api::AttachmentLimits::serialize(*page->attachment_limits));
      }
      collect_row_ids(page->items, pass.first_ids);
      pass.first_earliest = earliest_received_at(page->items);
    }
    auto fresh = store::apply_message_rows(engine.store(), pass.account_id, page->items, asked_at);
    if (!fresh) return fail(fresh.error());
    if (pass.folder == "drafts") pass.draft_rows.insert(pass.draft_rows.end(), page->items.begin(), page->items.end());
    pass.fetched += page->items.size();
    std::optional<std::string> next;
    pass.has_more = page->page && page->page->has_more;
    if (page->page) next = page->page->cursor;
    pass.new_ids.insert(pass.new_ids.end(), fresh->begin(), fresh->end());
    pass.cursor = next;
    if (!read_on(pass, *page, next, fresh->size())) return {};
  }
}

// The folder's list position, the account's sync time (and seeded mark) and the labels, in one
// transaction that writes nothing once the account is gone.
Result<void> write_position(Engine& engine, const Pass& pass) {
  auto db = engine.db();
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  if (auto signed_in = store::require_account_row(db, pass.account_id); !signed_in) return signed_in;
  const std::int64_t now = time::now_ms();
  // One page of an ordinary pass says nothing about where the older mail begins: the stored
  // position stays unless there is none.
  const bool replace = pass.seeding || pass.pages >= 2;
  if (auto r = db.run("INSERT INTO sync_state (account_id, folder, last_sync, older_cursor, has_more) "
                      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(account_id, folder) DO UPDATE SET "
                      "last_sync = excluded.last_sync, "
                      "older_cursor = CASE WHEN older_cursor IS NULL OR ?6 THEN excluded.older_cursor "
                      "ELSE older_cursor END, "
                      "has_more = CASE WHEN older_cursor IS NULL OR ?6 THEN excluded.has_more ELSE has_more END",
                      pass.account_id, pass.folder, now, pass.cursor, pass.has_more, replace);
      !r) {
    return r;
  }
  if (auto r = db.run("UPDATE accounts SET last_sync_at = ?2 WHERE id = ?1", pass.account_id, now); !r) return r;
  if (pass.seeding) {
    if (auto r = db.run("UPDATE accounts SET inbox_seeded = 1 WHERE id = ?1", pass.account_id); !r) return r;
  }
  for (const auto& label : pass.labels) {
    if (auto r = db.run("INSERT INTO labels (account_id, name, color) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(account_id, name) DO UPDATE SET color = excluded.color",
                        pass.account_id, label.name, label.color);
        !r) {
      return r;
    }
  }
  return tx->commit();
}

// The local rows of the folder that the first page should have listed, by folder: the virtual
// folders select as the service does. ?1 account, ?2 the first page's oldest time, ?3 folder,
// ?4 now.
struct PruneQuery {
  std::string_view folder;  // empty: every other folder
  std::string_view sql;
};
constexpr std::array<PruneQuery, 4> PRUNE_QUERIES{{
    {"scheduled",
     "SELECT id FROM messages WHERE account_id = ?1 AND received_at >= ?2 AND folder = 'drafts' AND scheduled_at IS "
     "NOT NULL AND ?3 IS NOT NULL AND ?4 IS NOT NULL"},
    {"starred",
     "SELECT id FROM messages WHERE account_id = ?1 AND received_at >= ?2 AND starred = 1 AND folder != 'trash' "
     "AND ?3 IS NOT NULL AND ?4 IS NOT NULL"},
    {"snoozed",
     "SELECT id FROM messages WHERE account_id = ?1 AND received_at >= ?2 AND folder = 'inbox' AND snoozed_until "
     "> ?4 AND ?3 IS NOT NULL AND ?4 IS NOT NULL"},
    {"",
     "SELECT id FROM messages WHERE account_id = ?1 AND received_at >= ?2 AND folder = ?3 AND scheduled_at IS NULL "
     "AND (snoozed_until IS NULL OR snoozed_until <= ?4) AND ?3 IS NOT NULL AND ?4 IS NOT NULL"},
}};

Result<std::vector<std::string>> prune_candidates(Engine& engine, const Pass& pass) {
  std::string_view sql = PRUNE_QUERIES.back().sql;
  for (const auto& q : PRUNE_QUERIES) {
    if (q.folder == pass.folder) sql = q.sql;
  }
  auto db = engine.db();
  auto listed = db.texts(sql, pass.account_id, pass.first_earliest.value_or(0), pass.folder, time::now_ms());
  if (!listed) return fail(listed.error());
  auto pending = db.texts("SELECT message_id FROM pending_ops WHERE message_id IS NOT NULL");
  if (!pending) return fail(pending.error());
  return keep_unknown_ids(*listed, pass.first_ids, std::set<std::string>(pending->begin(), pending->end()));
}

// Asks the service about each candidate (at most MAX_PRUNE_CHECKS): one it no longer has is
// deleted here, one it still has is rewritten from its current row.
Result<void> prune(Engine& engine, const Pass& pass, const std::stop_token& stop) {
  auto candidates = prune_candidates(engine, pass);
  if (!candidates) return fail(candidates.error());
  const std::size_t checks = std::min(candidates->size(), MAX_PRUNE_CHECKS);
  for (std::size_t i = 0; i < checks; ++i) {
    const std::string& id = (*candidates)[i];
    const std::int64_t asked_at = time::now_ms();
    auto detail = auth::authed_send(
        engine, pass.account_id, [&](const std::string& token) { return api::message(engine.api(), token, id, stop); },
        stop);
    if (!detail) {
      if (!gone_at_service(detail.error())) return fail(std::move(detail.error()));
      if (auto deleted = store::delete_message(engine.store(), id); !deleted) return deleted;
      continue;
    }
    auto rewritten = store::apply_message_rows(engine.store(), pass.account_id, std::span(&detail->row, 1), asked_at);
    if (!rewritten) return fail(rewritten.error());
  }
  return {};
}

// One device draft's link to its service copy.
struct DraftLink {
  std::string draft_id;
  std::string server_id;
  std::optional<std::string> server_version;
};

// The device drafts whose copies the pass listed with a new version are pulled; so are those
// whose copies a complete listing no longer holds (moved or gone), when they have no change of
// their own and are not in the outbox.
Result<void> hand_over_drafts(Engine& engine, const Pass& pass, const std::stop_token& stop) {
  std::vector<DraftLink> links;
  {
    auto db = engine.db();
    auto listed = db.each(
        "SELECT draft_id, server_id, server_version FROM draft_sync WHERE account_id = ?1 AND server_id IS NOT NULL",
        [&](const store::Statement& row) {
          auto draft_id = row.text(0);
          auto server_id = row.text(1);
          auto version = row.optional_text(2);
          if (draft_id && server_id && version) links.push_back({*draft_id, *server_id, *version});
        },
        pass.account_id);
    if (!listed) return fail(listed.error());
  }
  for (const auto& link : links) {
    auto draft = compose::draft(engine, link.draft_id);
    if (!draft) continue;
    const auto listed = std::find_if(pass.draft_rows.begin(), pass.draft_rows.end(),
                                     [&](const api::MessageRow& row) { return row.id == link.server_id; });
    if (listed != pass.draft_rows.end()) {
      if (link.server_version != time::utc_ms_text(listed->received_at.unix_ms())) {
        draft_sync::pull_server_draft(engine, *draft, stop);
      }
      continue;
    }
    if (pass.has_more) continue;
    auto row = compose::load_sync_row(engine, link.draft_id);
    if (!row || !*row) continue;
    auto pending = draft_sync::local_change_pending(engine, *draft, (*row)->pushed_at);
    if (!pending || *pending) continue;
    auto queued = draft_sync::in_outbox(engine, link.draft_id);
    if (!queued || *queued) continue;
    draft_sync::pull_server_draft(engine, *draft, stop);
  }
  return {};
}

}  // namespace

Result<void> sync_folder(Engine& engine, std::string_view account_id, std::string_view folder, std::stop_token stop) {
  Pass pass{.account_id = std::string(account_id), .folder = std::string(folder)};
  auto seeding = is_seeding_pass(engine, account_id, folder);
  if (!seeding) return fail(seeding.error());
  pass.seeding = *seeding;
  pass.started_mono = time::mono_ms();

  if (auto read = read_pages(engine, pass, stop); !read) return read;
  if (auto written = write_position(engine, pass); !written) return written;
  // The rows are stored and no later pass finds them new: whatever the prune check meets, the
  // pass announces them. A failed check is only reported; the next pass checks again.
  auto pruned = prune(engine, pass, stop);
  if (!pruned && stop.stop_requested()) return pruned;
  if (!pruned) {
    KW_WARN(LOG_TARGET, "prune check failed", {"account", account_id}, {"folder", folder},
            {"code", std::string_view(pruned.error().code)}, {"reason", std::string_view(pruned.error().message)});
  }
  if (pruned && folder == "drafts") {
    if (auto handed = hand_over_drafts(engine, pass, stop); !handed) return handed;
  }
  if (folder == "inbox" && !pass.seeding && !pass.new_ids.empty()) {
    if (auto announced = announce_new_mail(engine, account_id, pass.new_ids); !announced) return announced;
  }

  if (pruned) {
    KW_INFO(LOG_TARGET, "synced folder", {"account", account_id}, {"folder", folder}, {"fetched", pass.fetched},
            {"new", pass.new_ids.size()}, {"pages", pass.pages}, {"seeding", pass.seeding},
            {"ms", time::mono_ms() - pass.started_mono});
  }
  engine.emit(events::MessagesChanged{.account_id = pass.account_id});
  // syncStatus as for any pass that ends in the prune's failure.
  const bool offline = !pruned && pruned.error().kind == ErrorKind::Network;
  engine.emit(events::SyncStatus{
      .account_id = pass.account_id, .ok = pruned.has_value(), .offline = offline, .at = time::now_ms()});
  return pruned;
}

Result<void> announce_new_mail(Engine& engine, std::string_view account_id, std::span<const std::string> ids) {
  std::vector<NewMailItem> items;
  {
    // The account's address and switch alone: the account list's unread counts cost a scan of
    // the inbox, which a large mailbox would pay on every pass that brings mail.
    auto db = engine.db();
    struct Account {
      std::string address;
      bool notify = false;
    };
    auto account = db.one(
        "SELECT address, notify FROM accounts WHERE id = ?1",
        [](const store::Statement& row) -> Result<Account> {
          auto address = row.text(0);
          if (!address) return fail(address.error());
          auto notify = row.integer(1);
          if (!notify) return fail(notify.error());
          return Account{std::move(*address), *notify != 0};
        },
        account_id);
    if (!account) return fail(account.error());
    if (!*account) return fail(store::account_not_found());
    if (!(*account)->notify) return {};
    for (const auto& id : ids) {
      auto found = db.one(
          "SELECT from_name, from_addr, subject FROM messages WHERE id = ?1 AND folder = 'inbox' AND unread = 1",
          [&](const store::Statement& row) -> Result<NewMailItem> {
            auto name = row.text(0);
            if (!name) return fail(name.error());
            auto address = row.text(1);
            if (!address) return fail(address.error());
            auto subject = row.text(2);
            if (!subject) return fail(subject.error());
            return NewMailItem{.id = id,
                               .account_id = std::string(account_id),
                               .account_address = (*account)->address,
                               .from_name = name->empty() ? std::move(*address) : std::move(*name),
                               .subject = std::move(*subject)};
          },
          id);
      if (!found) return fail(found.error());
      if (*found) items.push_back(std::move(**found));
    }
  }
  if (!items.empty()) engine.emit(events::NewMail{.items = std::move(items)});
  return {};
}

}  // namespace kw::sync
