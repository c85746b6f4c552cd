// Local search: the typed words as prefix terms over the full-text index of the stored messages,
// the newest 200 matches of the active accounts.
//
// A prefix term makes the index gather every word that begins with it, with all their positions,
// before it can answer: for a word in most messages (the "test" of every address ending in
// ".test") that is the whole of a long list, however rare the other words of the search. So each
// term is first written as the exact words the index holds that begin with it (the word itself
// and its few longer forms, read from the index's vocabulary), which the index answers by
// stepping through its lists; the same messages match. A term with many longer forms stays a
// prefix term.
//
// The full-text index gives its matches in rowid order, so the newest ones can only be known
// once every match is looked at. So matching full-text rowids are read first (the index alone),
// from both ends of the index up to a bound, and then:
// - up to a few thousand (also no more than a page holds, whose rowids the first read has
//   already): each match is joined to its message through the message's link (an index on
//   the link holds what the scope and the order read) and checked against the message id its
//   full-text row names; the newest 200 are cut from them;
// - many: the messages in scope are walked newest first through the indexes the lists use (one
//   walk per account and folder, merged by received time and then id, the order of the answer)
//   and each is kept when its linked full-text row is a match, until 200 are kept; the matches
//   the walk reaches are read by range as it goes (recent mail lies together in the index). A
//   walk that takes longer than the join would have taken gives way to it. The walk holds only
//   where there is one full-text row per message (counted) and each walked link names its
//   message.
// Both end by reading the summaries of the page's rows only. A match that is not linked the way
// every writer links it (a store written by another program), a message with two matching rows,
// or a value of another type than the writers store, sends the search to its own statement.
#include <algorithm>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kw_base/utf8.hpp"
#include "list/list.hpp"
#include "list/list_internal.hpp"
#include "mail_core/rpc.hpp"
#include "store/fts_blocks.hpp"
#include "store/store.hpp"

