/*
 * Answers the list page, folder counts, label list and local search with plain statements run
 * through the list module's helpers. The page goes through list_page, which takes the three plain
 * readers as one ViewReaders value; the search goes its own way from match text to account ids,
 * rows and display names. A failed step returns its error, with no partial result.
 */
#include "list_reference.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kw_base/time.hpp"
#include "list/list_internal.hpp"
#include "store/store.hpp"

namespace kw::test {

using namespace kw::list;

namespace {

Result<StoredView> plain_view(Engine& engine, std::span<const std::string> account_ids, const ViewSpec& view,
                              std::int64_t now) {
  return stored_view(engine, account_ids, view, now);
}

}  // namespace

Result<MessageListPage> plain_list_messages(Engine& engine, const ListQuery& query) {
  static constexpr ViewReaders PLAIN{plain_view, plain_folder_counts, plain_label_list};
  return list_page(engine, query, PLAIN);
}

Result<std::vector<ViewCount>> plain_folder_counts(Engine& engine, std::span<const std::string> account_ids) {
  const std::int64_t now = time::now_ms();
  // Bound as a span below, so it must live as long as the loop over the counters.
  const std::int64_t at_now[] = {now};
  struct Counter {
    std::string_view folder;
    std::vector<std::string_view> statements;
    // Set when the statements end in a `?` for the current time; a mismatch would leave that
    // parameter without its value.
    bool with_now;
  };
  // The result keeps this order. Inbox and snoozed split on the same `now`: with now = 1000, a
  // message snoozed until 1000 can count as inbox, one until 1001 counts as snoozed. In drafts,
  // the IS NOT NULL matters because NOT IN over a set holding a NULL is never true, which would
  // make that count 0.
  const Counter counters[] = {
      {"inbox",
       {"SELECT count(*) FROM messages WHERE account_id IN ({ph}) AND folder = 'inbox' AND unread = 1 "
        "AND (snoozed_until IS NULL OR snoozed_until <= ?)"},
       true},
      {"drafts",
       {"SELECT count(*) FROM messages WHERE account_id IN ({ph}) AND folder = 'drafts' AND scheduled_at IS NULL "
        "AND id NOT IN (SELECT server_id FROM draft_sync WHERE server_id IS NOT NULL)",
        "SELECT count(*) FROM drafts d WHERE account_id IN ({ph}) AND NOT EXISTS (SELECT 1 FROM outbox o "
        "WHERE o.draft_id = d.id AND o.state != 'refused')"},
       false},
      {"spam", {"SELECT count(*) FROM messages WHERE account_id IN ({ph}) AND folder = 'spam' AND unread = 1"}, false},
      {"scheduled",
       {"SELECT count(*) FROM messages WHERE account_id IN ({ph}) AND folder = 'drafts' AND scheduled_at IS NOT NULL"},
       false},
      {"snoozed",
       {"SELECT count(*) FROM messages WHERE account_id IN ({ph}) AND folder = 'inbox' AND snoozed_until > ?"},
       true},
  };
  std::vector<ViewCount> out;
  for (const auto& counter : counters) {
    ViewCount count{std::string(counter.folder), 0};
    for (const auto statement : counter.statements) {
      auto n = query_with_placeholders(
          engine, statement, account_ids,
          counter.with_now ? std::span<const std::int64_t>(at_now) : std::span<const std::int64_t>());
      if (!n) return fail(n.error());
      // Drafts has two statements that add up: 2 on the messages side and 3 local ones give 5.
      count.count += *n;
    }
    out.push_back(std::move(count));
  }
  return out;
}

Result<std::vector<ListLabel>> plain_label_list(Engine& engine, std::span<const std::string> account_ids) {
  // A label is listed only if a message of these accounts carries it. Accounts sharing a name give
  // one row with the smallest color, so "#111" and "#222" give "#111".
  const std::string ph = placeholders(account_ids.size());
  const std::string sql = fmt::format(
      "SELECT name, min(color) FROM labels WHERE account_id IN ({0}) AND name IN (SELECT DISTINCT label FROM "
      "messages WHERE label IS NOT NULL AND account_id IN ({0})) GROUP BY name ORDER BY name",
      ph);
  return labels_of(engine, sql, account_ids);
}

Result<std::vector<MessageSummary>> plain_search_local(Engine& engine, std::string_view text,
                                                       const std::optional<std::string>& account_id,
                                                       const std::optional<std::string>& folder) {
  const std::string match = fts_match(text);
  if (match.empty()) return std::vector<MessageSummary>{};
  auto ids = query_account_ids(engine, account_id);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return std::vector<MessageSummary>{};
  std::vector<MessageSummary> rows;
  {
    // The handle lives only in this block, so it is gone before the display names are read through
    // the engine.
    auto db = engine.db();
    if (auto read = read_search_rows(db, match, *ids, folder, rows); !read) return fail(read.error());
  }
  if (auto named = display_name_for_address(engine, rows); !named) return fail(named.error());
  return rows;
}

}  // namespace kw::test
