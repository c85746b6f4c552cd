// Local search: the typed words as prefix terms over the full-text index of the stored messages.
#include <fmt/format.h>

#include "list.hpp"
#include "list_internal.hpp"
#include "store.hpp"

namespace kw::list {

Result<std::vector<MessageSummary>> search_local(Engine& engine, std::string_view text,
                                                 const std::optional<std::string>& account_id,
                                                 const std::optional<std::string>& folder) {
  const auto terms = fts_query(text);
  if (terms.empty()) return std::vector<MessageSummary>{};
  std::string match;
  for (const auto& term : terms) {
    if (!match.empty()) match += " AND ";
    match += term;
  }
  auto ids = query_account_ids(engine, account_id);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return std::vector<MessageSummary>{};

  std::string_view folder_condition;
  if (folder) folder_condition = *folder == "starred" ? " AND m.starred = 1" : " AND m.folder = ?";
  const std::string sql = fmt::format(
      "SELECT {} FROM messages_fts f JOIN messages m ON m.id = f.message_id JOIN accounts a ON a.id = m.account_id "
      "WHERE messages_fts MATCH ? AND m.account_id IN ({}){} ORDER BY m.received_at DESC, m.id LIMIT 200",
      store::summary_columns, placeholders(ids->size()), folder_condition);
  std::vector<MessageSummary> rows;
  {
    auto db = engine.db();
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    int index = 0;
    st->bind(++index, match);
    for (const auto& id : *ids) st->bind(++index, id);
    if (folder && *folder != "starred") st->bind(++index, *folder);
    if (auto read = read_summaries(*st, rows); !read) return fail(read.error());
  }
  if (auto named = display_name_for_address(engine, rows); !named) return fail(named.error());
  return rows;
}

}  // namespace kw::list