namespace kw::list {
namespace {

using store::Db;
using store::Statement;

constexpr std::size_t SEARCH_LIMIT = 200;

// A prefix term whose word has more longer forms in the index than this stays a prefix term.
constexpr std::size_t MAX_LONGER_FORMS = 16;

// The tokenizer of messages_fts, as the schema declares it.
constexpr std::string_view TOKENIZE_CLAUSE = "tokenize = 'unicode61 remove_diacritics 0'";
constexpr const char* TOKENIZER_ARGS[] = {"remove_diacritics", "0"};

// Rough costs in tenths of a microsecond: joining one match to its message through its link
// (and checking it) against stepping a walk one message on.
constexpr std::uint64_t JOIN_COST = 17;
constexpr std::uint64_t WALK_COST = 40;

struct Scope {
  std::span<const std::string> account_ids;
  const std::optional<std::string>& folder;
};

std::string_view scope_condition(const Scope& scope) {
  if (!scope.folder) return "";
  return *scope.folder == "starred" ? " AND m.starred = 1" : " AND m.folder = ?";
}

// ---- The terms as exact words

// Whether the prefix of a term of `fts_query` ("piece"*), the last run of letters and digits in
// it (the tokenizer splits the piece at every other character), is shorter than
// SHORT_SEARCH_TERM_CHARS.
bool is_short_term(const std::string& term) {
  const std::string_view piece = std::string_view(term).substr(1, term.size() - 3);
  std::size_t run = 0;
  for (std::size_t i = 0; i < piece.size();) {
    run = is_letter_or_digit(utf8::next(piece, i)) ? run + 1 : 0;
  }
  return run < SHORT_SEARCH_TERM_CHARS;
}

Result<std::vector<std::string>> tokens_of(Db& db, std::string_view text) {
  return db.fts_tokens("unicode61", TOKENIZER_ARGS, text);
}

// One phrase of the match syntax: the tokens between double quotes.
std::string phrase(std::span<const std::string> tokens) {
  std::string out = "\"";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    for (const char c : tokens[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  }
  return out + "\"";
}

// The words of the index that begin with `word` and are longer; none when there are more than
// `MAX_LONGER_FORMS` (the reading stops there).
Result<std::optional<std::vector<std::string>>> longer_forms(Db& db, const std::string& word) {
  // Every longer form sorts after the word followed by a zero byte and before the word followed
  // by a byte that UTF-8 never uses.
  std::string from = word;
  from += '\0';
  std::string to = word;
  to += '\xf5';
  std::vector<std::string> out;
  auto read = db.each(
      "SELECT term FROM temp.messages_fts_terms WHERE term >= ?1 AND term <= ?2 LIMIT ?3",
      [&](const Statement& row) -> Result<void> {
        auto term = row.raw_text(0);
        if (term) out.emplace_back(*term);
        return {};
      },
      std::string_view(from), std::string_view(to), static_cast<std::int64_t>(MAX_LONGER_FORMS + 1));
  if (!read) return fail(read.error());
  if (out.size() > MAX_LONGER_FORMS) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(out));
}

// A prefix term ("piece"*) as the exact phrases that match the same rows, or the term itself.
Result<std::string> exact_term(Db& db, const std::string& term) {
  const std::string_view piece = std::string_view(term).substr(1, term.size() - 3);
  auto tokens = tokens_of(db, piece);
  if (!tokens) return fail(tokens.error());
  if (tokens->empty()) return term;
  auto longer = longer_forms(db, tokens->back());
  if (!longer) return fail(longer.error());
  if (!*longer) return term;
  std::vector<std::vector<std::string>> phrases{*tokens};
  for (const auto& form : **longer) {
    phrases.push_back(*tokens);
    phrases.back().back() = form;
  }
  std::string out;
  for (const auto& words : phrases) {
    const std::string written = phrase(words);
    // The phrase must read back as the same words, or it would match other rows.
    auto again = tokens_of(db, written);
    if (!again) return fail(again.error());
    if (*again != words) return term;
    if (!out.empty()) out += " OR ";
    out += written;
  }
  return phrases.size() == 1 ? out : "(" + out + ")";
}

// The match expression with each prefix term written as exact words where the index allows it;
// the plain expression when the full-text table reads words otherwise than the schema declares.
Result<std::string> exact_match(Db& db, std::span<const std::string> terms) {
  auto declared = db.table_sql("messages_fts");
  if (!declared) return fail(declared.error());
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += " AND ";
    if (!*declared || (*declared)->find(TOKENIZE_CLAUSE) == std::string::npos) {
      out += term;
      continue;
    }
    auto exact = exact_term(db, term);
    if (!exact) return fail(exact.error());
    out += *exact;
  }
  return out;
}

// ---- Matches

// The matching full-text rowids, read as far as a plan needs them: first the newest rows of the
// index (highest rowids) up to a cap, then the ranges that a walk reaches, or all of them.
class Hits {
 public:
  Hits(Db& db, std::string match, const SearchLimits& limits) : db_(db), match_(std::move(match)), limits_(limits) {}

  // Reads the lowest `cap` matching rowids, all of them when there are no more; else also the
  // highest `cap` (the newest rows of the index, where recent mail is). The index reads its lists
  // backwards at about twice the cost, so a search with few matches reads them forwards only.
  Result<void> read_first(std::size_t cap) {
    for (const bool newest : {false, true}) {
      auto st = db_.prepare(newest ? "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC"
                                   : "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid");
      if (!st) return fail(st.error());
      st->bind(1, match_);
      std::vector<std::int64_t> read;
      for (;;) {
        if (read.size() == cap) break;
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) {
          complete_ = true;
          break;
        }
        auto rowid = st->integer(0);
        if (!rowid) return fail(rowid.error());
        // Backwards, down to the rows the forward read has: then every match is read.
        if (newest && *rowid <= rowids_.back()) {
          complete_ = true;
          break;
        }
        read.push_back(*rowid);
      }
      if (complete_ && !newest) {
        rowids_ = std::move(read);
        return {};
      }
      if (complete_) {
        // Fewer than 2 * cap matches: the two reads hold every one.
        std::reverse(read.begin(), read.end());
        rowids_.insert(rowids_.end(), read.begin(), read.end());
        covered_.clear();
        return {};
      }
      if (newest) {
        covered_.push_back({read.back(), INT64_MAX});
        std::reverse(read.begin(), read.end());
        rowids_.insert(rowids_.end(), read.begin(), read.end());
      } else {
        covered_.push_back({INT64_MIN, read.back()});
        rowids_ = std::move(read);
      }
    }
    return {};
  }

