// First pages of the list views at the cost of their own rows.
//
// The views that sort by received time (all but "scheduled" and "snoozed") take their page from
// two kinds of rows: the plain ones, whose order is received_at and which an index walks newest
// first, and the few that the walk sets apart: rows with a snooze or a resurfaced time (ordered by
// the order's own expression) and, in the drafts view, scheduled drafts and the stored drafts a
// device draft stands for (never in the view). Their row ids come from small indexes that hold
// every column the views test, so the walk skips them without reading a message row, and the
// snoozed and resurfaced rows of the view are read with their order value from those indexes.
// Each account gives at most offset + limit walked rows (and the rows tied with the last one):
// a row it does not give has that many rows before it. The candidates are sorted as the view
// sorts them (the ids settle equal times, read only for the ties that reach the page) and the
// page is cut from them. The view's count and unread count come from message_counts, corrected by
// the snoozed inbox rows (due ones count) and the stored drafts a device draft stands for. A store
// holding an order value that is not an integer, an id that is not text, or a page far down a
// view, is read with the view's own statements.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "list/list.hpp"
#include "list/list_internal.hpp"
#include "store/store.hpp"

namespace kw::list {
namespace {

using store::Db;
using store::Statement;

// Deeper pages than this (offset + limit) are read with the view's own statements.
constexpr std::uint64_t FAST_DEPTH = 5000;

// A stored draft that "m.id NOT IN (SELECT server_id ...)" leaves out of the drafts view.
constexpr std::string_view LINKED_DRAFT =
    "(m.id IN (SELECT server_id FROM draft_sync WHERE server_id IS NOT NULL) OR (m.id IS NULL AND EXISTS "
    "(SELECT 1 FROM draft_sync WHERE server_id IS NOT NULL)))";

constexpr std::string_view ORDER_KEY =
    "coalesce(m.resurfaced_at, CASE WHEN m.snoozed_until <= ? THEN m.snoozed_until END, m.received_at)";

// The index that walks a view's plain rows in received order for one account.
std::string_view walk_index(const ViewSpec& view) {
  if (view.folder == "starred") return "idx_messages_starred";
  if (view.label) return "idx_messages_label";
  if (view.filter == "unread") return "idx_messages_unread";
  if (view.filter == "starred") return "idx_messages_starred";
  return "idx_messages_list";
}

// Reads one candidate row (rowid, order value); false when the order value is not an integer.
Result<bool> read_candidate(const Statement& st, std::vector<Candidate>& out) {
  auto rowid = st.integer(0);
  if (!rowid) return fail(rowid.error());
  auto key = st.integer(1);
  if (!key) return false;
  out.push_back({*rowid, *key});
  return true;
}

// The rows of one account that the walk sets apart. Rows outside the view's folder never meet
// the walk, so the folder narrows the read where the view has one.
Result<std::unordered_set<std::int64_t>> set_apart(Db& db, const std::string& account_id, const ViewSpec& view) {
  const bool one_folder = view.folder != "starred";
  const std::string_view in_folder = one_folder ? " AND folder = ?2" : "";
  std::string sql = fmt::format(
      "SELECT rowid FROM messages INDEXED BY idx_messages_snoozed WHERE account_id = ?1{0} AND snoozed_until IS "
      "NOT NULL UNION ALL SELECT rowid FROM messages INDEXED BY idx_messages_resurfaced WHERE account_id = ?1{0} "
      "AND resurfaced_at IS NOT NULL",
      in_folder);
  if (view.folder == "drafts") {
    // Not in the view: scheduled drafts, and the stored drafts a device draft stands for, found
    // from the short draft_sync ("+" keeps the planner off the folder index); a row without an id
    // is outside "NOT IN" as soon as one server id is listed.
    sql +=
        " UNION ALL SELECT rowid FROM messages INDEXED BY idx_messages_scheduled WHERE account_id = ?1 "
        "AND folder = ?2 AND scheduled_at IS NOT NULL"
        " UNION ALL SELECT m.rowid FROM draft_sync d CROSS JOIN messages m ON m.id = d.server_id "
        "WHERE d.server_id IS NOT NULL AND +m.account_id = ?1 AND +m.folder = ?2"
        " UNION ALL SELECT rowid FROM messages WHERE id IS NULL AND account_id = ?1 AND folder = ?2 "
        "AND EXISTS (SELECT 1 FROM draft_sync WHERE server_id IS NOT NULL)";
  }
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, account_id);
  if (one_folder) st->bind(2, view.folder);
  std::vector<std::int64_t> rowids;
  if (auto read = read_rowids(*st, rowids); !read) return fail(read.error());
  return std::unordered_set<std::int64_t>(rowids.begin(), rowids.end());
}

// Steps a statement of (rowid, order value) in the view's order, skipping the rows set apart,
// until `depth` rows and those tied with the last; false when an order value is not an integer.
Result<bool> take_rows(Statement& st, std::uint64_t depth, const std::unordered_set<std::int64_t>& apart,
                       std::vector<Candidate>& out) {
  std::uint64_t taken = 0;
  while (depth > 0) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto rowid = st.integer(0);
    if (!rowid) return fail(rowid.error());
    if (apart.contains(*rowid)) continue;
    auto key = st.integer(1);
    if (!key) return false;
    if (taken == depth && *key != out.back().key) break;
    out.push_back({*rowid, *key});
    if (taken < depth) ++taken;
  }
  return true;
}

