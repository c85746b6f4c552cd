// Searching the service: the hits of every covered account stored like synced rows and read back
// as list rows.
#include "auth/auth.hpp"
#include "kw_base/redact.hpp"
#include "list/list.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::reading {

inline constexpr std::uint32_t REMOTE_SEARCH_LIMIT = 50;

Result<std::vector<list::MessageSummary>> search_remote(Engine& engine, std::string_view text,
                                                        const std::optional<std::string>& account_id,
                                                        const std::optional<std::string>& folder) {
  register_sensitive_text(text, RedactionKind::Query);
  auto accounts = list::query_account_ids(engine, account_id);
  if (!accounts) return fail(accounts.error());

  const api::MessageListParams params{
      .folder = folder.value_or("all"), .search = std::string(text), .limit = REMOTE_SEARCH_LIMIT};
  std::vector<std::string> hits;
  for (const auto& account : *accounts) {
    auto page = auth::authed_send(
        engine, account, [&](const std::string& token) { return api::list_messages(engine.api(), token, params); });
    if (!page) return fail(page.error());
    // A row with a pending local change keeps its local state there.
    if (auto stored = store::apply_message_rows(engine.store(), account, page->items); !stored) {
      return fail(stored.error());
    }
    for (const auto& row : page->items) hits.push_back(row.id);
  }

  std::vector<list::MessageSummary> rows;
  rows.reserve(hits.size());
  for (const auto& id : hits) {
    auto row = list::load_row_by_id(engine, id);
    if (!row) return fail(row.error());
    if (*row) rows.push_back(std::move(**row));
  }
  if (auto named = list::display_name_for_address(engine, rows); !named) return fail(named.error());
  return rows;
}

}  // namespace kw::reading