  // Every matching rowid.
  Result<void> read_all() {
    if (complete_) return {};
    std::vector<std::int64_t> all;
    if (auto ok = read_range(INT64_MIN, INT64_MAX, all); !ok) return ok;
    rowids_ = std::move(all);
    complete_ = true;
    covered_.clear();
    return {};
  }

  // Makes sure every one of `rowids` (ascending) can be looked up: the ranges not read yet are
  // read, rowids close together in one range; past a number of ranges, everything is read.
  Result<void> cover(std::span<const std::int64_t> rowids) {
    if (complete_) return {};
    std::vector<std::pair<std::int64_t, std::int64_t>> wanted;
    for (const auto rowid : rowids) {
      if (is_covered(rowid)) continue;
      if (!wanted.empty() && rowid - wanted.back().second <= limits_.range_gap) {
        wanted.back().second = rowid;
      } else {
        wanted.push_back({rowid, rowid});
      }
    }
    for (const auto& [lo, hi] : wanted) {
      if (++ranges_read_ > limits_.max_ranges) return read_all();
      std::vector<std::int64_t> found;
      if (auto ok = read_range(lo, hi, found); !ok) return ok;
      std::vector<std::int64_t> merged;
      merged.reserve(rowids_.size() + found.size());
      std::merge(rowids_.begin(), rowids_.end(), found.begin(), found.end(), std::back_inserter(merged));
      rowids_ = std::move(merged);
      covered_.push_back({lo, hi});
    }
    return {};
  }

  bool complete() const { return complete_; }
  // What has been read, ascending (every match once complete).
  const std::vector<std::int64_t>& rowids() const { return rowids_; }
  // Only for rowids that are covered.
  bool contains(std::int64_t rowid) const { return std::binary_search(rowids_.begin(), rowids_.end(), rowid); }

 private:
  bool is_covered(std::int64_t rowid) const {
    return std::any_of(covered_.begin(), covered_.end(),
                       [&](const auto& range) { return range.first <= rowid && rowid <= range.second; });
  }

  Result<void> read_range(std::int64_t lo, std::int64_t hi, std::vector<std::int64_t>& out) {
    auto read =
        db_.integers("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3", out,
                     match_, lo, hi);
    if (!read) return fail(read.error());
    // The index answers in rowid order; sorting again costs nothing then.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return {};
  }

  Db& db_;
  std::string match_;
  const SearchLimits& limits_;
  std::vector<std::int64_t> rowids_;
  std::vector<std::pair<std::int64_t, std::int64_t>> covered_;
  bool complete_ = false;
  int ranges_read_ = 0;
};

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

