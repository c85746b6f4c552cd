// First pages of the list views at the cost of their own rows.
//
// The views that sort by received time (all but "scheduled" and "snoozed") take their page from
// two kinds of rows: the plain ones (no snooze, no resurfaced time), whose order is received_at
// and which an index walks newest first, so each account gives at most offset + limit of them
// (and the rows tied with the last one); and the few with a snooze or a resurfaced time, read
// apart through their own small indexes with the order's own expression. Any row of the page is
// among them: a plain row outside its account's first offset + limit plain rows has that many
// plain rows before it. They are sorted as the view sorts them and the page is cut from them. The
// view's count and unread count come from message_counts, corrected by the snoozed inbox rows
// (due ones count) and the stored drafts a device draft stands for (which the view leaves out).
// A store holding an order value that is not an integer, or a page far down a view, is read with
// the view's own statements.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "list.hpp"
#include "list_internal.hpp"
#include "store.hpp"

namespace kw::list {
namespace {

using store::Db;
using store::Statement;

// Deeper pages than this (offset + limit) are read with the view's own statements.
constexpr std::uint64_t FAST_DEPTH = 5000;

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

// Appends the rows of a candidate statement; false when an order value is not an integer.
Result<bool> read_candidates(Statement& st, std::vector<Candidate>& out) {
  for (;;) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) return true;
    auto rowid = st.integer(0);
    auto id = st.text(1);
    auto key = st.integer(2);
    if (!rowid || !id || !key) return false;
    out.push_back({*rowid, std::move(*id), *key});
  }
}

// The candidates of one account: false when the view's own statements must answer.
Result<bool> account_candidates(Db& db, const std::string& account_id, const ViewSpec& view, std::int64_t now,
                                std::uint64_t depth, std::vector<Candidate>& out) {
  const std::string ids[] = {account_id};
  const ViewSql sql = view_sql(ids, view, now);
  const std::string plain = fmt::format(
      "SELECT m.rowid, m.id, m.received_at FROM messages m INDEXED BY {} WHERE {} AND m.resurfaced_at IS NULL "
      "AND m.snoozed_until IS NULL",
      walk_index(view), sql.where);
  const std::size_t first = out.size();
  {
    auto st = db.prepare(plain + " ORDER BY m.received_at DESC LIMIT ?");
    if (!st) return fail(st.error());
    bind_params(*st, sql.params, 1);
    st->bind(static_cast<int>(sql.params.size()) + 1, static_cast<std::int64_t>(depth));
    auto read = read_candidates(*st, out);
    if (!read || !*read) return read;
  }
  if (out.size() - first == depth && depth > 0) {
    // Rows tied with the last one may sort before it by id.
    auto st = db.prepare(plain + " AND m.received_at = ?");
    if (!st) return fail(st.error());
    bind_params(*st, sql.params, 1);
    st->bind(static_cast<int>(sql.params.size()) + 1, out.back().key);
    std::vector<Candidate> tied;
    auto read = read_candidates(*st, tied);
    if (!read || !*read) return read;
    for (auto& t : tied) out.push_back(std::move(t));
  }
  for (const auto& [index, condition] : {std::pair{"idx_messages_snoozed", "m.snoozed_until IS NOT NULL"},
                                         std::pair{"idx_messages_resurfaced", "m.resurfaced_at IS NOT NULL"}}) {
    auto st = db.prepare(fmt::format("SELECT m.rowid, m.id, {} FROM messages m INDEXED BY {} WHERE {} AND {}",
                                     ORDER_KEY, index, sql.where, condition));
    if (!st) return fail(st.error());
    st->bind(1, now);
    bind_params(*st, sql.params, 2);
    auto read = read_candidates(*st, out);
    if (!read || !*read) return read;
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
    // The stored drafts that device drafts stand for are not in the view.
    std::string linked = sql.where;
    constexpr std::string_view NOT_IN = "m.id NOT IN (SELECT server_id";
    linked.replace(linked.find(NOT_IN), NOT_IN.size(), "m.id IN (SELECT server_id");
    // Only the id leads to the few linked rows: "+" keeps the planner off the folder index.
    linked.replace(0, std::string_view("m.account_id").size(), "+m.account_id");
    constexpr std::string_view FOLDER = "m.folder = ?";
    if (const auto at = linked.find(FOLDER); at != std::string::npos) linked.insert(at, "+");
    return add_count(db, "SELECT count(*), coalesce(sum(m.unread), 0) FROM messages m WHERE " + linked, sql.params,
                     out.total, out.unread, true);
  }
  return {};
}

