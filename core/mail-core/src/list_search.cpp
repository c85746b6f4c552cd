// Local search: the typed words as prefix terms over the full-text index of the stored messages,
// the newest 200 matches of the active accounts.
//
// The full-text index gives its matches in rowid order, so the newest ones can only be known
// once every match is looked at. Looking each match up in messages costs a few microseconds; a
// common word matches a quarter of a large mailbox. So the matching full-text rowids are read
// first (cheap: the index alone), and then one of two plans answers:
// - few matches for the rows in scope: the matches are joined to their messages, sorted, cut;
// - many: the messages in scope are walked newest first through the indexes the lists use (one
//   walk per account and folder, merged by received time and then id, the order of the answer)
//   and each is kept when its full-text row is a match, until 200 are kept. A walk that takes
//   longer than the join would have taken gives way to it.
// Both end by reading the summaries of the page's rows only; a search with no more matches than
// a page holds reads them with the full statement at once. The walk reads a message's
// full-text row through its link (every writer links the row it writes); a walked row without a
// link, or whose linked full-text row names another message, or a received time that is not an
// integer sends the search to the join, which reads the index as it stands.
#include <algorithm>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "list.hpp"
#include "list_internal.hpp"
#include "store.hpp"

namespace kw::list {
namespace {

using store::Db;
using store::Statement;

constexpr std::size_t SEARCH_LIMIT = 200;

// Rough costs in tenths of a microsecond: joining one match to its message (and sorting it)
// against stepping a walk one message on.
constexpr std::uint64_t JOIN_COST = 30;
constexpr std::uint64_t WALK_COST = 6;

struct Scope {
  std::span<const std::string> account_ids;
  const std::optional<std::string>& folder;
};

std::string_view scope_condition(const Scope& scope) {
  if (!scope.folder) return "";
  return *scope.folder == "starred" ? " AND m.starred = 1" : " AND m.folder = ?";
}

// The matching full-text rowids, ascending.
Result<std::vector<std::int64_t>> matching_rowids(Db& db, const std::string& match) {
  std::vector<std::int64_t> out;
  auto read = db.each(
      "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1",
      [&](const Statement& row) -> Result<void> {
        auto rowid = row.integer(0);
        if (!rowid) return fail(rowid.error());
        out.push_back(*rowid);
        return {};
      },
      match);
  if (!read) return fail(read.error());
  // The index answers in rowid order; sorting again costs nothing then.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

// How many messages are in scope, from the view counts.
Result<std::int64_t> scope_size(Db& db, const Scope& scope) {
  std::string sql = fmt::format("SELECT coalesce(sum(n), 0) FROM message_counts WHERE account_id IN ({})",
                                placeholders(scope.account_ids.size()));
  if (scope.folder) sql += *scope.folder == "starred" ? " AND starred = 1" : " AND folder = ?";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  int index = 0;
  for (const auto& id : scope.account_ids) st->bind(++index, id);
  if (scope.folder && *scope.folder != "starred") st->bind(++index, *scope.folder);
  auto more = st->step();
  if (!more) return fail(more.error());
  return *more ? st->integer(0) : Result<std::int64_t>(0);
}

// The page's rows by joining the matches (the full-text rows already found, looked up by
// rowid rather than matched again) to their messages; none when a message matches twice (then
// only the full statement gives the answer as it stands).
Result<std::optional<std::vector<Candidate>>> joined_page(Db& db, const std::vector<std::int64_t>& hits,
                                                          const Scope& scope) {
  const std::string sql = fmt::format(
      "SELECT m.rowid, m.id FROM messages_fts f JOIN messages m ON m.id = f.message_id "
      "JOIN accounts a ON a.id = m.account_id WHERE f.rowid IN (SELECT value FROM json_each(?)) "
      "AND m.account_id IN ({}){} ORDER BY m.received_at DESC, m.id LIMIT {}",
      placeholders(scope.account_ids.size()), scope_condition(scope), SEARCH_LIMIT);
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  int index = 0;
  st->bind(++index, nlohmann::json(hits).dump());
  for (const auto& id : scope.account_ids) st->bind(++index, id);
  if (scope.folder && *scope.folder != "starred") st->bind(++index, *scope.folder);
  std::vector<Candidate> out;
  std::unordered_set<std::string> seen;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto rowid = st->integer(0);
    auto id = st->text(1);
    if (!rowid || !id) return std::optional<std::vector<Candidate>>();
    if (!seen.insert(*id).second) return std::optional<std::vector<Candidate>>();
    out.push_back({*rowid, std::move(*id), 0});
  }
  return std::optional<std::vector<Candidate>>(std::move(out));
}

// One walk over the messages of an account (and folder) newest first; the rows of one received
// time are handed out by id.
struct WalkRow {
  std::int64_t received_at;
  std::string id;
  std::int64_t rowid;
  std::optional<std::int64_t> fts_rowid;
};

class Walk {
 public:
  explicit Walk(Statement statement) : st_(std::move(statement)) {}