// Joins matches to the messages that link them and adds those in scope to `found`; false when a
// match is not linked by exactly the message its full-text row names, or a value is not of the
// type the writers store.
Result<bool> link_matches(Db& db, std::span<const std::int64_t> hits, const Scope& scope,
                          std::vector<Candidate>& found) {
  // The full-text row's message id is read from the table that holds the rows' texts (its first
  // column), as the full-text table itself reads it, without the long columns.
  auto st = db.prepare(
      "SELECT j.value, c.c0, m.rowid, m.id, m.account_id, m.folder, m.starred, m.received_at "
      "FROM json_each(?1) j CROSS JOIN messages_fts_content c ON c.id = j.value "
      "LEFT JOIN messages m INDEXED BY idx_messages_fts_link ON m.fts_rowid = j.value");
  if (!st) return false;
  st->bind(1, nlohmann::json(hits).dump());
  std::size_t rows = 0;
  std::optional<std::int64_t> last_hit;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    ++rows;
    auto hit = st->integer(0);
    if (!hit) return fail(hit.error());
    // Two messages linking one row.
    if (last_hit == *hit) return false;
    last_hit = *hit;
    const auto owner = st->raw_text(1);
    const auto id = st->raw_text(3);
    if (st->is_null(2) || !owner || !id || *owner != *id) return false;
    auto rowid = st->integer(2);
    auto received = st->integer(7);
    if (!rowid || !received) return false;
    const auto account = st->raw_text(4);
    if (!account ||
        std::find(scope.account_ids.begin(), scope.account_ids.end(), *account) == scope.account_ids.end()) {
      continue;
    }
    if (scope.folder) {
      if (*scope.folder == "starred") {
        auto starred = st->integer(6);
        if (!starred) return false;
        if (*starred != 1) continue;
      } else if (st->raw_text(5) != std::optional<std::string_view>(*scope.folder)) {
        continue;
      }
    }
    found.push_back({*rowid, *received});
  }
  // A match without its text row, which only the search's own statement reads as it stands.
  return rows == hits.size();
}

// The page's rows by joining every match to the message that links it; none when a match is not
// linked as the writers link it.
Result<std::optional<std::vector<std::int64_t>>> linked_page(Db& db, const std::vector<std::int64_t>& hits,
                                                             const Scope& scope) {
  using Out = std::optional<std::vector<std::int64_t>>;
  std::vector<Candidate> found;
  auto linked = link_matches(db, hits, scope, found);
  if (!linked) return fail(linked.error());
  if (!*linked) return Out();
  return cut_page(db, found, 0, SEARCH_LIMIT, false);
}

// ---- Newest matches first

// The bounds of fts_blocks: for each block of full-text rowids, a received time that no message
// linked to a row of the block passes. A block without a bound that reads as an integer (or
// without a row) bounds nothing.
class Bounds {
 public:
  Result<void> read(Db& db) {
    blocks_.clear();
    up_to_.clear();
    std::optional<std::int64_t> running = INT64_MIN;
    return db.each("SELECT block, newest FROM fts_blocks ORDER BY block", [&](const Statement& row) -> Result<void> {
      auto block = row.integer(0);
      if (!block) return fail(block.error());
      auto newest = row.integer(1);
      const std::optional<std::int64_t> bound = newest ? std::optional<std::int64_t>(*newest) : std::nullopt;
      running = running && bound ? std::optional<std::int64_t>(std::max(*running, *bound)) : std::nullopt;
      blocks_.push_back({*block, bound});
      up_to_.push_back(running);
      return {};
    });
  }
  // Whether a message linked to a row of `rowid`'s block may be received at `key` or later.
  bool may_reach(std::int64_t rowid, std::int64_t key) const {
    const auto at = find(rowid);
    if (at == blocks_.size() || blocks_[at].first != (rowid >> store::FTS_BLOCK_BITS)) return true;
    return !blocks_[at].second || *blocks_[at].second >= key;
  }
  // The same for the rows at or below `rowid`.
  bool any_may_reach_down_from(std::int64_t rowid, std::int64_t key) const {
    const std::size_t at = find(rowid);
    // Blocks above `rowid`'s own are not below it.
    const std::size_t last = at < blocks_.size() && blocks_[at].first == (rowid >> store::FTS_BLOCK_BITS) ? at + 1 : at;
    // A block below with no row bounds nothing; rows of it would be unlinked, which the
    // writers never leave.
    if (last == 0) return false;
    return !up_to_[last - 1] || *up_to_[last - 1] >= key;
  }

 private:
  // The first block at or above `rowid`'s.
  std::size_t find(std::int64_t rowid) const {
    const std::int64_t block = rowid >> store::FTS_BLOCK_BITS;
    return static_cast<std::size_t>(
        std::lower_bound(blocks_.begin(), blocks_.end(), block,
                         [](const auto& entry, std::int64_t b) { return entry.first < b; }) -
        blocks_.begin());
  }

  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> blocks_;
  std::vector<std::optional<std::int64_t>> up_to_;  // the highest bound of the blocks so far
};

