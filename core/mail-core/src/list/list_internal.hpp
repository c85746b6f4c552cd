// Shared by the files of the list module and its tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kw_base/error.hpp"
#include "list/list.hpp"
#include "store/store.hpp"

namespace kw::list {

// For each of the addresses (their ASCII letters lower-cased), the newest sender name seen from
// it in an account, none when there is none: one answer per address, in their order.
using NameLookup = std::function<Result<std::vector<std::optional<std::string>>>(
    const std::string& account_id, std::span<const std::string_view> addresses)>;

// The recipient-name step of `display_name_for_address` over any lookup: it is asked once per
// account with that account's distinct addresses in byte order, and a failed lookup ends the
// step with its error.
Result<void> fill_to_names(std::span<MessageSummary> rows, const NameLookup& lookup);

// ---- The stored rows of a view

// A bound value of a view's statements.
using Param = std::variant<std::string, std::int64_t>;

// Which stored rows a view shows and which page of them.
struct ViewSpec {
  std::string folder;
  std::optional<std::string> filter;
  std::optional<std::string> label;
  std::uint32_t limit = 200;
  std::uint32_t offset = 0;
};

// A view's conditions over "messages m" (joined by " AND ") with their parameters (the account
// ids first), and its order with the parameters the order takes. `walk_where` leaves out the
// conditions on snoozes, schedules and the drafts that device drafts stand for: the indexed
// reading of a first page sets those rows apart itself.
struct ViewSql {
  std::string where;
  std::vector<Param> params;
  std::string order;
  std::vector<Param> order_params;
  std::string walk_where;
  std::vector<Param> walk_params;
};
ViewSql view_sql(std::span<const std::string> account_ids, const ViewSpec& view, std::int64_t now);

// One page of a view's stored rows (no recipient names yet), the view's count and unread count,
// and whether the service holds older messages of the view's folder for a covered account: read
// under one hold of the connection.
struct StoredView {
  std::vector<MessageSummary> rows;
  std::uint64_t total = 0;
  std::uint64_t unread = 0;
  bool has_more = false;
};
// The view's own statements (with `index` named for the messages when given; the summaries of
// the page's rows are then read once the page is known).
Result<StoredView> stored_view(Engine& engine, std::span<const std::string> account_ids, const ViewSpec& view,
                               std::int64_t now, std::string_view index = {});
// The same result, read through the view indexes and the view counts wherever a view has them:
// a first page costs about its own rows, whatever the size of the mailbox.
Result<StoredView> first_page_view(Engine& engine, std::span<const std::string> account_ids, const ViewSpec& view,
                                   std::int64_t now);
// A stored row that may be on a page: its rowid and the value the page is ordered by.
struct Candidate {
  std::int64_t rowid;
  std::int64_t key;
};
// Orders the candidates by key (newest first unless `ascending`) and then by message id, and
// gives the rowids of [offset, offset + limit). The ids are read only for rows tied with another
// candidate where the tie reaches the page; none when such an id is not text.
Result<std::optional<std::vector<std::int64_t>>> cut_page(store::Db& db, std::vector<Candidate>& candidates,
                                                          std::size_t offset, std::size_t limit, bool ascending);
// The summaries of the page's rows (by rowid), in the page's order (a row gone meanwhile is left
// out).
Result<std::vector<MessageSummary>> load_rows(store::Db& db, std::span<const std::int64_t> rowids);
// Sets the conversation's count and has-me flag of each row that has a conversation, reading
// each conversation of the rows once.
Result<void> fill_thread_columns(store::Db& db, std::span<MessageSummary> rows);

// What a list page reads: the stored rows with their counts, the counters and the labels. The
// page's merges and names are the same whichever way these are read.
struct ViewReaders {
  Result<StoredView> (*stored)(Engine& engine, std::span<const std::string> account_ids, const ViewSpec& view,
                               std::int64_t now);
  Result<std::vector<ViewCount>> (*counts)(Engine& engine, std::span<const std::string> account_ids);
  Result<std::vector<ListLabel>> (*labels)(Engine& engine, std::span<const std::string> account_ids);
};
Result<MessageListPage> list_page(Engine& engine, const ListQuery& query, const ViewReaders& read);

// Whether the service holds older messages of the folder for one of the accounts.
Result<bool> has_older(store::Db& db, std::span<const std::string> account_ids, std::string_view folder);
// The labels and colours of a label statement that takes the ids twice (first list, then second).
Result<std::vector<ListLabel>> labels_of(Engine& engine, const std::string& sql,
                                         std::span<const std::string> account_ids);
// Appends every row of a summary statement, mapped.
Result<void> read_summaries(store::Statement& statement, std::vector<MessageSummary>& out);
// Appends the integer in the first column of every row of a statement.
Result<void> read_rowids(store::Statement& statement, std::vector<std::int64_t>& out);
// Reads "count, sum of unread" from a row.
Result<void> read_count(const store::Statement& row, std::uint64_t& total, std::uint64_t& unread);

// ---- Local search

// The typed words as one full-text query, every word a prefix term ("" when there is none).
std::string fts_match(std::string_view text);
// The same of terms already made by `fts_query`.
std::string fts_match(std::span<const std::string> terms);
// The search's own statement: the newest 200 messages of the accounts (and folder, "starred"
// for the starred ones) whose full-text row matches, with their summaries (no recipient names).
Result<void> read_search_rows(store::Db& db, const std::string& match, std::span<const std::string> account_ids,
                              const std::optional<std::string>& folder, std::vector<MessageSummary>& out);

// `query_with_placeholders` on a connection already held.
Result<std::uint64_t> count_with_placeholders(store::Db& db, std::string_view statement,
                                              std::span<const std::string> account_ids,
                                              std::span<const std::int64_t> extra);

// How far the search reads its matches before it picks a plan, and how it reads more.
struct SearchLimits {
  // Matches joined to their messages newest first before the search gives that plan up for
  // the others (a scope that holds few of the matches); 0 skips it.
  std::size_t newest_joins = 4096;
  // Newest first only where the newest mail lies at the end of the index (the last 1/64 of its
  // blocks holds the newest message): elsewhere reading from the end joins old matches until
  // the budget runs out. Off only to run that plan over an index in any order.
  bool newest_at_end_only = true;
  // Matches read from each end of the index first; a search with more walks the messages.
  std::size_t first_matches = 20000;
  // Matches a walk needs that lie closer than this are read in one range: a range costs a seek
  // in every list of the index, the rows between cost little.
  std::int64_t range_gap = 4096;
  // Past this many ranges, every match is read.
  int max_ranges = 32;
};
// `search_local` with other limits (the tests reach every plan on a small store with them).
Result<std::vector<MessageSummary>> search_local_within(Engine& engine, std::string_view text,
                                                        const std::optional<std::string>& account_id,
                                                        const std::optional<std::string>& folder,
                                                        const SearchLimits& limits);

// "?,?,?": one placeholder per value.
std::string placeholders(std::size_t count);
// How many keys one batched lookup binds: a page's conversations or recipients are looked up in
// batches of this many, one statement each, rather than one statement per key.
constexpr std::size_t KEY_SLOTS = 32;
// "(0, ?F), (1, ?F+1), ...": KEY_SLOTS rows (column1 the slot, column2 its key) whose keys are
// bound from ?F on, F = `first`; a slot left unbound holds NULL.
std::string key_slots(int first);
// Runs `sql` over one account's keys in batches of KEY_SLOTS: the account bound to ?1, a batch's
// keys from ?2 on (`key_slots(2)` in the SQL), the slot in each row's first column. `on_row` gets
// the position in `keys` of the row's key and the row; its failure ends the reading.
Result<void> each_key_batch(store::Db& db, std::string_view sql, std::string_view account_id,
                            std::span<const std::string_view> keys,
                            const std::function<Result<void>(std::size_t, const store::Statement&)>& on_row);
// Binds `params` to the statement's parameters from `first` on.
void bind_params(store::Statement& statement, std::span<const Param> params, int first);

}  // namespace kw::list