  // False when a row cannot be walked (a received time that is not an integer).
  Result<bool> start() { return advance(); }
  bool done() const { return at_ >= group_.size(); }
  const WalkRow& head() const { return group_[at_]; }
  Result<bool> next() {
    if (++at_ < group_.size()) return true;
    return advance();
  }

 private:
  Result<bool> read(std::optional<WalkRow>& out) {
    out.reset();
    auto more = st_.step();
    if (!more) return fail(more.error());
    if (!*more) return true;
    auto received = st_.integer(0);
    auto id = st_.text(1);
    auto rowid = st_.integer(2);
    if (!received || !id || !rowid) return false;
    auto link = st_.optional_integer(3);
    if (!link) return false;
    out = WalkRow{*received, std::move(*id), *rowid, *link};
    return true;
  }

  // Reads the next group of rows with one received time.
  Result<bool> advance() {
    group_.clear();
    at_ = 0;
    if (!lookahead_) {
      if (exhausted_) return true;
      auto ok = read(lookahead_);
      if (!ok || !*ok) return ok;
      if (!lookahead_) {
        exhausted_ = true;
        return true;
      }
    }
    group_.push_back(std::move(*lookahead_));
    for (;;) {
      auto ok = read(lookahead_);
      if (!ok || !*ok) return ok;
      if (!lookahead_) {
        exhausted_ = true;
        break;
      }
      if (lookahead_->received_at != group_.front().received_at) break;
      group_.push_back(std::move(*lookahead_));
      lookahead_.reset();
    }
    std::sort(group_.begin(), group_.end(), [](const WalkRow& a, const WalkRow& b) { return a.id < b.id; });
    return true;
  }