// The page's rows from the matches read newest first by rowid, joined to their messages a batch
// at a time. Once the scope holds a page of them, a match whose block holds no message as new
// as the page's last row is passed over without its join, and the reading stops where no block
// below holds one: in a store whose mail came in over time, the newest matches lie at the end
// of the index, and only they are joined. None when a match is not linked as the writers link
// it, or when more than `budget` matches would have to be joined (a scope that holds few of the
// matches).
Result<std::optional<std::vector<std::int64_t>>> newest_page(Db& db, const std::string& match, const Scope& scope,
                                                             std::size_t budget, std::uint64_t share_per_mille) {
  using Out = std::optional<std::vector<std::int64_t>>;
  constexpr std::size_t BATCH = 256;
  constexpr std::size_t FIRST_BATCH_MIN = 16;
  auto st = db.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC");
  if (!st) return fail(st.error());
  st->bind(1, match);
  Bounds bounds;
  bool bounded = false;
  std::vector<Candidate> kept;
  std::optional<std::int64_t> floor;  // the page's last received time, once a page is kept
  std::vector<std::int64_t> batch;
  std::size_t joined = 0;
  // Until a page is kept, a batch holds about as many matches as the rest of the page needs
  // (`share_per_mille`: the share of the matches the scope is expected to hold, per thousand), so
  // the newest matches are joined without a tail of older ones, each of which costs a page of
  // the full-text rows and one of the links to read; once a page is kept, the bounds pass over
  // the matches that cannot reach it.
  const auto batch_size = [&]() -> std::size_t {
    if (floor) return BATCH;
    const std::uint64_t missing = SEARCH_LIMIT - std::min(kept.size(), SEARCH_LIMIT);
    return std::clamp<std::size_t>(static_cast<std::size_t>((missing * 1000 + share_per_mille - 1) / share_per_mille),
                                   FIRST_BATCH_MIN, BATCH);
  };
  const auto join = [&]() -> Result<bool> {
    joined += batch.size();
    auto linked = link_matches(db, batch, scope, kept);
    batch.clear();
    if (!linked || !*linked) return linked;
    if (kept.size() < SEARCH_LIMIT) return true;
    // Only what can still be on the page is kept: the rows as new as the page's last one.
    std::nth_element(kept.begin(), kept.begin() + (SEARCH_LIMIT - 1), kept.end(),
                     [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
    floor = kept[SEARCH_LIMIT - 1].key;
    std::erase_if(kept, [&](const Candidate& c) { return c.key < *floor; });
    if (!bounded) {
      if (auto read = bounds.read(db); !read) return fail(read.error());
      bounded = true;
    }
    return true;
  };
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto rowid = st->integer(0);
    if (!rowid) return fail(rowid.error());
    if (floor) {
      if (!bounds.any_may_reach_down_from(*rowid, *floor)) break;
      if (!bounds.may_reach(*rowid, *floor)) continue;
    }
    batch.push_back(*rowid);
    if (batch.size() < batch_size()) continue;
    if (joined + batch.size() > budget) return Out();
    auto ok = join();
    if (!ok) return fail(ok.error());
    if (!*ok) return Out();
  }
  if (!batch.empty()) {
    if (joined + batch.size() > budget) return Out();
    auto ok = join();
    if (!ok) return fail(ok.error());
    if (!*ok) return Out();
  }
  return cut_page(db, kept, 0, SEARCH_LIMIT, false);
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
// The rows are taken from the walks a batch at a time, so that the matches their links need are
// read together.
Result<std::optional<std::vector<std::int64_t>>> walked_page(Db& db, const Scope& scope, Hits& hits,
                                                             std::uint64_t budget) {
  using Out = std::optional<std::vector<std::int64_t>>;
  constexpr std::size_t BATCH = 256;
  // The walk sees a message's matches through its link only: a second full-text row for a
  // message (left by another program) could match where its linked row does not.
  if (!store::fts_rows_one_per_message(db)) return Out();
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
  std::vector<std::int64_t> out;
  // Every walked row with its link: a row linked to another message's full-text row would be
  // kept or left out on that row's words.
  std::unordered_map<std::int64_t, std::string> links;
  std::vector<std::pair<std::int64_t, std::int64_t>> batch;  // (rowid, link) in walk order
  while (!heads.empty() && out.size() < SEARCH_LIMIT) {
    batch.clear();
    while (!heads.empty() && batch.size() < BATCH) {
      if (links.size() >= budget) return Out();
      const std::size_t i = heads.top();
      heads.pop();
      Walk& walk = (*walks)[i];
      const WalkRow& row = walk.head();
      if (!row.fts_rowid || !links.emplace(*row.fts_rowid, row.id).second) return Out();
      batch.emplace_back(row.rowid, *row.fts_rowid);
      auto ok = walk.next();
      if (!ok) return fail(ok.error());
      if (!*ok) return Out();
      if (!walk.done()) heads.push(i);
    }
    std::vector<std::int64_t> wanted;
    wanted.reserve(batch.size());
    for (const auto& [rowid, link] : batch) wanted.push_back(link);
    std::sort(wanted.begin(), wanted.end());
    if (auto ok = hits.cover(wanted); !ok) return fail(ok.error());
    for (const auto& [rowid, link] : batch) {
      if (out.size() == SEARCH_LIMIT) break;
      if (hits.contains(link)) out.push_back(rowid);
    }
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

// The page from the matches read from both ends of the index: all of them joined when they are
// few, else the scope walked or every match joined, whichever is expected to cost less; none
// when the store's links cannot be followed.
Result<std::optional<std::vector<std::int64_t>>> planned_page(Db& db, const Scope& scope, Hits& hits,
                                                              const SearchLimits& limits) {
  using Out = std::optional<std::vector<std::int64_t>>;
  if (auto read = hits.read_first(limits.first_matches); !read) return fail(read.error());
  if (hits.complete() && hits.rowids().size() <= SEARCH_LIMIT) {
    if (hits.rowids().empty()) return Out();
    return linked_page(db, hits.rowids(), scope);
  }
  auto in_scope = scope_size(db, scope);
  if (!in_scope) return fail(in_scope.error());
  // A walk keeps about one row in (scope / matches): it is worth it when the rows it is
  // expected to step over cost less than joining every match (of which there are at least
  // as many as have been read).
  const auto n = static_cast<std::uint64_t>(hits.rowids().size());
  const std::uint64_t join_cost = n * JOIN_COST;
  const std::uint64_t expected_walk =
      SEARCH_LIMIT * static_cast<std::uint64_t>(std::max<std::int64_t>(*in_scope, 0)) / n;
  if (!hits.complete() || expected_walk * WALK_COST < join_cost) {
    // With more matches than were read the join would cost more than counted here.
    const std::uint64_t budget =
        hits.complete() ? join_cost / WALK_COST : std::max<std::uint64_t>(join_cost / WALK_COST, 4 * SEARCH_LIMIT);
    auto walked = walked_page(db, scope, hits, budget);
    if (!walked) return fail(walked.error());
    if (*walked) return walked;
  }
  if (auto read = hits.read_all(); !read) return fail(read.error());
  return linked_page(db, hits.rowids(), scope);
}

// The page newest first (`newest_page`) where the scope is expected to hold a page of the
// matches within the joins allowed; none where it is not, or where the store is not as the
// writers leave it.
Result<std::optional<std::vector<std::int64_t>>> newest_first(Db& db, const std::string& match, const Scope& scope,
                                                              const SearchLimits& limits) {
  using Out = std::optional<std::vector<std::int64_t>>;
  if (limits.newest_joins == 0) return Out();
  auto blocks = db.table_sql("fts_blocks");
  if (!blocks) return fail(blocks.error());
  // Passing over a block's matches trusts that each message has its one linked row.
  if (!*blocks || !store::fts_rows_one_per_message(db)) return Out();
  if (limits.newest_at_end_only) {
    // A store filled newest first and then back through older mail holds its newest matches
    // at the start of the index until new mail comes in.
    auto at_end = db.integer(
        "SELECT coalesce((SELECT max(newest) FROM fts_blocks), 0) <= coalesce((SELECT max(newest) FROM "
        "(SELECT newest FROM fts_blocks ORDER BY block DESC LIMIT (SELECT max(1, count(*) / 64) FROM fts_blocks))), "
        "0)");
    if (!at_end) return fail(at_end.error());
    if (*at_end != 1) return Out();
  }
  auto in_scope = scope_size(db, scope);
  if (!in_scope) return fail(in_scope.error());
  auto total = db.integer("SELECT coalesce(sum(n), 0) FROM message_counts");
  if (!total) return fail(total.error());
  // About one match in (all messages / scope) is in scope.
  if (*in_scope <= 0 || static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0)) * SEARCH_LIMIT /
                                static_cast<std::uint64_t>(*in_scope) >
                            limits.newest_joins) {
    return Out();
  }
  // The scope's share of the matches, in a thousand (at least 1).
  const std::uint64_t share_per_mille = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(*in_scope) * 1000 / std::max<std::uint64_t>(static_cast<std::uint64_t>(*total), 1), 1,
      1000);
  return newest_page(db, match, scope, limits.newest_joins, share_per_mille);
}

}  // namespace