// The candidates of one account: false when the view's own statements must answer.
Result<bool> account_candidates(Db& db, const std::string& account_id, const ViewSpec& view, std::int64_t now,
                                std::uint64_t depth, std::vector<Candidate>& out) {
  const std::string ids[] = {account_id};
  const ViewSql sql = view_sql(ids, view, now);
  auto apart = set_apart(db, account_id, view);
  if (!apart) return fail(apart.error());
  {
    // Newest first, skipping the rows set apart, until `depth` rows and those tied with the last.
    auto st =
        db.prepare(fmt::format("SELECT m.rowid, m.received_at FROM messages m INDEXED BY {} WHERE {} "
                               "ORDER BY m.received_at DESC",
                               walk_index(view), sql.walk_where));
    if (!st) return fail(st.error());
    bind_params(*st, sql.walk_params, 1);
    auto taken = take_rows(*st, depth, *apart, out);
    if (!taken || !*taken) return taken;
  }
  for (const auto& [index, condition] : {std::pair{"idx_messages_snoozed", "m.snoozed_until IS NOT NULL"},
                                         std::pair{"idx_messages_resurfaced", "m.resurfaced_at IS NOT NULL"}}) {
    auto st = db.prepare(fmt::format("SELECT m.rowid, {} FROM messages m INDEXED BY {} WHERE {} AND {}", ORDER_KEY,
                                     index, sql.where, condition));
    if (!st) return fail(st.error());
    st->bind(1, now);
    bind_params(*st, sql.params, 2);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto read = read_candidate(*st, out);
      if (!read || !*read) return read;
    }
  }
  return true;
}

// The conditions of message_counts that pick a view's rows, with their parameters after the ids.
struct CountSql {
  std::string where;
  std::vector<Param> params;
};

CountSql count_sql(std::span<const std::string> account_ids, const ViewSpec& view) {
  CountSql out;
  out.where = fmt::format("account_id IN ({})", placeholders(account_ids.size()));
  for (const auto& id : account_ids) out.params.emplace_back(id);
  if (view.folder == "scheduled") {
    out.where += " AND folder = 'drafts' AND scheduled = 1";
  } else if (view.folder == "inbox") {
    out.where += " AND folder = 'inbox' AND snoozed = 0";
  } else if (view.folder == "starred") {
    out.where += " AND starred = 1 AND folder != 'trash'";
  } else if (view.folder == "drafts") {
    out.where += " AND folder = 'drafts' AND scheduled = 0";
  } else {
    out.where += " AND folder = ?";
    out.params.emplace_back(view.folder);
  }
  if (view.filter == "attachments") {
    out.where += " AND has_attach = 1";
  } else if (view.filter == "starred") {
    out.where += " AND starred = 1";
  } else if (view.filter == "unread") {
    out.where += " AND unread = 1";
  }
  if (view.label) {
    out.where += " AND has_label = 1 AND label = ?";
    out.params.emplace_back(*view.label);
  }
  return out;
}

Result<void> add_count(Db& db, const std::string& sql, std::span<const Param> params, std::uint64_t& total,
                       std::uint64_t& unread, bool subtract) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  bind_params(*st, params, 1);
  auto row = st->step();
  if (!row) return fail(row.error());
  std::uint64_t n = 0, u = 0;
  if (*row) {
    if (auto read = read_count(*st, n, u); !read) return read;
  }
  if (subtract) {
    total -= std::min(total, n);
    unread -= std::min(unread, u);
  } else {
    total += n;
    unread += u;
  }
  return {};
}