  Statement st_;
  std::vector<WalkRow> group_;
  std::size_t at_ = 0;
  std::optional<WalkRow> lookahead_;
  bool exhausted_ = false;
};

constexpr std::string_view WALK_COLUMNS = "SELECT received_at, id, rowid, fts_rowid FROM messages ";

// The walks that together cover the scope: one per account, or per account and folder when no
// folder is named (the folders an account holds come from the view counts).
Result<std::vector<Walk>> open_walks(Db& db, const Scope& scope) {
  std::vector<Walk> walks;
  auto open = [&](const std::string& sql, const std::string& account, const std::string* folder) -> Result<void> {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, account);
    if (folder) st->bind(2, *folder);
    walks.emplace_back(std::move(*st));
    return {};
  };
  const std::string by_folder =
      fmt::format("{}WHERE account_id = ?1 AND folder = ?2 ORDER BY received_at DESC", WALK_COLUMNS);
  for (const auto& account : scope.account_ids) {
    if (scope.folder && *scope.folder == "starred") {
      const std::string sql =
          fmt::format("{}WHERE account_id = ?1 AND starred = 1 ORDER BY received_at DESC", WALK_COLUMNS);
      if (auto ok = open(sql, account, nullptr); !ok) return fail(ok.error());
    } else if (scope.folder) {
      if (auto ok = open(by_folder, account, &*scope.folder); !ok) return fail(ok.error());
    } else {
      std::vector<std::string> folders;
      auto listed = db.each(
          "SELECT DISTINCT folder FROM message_counts WHERE account_id = ?1 AND n > 0",
          [&](const Statement& row) -> Result<void> {
            auto folder = row.text(0);
            if (!folder) return fail(folder.error());
            folders.push_back(std::move(*folder));
            return {};
          },
          account);
      if (!listed) return fail(listed.error());
      for (const auto& folder : folders) {
        if (auto ok = open(by_folder, account, &folder); !ok) return fail(ok.error());
      }
    }
  }
  return walks;
}

// The page's rows by walking the scope newest first; none when the walk gives way to the join.
Result<std::optional<std::vector<Candidate>>> walked_page(Db& db, const Scope& scope,
                                                          const std::vector<std::int64_t>& hits, std::uint64_t budget) {
  using Out = std::optional<std::vector<Candidate>>;
  auto walks = open_walks(db, scope);
  if (!walks) return fail(walks.error());
  const auto later = [&](std::size_t a, std::size_t b) {
    const WalkRow& x = (*walks)[a].head();
    const WalkRow& y = (*walks)[b].head();
    return x.received_at != y.received_at ? x.received_at < y.received_at : x.id > y.id;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
  for (std::size_t i = 0; i < walks->size(); ++i) {
    auto ok = (*walks)[i].start();
    if (!ok) return fail(ok.error());
    if (!*ok) return Out();
    if (!(*walks)[i].done()) heads.push(i);
  }
  std::vector<Candidate> out;
  // Every walked row with its link: a row linked to another message's full-text row would be
  // kept or left out on that row's words.
  std::unordered_map<std::int64_t, std::string> links;
  while (!heads.empty() && out.size() < SEARCH_LIMIT) {
    if (links.size() >= budget) return Out();
    const std::size_t i = heads.top();
    heads.pop();
    Walk& walk = (*walks)[i];
    const WalkRow& row = walk.head();
    if (!row.fts_rowid || !links.emplace(*row.fts_rowid, row.id).second) return Out();
    if (std::binary_search(hits.begin(), hits.end(), *row.fts_rowid)) out.push_back({row.rowid, row.id, 0});
    auto ok = walk.next();
    if (!ok) return fail(ok.error());
    if (!*ok) return Out();
    if (!walk.done()) heads.push(i);
  }
  nlohmann::json rowids = nlohmann::json::array();
  for (const auto& [link, id] : links) rowids.push_back(link);
  std::size_t owned = 0;
  auto owners = db.each(
      "SELECT rowid, message_id FROM messages_fts WHERE rowid IN (SELECT value FROM json_each(?1))",
      [&](const Statement& row) -> Result<void> {
        auto rowid = row.integer(0);
        if (!rowid) return fail(rowid.error());
        const auto it = links.find(*rowid);
        if (it != links.end() && row.raw_text(1) == it->second) ++owned;
        return {};
      },
      rowids.dump());
  if (!owners) return fail(owners.error());
  if (owned != links.size()) return Out();
  return Out(std::move(out));
}

}  // namespace

std::string fts_match(std::string_view text) {
  std::string match;
  for (const auto& term : fts_query(text)) {
    if (!match.empty()) match += " AND ";
    match += term;
  }
  return match;
}

Result<void> read_search_rows(Db& db, const std::string& match, std::span<const std::string> account_ids,
                              const std::optional<std::string>& folder, std::vector<MessageSummary>& out) {
  const Scope scope{account_ids, folder};
  const std::string sql = fmt::format(
      "SELECT {} FROM messages_fts f JOIN messages m ON m.id = f.message_id JOIN accounts a ON a.id = m.account_id "
      "WHERE messages_fts MATCH ? AND m.account_id IN ({}){} ORDER BY m.received_at DESC, m.id LIMIT {}",
      store::summary_columns, placeholders(account_ids.size()), scope_condition(scope), SEARCH_LIMIT);
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  int index = 0;
  st->bind(++index, match);
  for (const auto& id : account_ids) st->bind(++index, id);
  if (folder && *folder != "starred") st->bind(++index, *folder);
  return read_summaries(*st, out);
}

Result<std::vector<MessageSummary>> search_local(Engine& engine, std::string_view text,
                                                 const std::optional<std::string>& account_id,
                                                 const std::optional<std::string>& folder) {
  const std::string match = fts_match(text);
  if (match.empty()) return std::vector<MessageSummary>{};
  auto ids = query_account_ids(engine, account_id);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return std::vector<MessageSummary>{};
  const Scope scope{*ids, folder};

  std::vector<MessageSummary> rows;
  {
    auto db = engine.db();
    auto hits = matching_rowids(db, match);
    if (!hits) return fail(hits.error());
    std::optional<std::vector<Candidate>> page;
    if (hits->size() >= SEARCH_LIMIT) {
      auto in_scope = scope_size(db, scope);
      if (!in_scope) return fail(in_scope.error());
      // A walk keeps about one row in (scope / matches): it is worth it when the rows it is
      // expected to step over cost less than joining every match.
      const auto n = static_cast<std::uint64_t>(hits->size());
      const std::uint64_t join_cost = n * JOIN_COST;
      const std::uint64_t expected_walk =
          SEARCH_LIMIT * static_cast<std::uint64_t>(std::max<std::int64_t>(*in_scope, 0)) / n;
      if (expected_walk * WALK_COST < join_cost) {
        auto walked = walked_page(db, scope, *hits, join_cost / WALK_COST);
        if (!walked) return fail(walked.error());
        page = std::move(*walked);
      }
    }
    // As few matches as the page holds are read with the full statement at once.
    if (!page && hits->size() > SEARCH_LIMIT) {
      auto joined = joined_page(db, *hits, scope);
      if (!joined) return fail(joined.error());
      page = std::move(*joined);
    }
    if (page) {
      auto loaded = load_rows(db, *page);
      if (!loaded) return fail(loaded.error());
      rows = std::move(*loaded);
    } else if (!hits->empty()) {
      // Few matches, or a message with two full-text rows (listed as the index stands).
      if (auto read = read_search_rows(db, match, *ids, folder, rows); !read) return fail(read.error());
    }
  }
  if (auto named = display_name_for_address(engine, rows); !named) return fail(named.error());
  return rows;
}

}  // namespace kw::list