std::string fts_match(std::span<const std::string> terms) {
  std::string match;
  for (const auto& term : terms) {
    if (!match.empty()) match += " AND ";
    match += term;
  }
  return match;
}

std::string fts_match(std::string_view text) { return fts_match(fts_query(text)); }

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
  return search_local_within(engine, text, account_id, folder, SearchLimits{});
}

Result<std::vector<MessageSummary>> search_local_within(Engine& engine, std::string_view text,
                                                        const std::optional<std::string>& account_id,
                                                        const std::optional<std::string>& folder,
                                                        const SearchLimits& limits) {
  if (text.size() > MAX_SEARCH_TEXT_BYTES) return fail(rpc::too_long("text", MAX_SEARCH_TEXT_BYTES));
  const std::vector<std::string> terms = fts_query(text);
  if (terms.size() > MAX_SEARCH_TERMS) return fail(rpc::too_many("text", MAX_SEARCH_TERMS, "words"));
  if (std::ranges::count_if(terms, is_short_term) > static_cast<std::ptrdiff_t>(MAX_SHORT_SEARCH_TERMS)) {
    static_assert(MAX_SHORT_SEARCH_TERMS == 1, "the refusal below says one");
    return fail(rpc::bad_argument(
        "text", fmt::format("more than one word of fewer than {} letters or digits", SHORT_SEARCH_TERM_CHARS)));
  }
  const std::string match = fts_match(terms);
  if (match.empty()) return std::vector<MessageSummary>{};
  auto ids = query_account_ids(engine, account_id);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return std::vector<MessageSummary>{};
  const Scope scope{*ids, folder};

  std::vector<MessageSummary> rows;
  {
    auto db = engine.db();
    auto reading = db.begin_read();
    if (!reading) return fail(reading.error());
    auto exact = exact_match(db, terms);
    if (!exact) return fail(exact.error());
    auto newest = newest_first(db, *exact, scope, limits);
    if (!newest) return fail(newest.error());
    std::optional<std::vector<std::int64_t>> page = std::move(*newest);
    Hits hits(db, *exact, limits);
    if (!page) {
      auto planned = planned_page(db, scope, hits, limits);
      if (!planned) return fail(planned.error());
      page = std::move(*planned);
    }
    if (page) {
      auto loaded = load_rows(db, *page);
      if (!loaded) return fail(loaded.error());
      rows = std::move(*loaded);
    } else if (!hits.rowids().empty()) {
      // A store whose links the fast forms cannot follow: the search's own
      // statement (with the exact words, which match the same rows).
      if (auto read = read_search_rows(db, *exact, *ids, folder, rows); !read) return fail(read.error());
    }
  }
  if (auto named = display_name_for_address(engine, rows); !named) return fail(named.error());
  return rows;
}

}  // namespace kw::list