Result<void> view_count(Db& db, std::span<const std::string> account_ids, const ViewSpec& view, std::int64_t now,
                        StoredView& out) {
  const CountSql counted = count_sql(account_ids, view);
  if (auto ok = add_count(
          db, "SELECT coalesce(sum(n), 0), coalesce(sum(unread_sum), 0) FROM message_counts WHERE " + counted.where,
          counted.params, out.total, out.unread, false);
      !ok) {
    return ok;
  }
  const ViewSql sql = view_sql(account_ids, view, now);
  if (view.folder == "inbox") {
    // The snoozed inbox rows whose snooze has ended belong to the view.
    return add_count(db,
                     "SELECT count(*), coalesce(sum(m.unread), 0) FROM messages m INDEXED BY idx_messages_snoozed "
                     "WHERE " +
                         sql.where + " AND m.snoozed_until IS NOT NULL",
                     sql.params, out.total, out.unread, false);
  }
  if (view.folder == "drafts") {
    // The stored drafts that device drafts stand for are not in the view (nor is a row without
    // an id once a server id is listed: "NOT IN" is then unknown for it).
    std::string linked = sql.where;
    constexpr std::string_view NOT_IN = "m.id NOT IN (SELECT server_id FROM draft_sync WHERE server_id IS NOT NULL)";
    linked.replace(linked.find(NOT_IN), NOT_IN.size(), LINKED_DRAFT);
    // Only the id leads to the few linked rows: "+" keeps the planner off the folder index.
    linked.replace(0, std::string_view("m.account_id").size(), "+m.account_id");
    constexpr std::string_view FOLDER = "m.folder = ?";
    if (const auto at = linked.find(FOLDER); at != std::string::npos) linked.insert(at, "+");
    return add_count(db, "SELECT count(*), coalesce(sum(m.unread), 0) FROM messages m WHERE " + linked, sql.params,
                     out.total, out.unread, true);
  }
  return {};
}

// The page's rows, the counts and whether older mail waits at the service; none when the page
// is to be read with the view's own statements.
Result<std::optional<StoredView>> finish_view(Db& db, std::span<const std::string> account_ids, const ViewSpec& view,
                                              std::int64_t now, std::vector<Candidate>& candidates, bool ascending) {
  auto page = cut_page(db, candidates, view.offset, view.limit, ascending);
  if (!page) return fail(page.error());
  if (!*page) return std::optional<StoredView>();
  StoredView out;
  auto rows = load_rows(db, **page);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  if (view.folder == "scheduled") {
    const CountSql counted = count_sql(account_ids, view);
    if (auto ok = add_count(
            db, "SELECT coalesce(sum(n), 0), coalesce(sum(unread_sum), 0) FROM message_counts WHERE " + counted.where,
            counted.params, out.total, out.unread, false);
        !ok) {
      return fail(ok.error());
    }
  } else if (auto counted = view_count(db, account_ids, view, now, out); !counted) {
    return fail(counted.error());
  }
  auto more = has_older(db, account_ids, view.folder);
  if (!more) return fail(more.error());
  out.has_more = *more;
  return std::optional<StoredView>(std::move(out));
}

// The page through the indexes and counts; none when the view's own statements must answer.
Result<std::optional<StoredView>> fast_view(Engine& engine, std::span<const std::string> account_ids,
                                            const ViewSpec& view, std::int64_t now) {
  const std::uint64_t depth = static_cast<std::uint64_t>(view.offset) + view.limit;
  if (depth > FAST_DEPTH) return std::optional<StoredView>();
  auto db = engine.db();
  auto read = db.begin_read();
  if (!read) return fail(read.error());
  std::vector<Candidate> candidates;
  for (const auto& id : account_ids) {
    auto found = account_candidates(db, id, view, now, depth, candidates);
    if (!found) return fail(found.error());
    if (!*found) return std::optional<StoredView>();
  }
  return finish_view(db, account_ids, view, now, candidates, false);
}