// The page through the indexes and counts; none when the view's own statements must answer.
Result<std::optional<StoredView>> fast_view(Engine& engine, std::span<const std::string> account_ids,
                                            const ViewSpec& view, std::int64_t now) {
  const std::uint64_t depth = static_cast<std::uint64_t>(view.offset) + view.limit;
  if (depth > FAST_DEPTH) return std::optional<StoredView>();
  StoredView out;
  auto db = engine.db();
  std::vector<Candidate> candidates;
  for (const auto& id : account_ids) {
    auto read = account_candidates(db, id, view, now, depth, candidates);
    if (!read) return fail(read.error());
    if (!*read) return std::optional<StoredView>();
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.key != b.key ? a.key > b.key : a.id != b.id ? a.id < b.id : a.rowid < b.rowid;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.rowid == b.rowid; }),
                   candidates.end());
  const std::size_t begin = std::min<std::size_t>(view.offset, candidates.size());
  const std::size_t end = std::min<std::size_t>(begin + view.limit, candidates.size());
  auto rows = load_rows(db, std::span<const Candidate>(candidates).subspan(begin, end - begin));
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  if (auto counted = view_count(db, account_ids, view, now, out); !counted) return fail(counted.error());
  auto more = has_older(db, account_ids, view.folder);
  if (!more) return fail(more.error());
  out.has_more = *more;
  return std::optional<StoredView>(std::move(out));
}

// The scheduled view, soonest first: each account's first offset + limit rows in the view's
// order (the index gives the time, a short sort the id), merged; the counts from message_counts.
Result<std::optional<StoredView>> scheduled_view(Engine& engine, std::span<const std::string> account_ids,
                                                 const ViewSpec& view, std::int64_t now) {
  const std::uint64_t depth = static_cast<std::uint64_t>(view.offset) + view.limit;
  if (depth > FAST_DEPTH) return std::optional<StoredView>();
  auto db = engine.db();
  std::vector<Candidate> candidates;
  for (const auto& id : account_ids) {
    const ViewSql sql = view_sql(std::span<const std::string>(&id, 1), view, now);
    auto st = db.prepare(fmt::format(
        "SELECT m.rowid, m.id, m.scheduled_at FROM messages m INDEXED BY idx_messages_scheduled JOIN accounts a "
        "ON a.id = m.account_id WHERE {} ORDER BY {} LIMIT ?",
        sql.where, sql.order));
    if (!st) return fail(st.error());
    bind_params(*st, sql.params, 1);
    bind_params(*st, sql.order_params, static_cast<int>(sql.params.size()) + 1);
    st->bind(static_cast<int>(sql.params.size() + sql.order_params.size()) + 1, static_cast<std::int64_t>(depth));
    auto read = read_candidates(*st, candidates);
    if (!read) return fail(read.error());
    if (!*read) return std::optional<StoredView>();
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.key != b.key ? a.key < b.key : a.id < b.id; });
  const std::size_t begin = std::min<std::size_t>(view.offset, candidates.size());
  const std::size_t end = std::min<std::size_t>(begin + view.limit, candidates.size());
  StoredView out;
  auto rows = load_rows(db, std::span<const Candidate>(candidates).subspan(begin, end - begin));
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);
  const CountSql counted = count_sql(account_ids, view);
  if (auto ok = add_count(
          db, "SELECT coalesce(sum(n), 0), coalesce(sum(unread_sum), 0) FROM message_counts WHERE " + counted.where,
          counted.params, out.total, out.unread, false);
      !ok) {
    return fail(ok.error());
  }
  auto more = has_older(db, account_ids, view.folder);
  if (!more) return fail(more.error());
  out.has_more = *more;
  return std::optional<StoredView>(std::move(out));
}

}  // namespace

Result<std::vector<MessageSummary>> load_rows(store::Db& db, std::span<const Candidate> page) {
  nlohmann::json rowids = nlohmann::json::array();
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (std::size_t i = 0; i < page.size(); ++i) {
    rowids.push_back(page[i].rowid);
    by_id.emplace(page[i].id, i);
  }
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages m JOIN accounts a ON a.id = m.account_id "
      "WHERE m.rowid IN (SELECT value FROM json_each(?1))",
      store::summary_columns);
  std::vector<std::optional<MessageSummary>> slots(page.size());
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, rowids.dump());
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto row = store::map_summary_row(*st);
    if (!row) return fail(row.error());
    if (auto it = by_id.find(row->id); it != by_id.end()) slots[it->second] = std::move(*row);
  }
  std::vector<MessageSummary> out;
  out.reserve(page.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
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
