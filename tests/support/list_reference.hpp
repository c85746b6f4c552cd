// The plain form of the list views and the local search: the views' and the search's own
// statements as the list module's design states them (with the current time bound, and equal
// times settled by the message id), against which the engine's faster reading is checked for
// identical results. Test and benchmark support only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "list/list.hpp"

namespace kw::test {

Result<list::MessageListPage> plain_list_messages(Engine& engine, const ListQuery& query);
Result<std::vector<list::ViewCount>> plain_folder_counts(Engine& engine, std::span<const std::string> account_ids);
Result<std::vector<list::ListLabel>> plain_label_list(Engine& engine, std::span<const std::string> account_ids);
Result<std::vector<list::MessageSummary>> plain_search_local(Engine& engine, std::string_view text,
                                                             const std::optional<std::string>& account_id,
                                                             const std::optional<std::string>& folder);

}  // namespace kw::test