// The scheduled view, soonest first: each account's first offset + limit rows in the view's
// order with the rows tied with the last (the index holds every column the view reads), merged;
// the counts from message_counts.
Result<std::optional<StoredView>> scheduled_view(Engine& engine, std::span<const std::string> account_ids,
                                                 const ViewSpec& view, std::int64_t now) {
  const std::uint64_t depth = static_cast<std::uint64_t>(view.offset) + view.limit;
  if (depth > FAST_DEPTH) return std::optional<StoredView>();
  auto db = engine.db();
  auto read = db.begin_read();
  if (!read) return fail(read.error());
  std::vector<Candidate> candidates;
  for (const auto& id : account_ids) {
    const ViewSql sql = view_sql(std::span<const std::string>(&id, 1), view, now);
    auto st = db.prepare(
        fmt::format("SELECT m.rowid, m.scheduled_at FROM messages m INDEXED BY idx_messages_scheduled WHERE {} "
                    "ORDER BY m.scheduled_at ASC",
                    sql.where));
    if (!st) return fail(st.error());
    bind_params(*st, sql.params, 1);
    auto taken = take_rows(*st, depth, {}, candidates);
    if (!taken) return fail(taken.error());
    if (!*taken) return std::optional<StoredView>();
  }
  return finish_view(db, account_ids, view, now, candidates, true);
}

}  // namespace

Result<std::optional<std::vector<std::int64_t>>> cut_page(store::Db& db, std::vector<Candidate>& candidates,
                                                          std::size_t offset, std::size_t limit, bool ascending) {
  using Out = std::optional<std::vector<std::int64_t>>;
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.key != b.key) return ascending ? a.key < b.key : a.key > b.key;
    return a.rowid < b.rowid;
  });
  // A row may come through both small indexes.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.rowid == b.rowid; }),
                   candidates.end());
  const std::size_t begin = std::min(offset, candidates.size());
  const std::size_t end = std::min(begin + limit, candidates.size());
  // The runs of equal keys that reach into [begin, end).
  std::vector<std::pair<std::size_t, std::size_t>> ties;
  nlohmann::json tied = nlohmann::json::array();
  for (std::size_t i = 0; i < candidates.size() && i < end;) {
    std::size_t j = i + 1;
    while (j < candidates.size() && candidates[j].key == candidates[i].key) ++j;
    if (j - i > 1 && j > begin) {
      ties.emplace_back(i, j);
      for (std::size_t k = i; k < j; ++k) tied.push_back(candidates[k].rowid);
    }
    i = j;
  }
  if (!ties.empty()) {
    std::unordered_map<std::int64_t, std::string> ids;
    bool all_text = true;
    auto read = db.each(
        "SELECT rowid, id FROM messages WHERE rowid IN (SELECT value FROM json_each(?1))",
        [&](const store::Statement& row) -> Result<void> {
          auto rowid = row.integer(0);
          if (!rowid) return fail(rowid.error());
          auto id = row.text(1);
          if (!id) {
            all_text = false;
            return {};
          }
          ids.emplace(*rowid, std::move(*id));
          return {};
        },
        tied.dump());
    if (!read) return fail(read.error());
    if (!all_text || ids.size() != tied.size()) return Out();
    for (const auto& [from, to] : ties) {
      std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(from),
                candidates.begin() + static_cast<std::ptrdiff_t>(to),
                [&](const Candidate& a, const Candidate& b) { return ids.at(a.rowid) < ids.at(b.rowid); });
    }
  }
  std::vector<std::int64_t> page;
  page.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) page.push_back(candidates[i].rowid);
  return Out(std::move(page));
}

Result<std::vector<MessageSummary>> load_rows(store::Db& db, std::span<const std::int64_t> rowids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto rowid : rowids) list.push_back(rowid);
  // The page's order is the list's: the rows are looked up in it one by one. The position comes
  // last, after the summary columns, so the order can be checked. The conversations' columns
  // are read afterwards, once for each conversation, and the accounts' addresses once for the
  // page (a join would look the account up again for every row): a row whose account is not
  // stored is left out, as the join leaves it out.
  static const std::string sql =
      fmt::format("SELECT {}, j.key FROM json_each(?1) j CROSS JOIN messages m ON m.rowid = j.value",
                  store::summary_columns_but_thread_and_address);
  constexpr int POSITION = 27;
  std::unordered_map<std::string, Result<std::string>> addresses;
  {
    auto read = db.each("SELECT id, address FROM accounts", [&](const store::Statement& row) {
      auto id = row.raw_text(0);
      if (id) addresses.try_emplace(std::string(*id), row.text(1));
    });
    if (!read) return fail(read.error());
  }
  std::vector<MessageSummary> out;
  out.reserve(rowids.size());
  std::vector<std::int64_t> positions;
  positions.reserve(rowids.size());
  {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, list.dump());
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      const auto account = st->raw_text(1);
      const auto address = account ? addresses.find(std::string(*account)) : addresses.end();
      if (address == addresses.end()) continue;
      if (!address->second) return fail(address->second.error());
      auto row = store::map_summary_row(*st);
      if (!row) return fail(row.error());
      row->account_address = *address->second;
      auto position = st->integer(POSITION);
      if (!position) return fail(position.error());
      out.push_back(std::move(*row));
      positions.push_back(*position);
    }
  }
  if (!std::is_sorted(positions.begin(), positions.end())) {
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    std::vector<MessageSummary> sorted;
    sorted.reserve(out.size());
    for (const auto i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  if (auto threads = fill_thread_columns(db, out); !threads) return fail(threads.error());
  return out;
}

Result<void> fill_thread_columns(store::Db& db, std::span<MessageSummary> rows) {
  // Each conversation of the page once, in the order of the tables the lookups read, so one
  // lookup finds the pages of the next mostly in the processor's caches.
  struct Conversation {
    std::uint32_t count = 1;
    bool has_me = false;
  };
  std::map<std::pair<std::string_view, std::string_view>, Conversation> threads;
  for (const auto& row : rows) {
    if (row.thread_id) threads.try_emplace({row.account_id, *row.thread_id});
  }
  // The summary's conversation columns: the stored messages of the conversation and those in
  // sent from thread_counts (what their count over messages gives), the service's facts read
  // once (the account and conversation are the key of both tables, so each gives one row at most).
  // One statement for each batch of an account's conversations.
  static const std::string sql = fmt::format(
      "SELECT v.column1, max(coalesce(c.n, 0), coalesce(f.message_count, 0)), "
      "(coalesce(c.sent, 0) > 0 OR coalesce(f.has_me, 0) = 1) "
      "FROM (VALUES {}) v LEFT JOIN thread_counts c ON c.account_id = ?1 AND c.thread_id = v.column2 "
      "LEFT JOIN thread_facts f INDEXED BY idx_thread_facts_summary ON f.account_id = ?1 AND f.thread_id = v.column2 "
      "WHERE v.column2 IS NOT NULL",
      key_slots(2));
  std::vector<std::string_view> keys;
  std::vector<Conversation*> of_key;
  for (auto it = threads.begin(); it != threads.end();) {
    const std::string_view account = it->first.first;
    keys.clear();
    of_key.clear();
    for (; it != threads.end() && it->first.first == account; ++it) {
      keys.push_back(it->first.second);
      of_key.push_back(&it->second);
    }
    auto read =
        each_key_batch(db, sql, account, keys, [&](std::size_t at, const store::Statement& row) -> Result<void> {
          auto count = row.integer(1);
          if (!count) return fail(count.error());
          auto has_me = row.integer(2);
          if (!has_me) return fail(has_me.error());
          of_key[at]->count = store::thread_count_of(*count);
          of_key[at]->has_me = *has_me != 0;
          return {};
        });
    if (!read) return fail(read.error());
  }
  for (auto& row : rows) {
    if (!row.thread_id) continue;
    const Conversation& thread = threads.at({row.account_id, *row.thread_id});
    row.thread_count = thread.count;
    row.thread_has_me = thread.has_me;
  }
  return {};
}

Result<StoredView> first_page_view(Engine& engine, std::span<const std::string> account_ids, const ViewSpec& view,
                                   std::int64_t now) {
  // The views that sort by their own time hold few rows, each in its small index.
  if (view.folder == "scheduled") {
    auto scheduled = scheduled_view(engine, account_ids, view, now);
    if (!scheduled) return fail(scheduled.error());
    if (*scheduled) return std::move(**scheduled);
    return stored_view(engine, account_ids, view, now, "idx_messages_scheduled");
  }
  if (view.folder == "snoozed") return stored_view(engine, account_ids, view, now, "idx_messages_snoozed");
  auto fast = fast_view(engine, account_ids, view, now);
  if (!fast) return fail(fast.error());
  if (*fast) return std::move(**fast);
  return stored_view(engine, account_ids, view, now);
}

}  // namespace kw::list
