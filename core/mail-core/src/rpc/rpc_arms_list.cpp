// Arms of the list views and the local search; each also writes its answer straight to text.
#include "list/list.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> list(Engine& engine, ListQuery query) { return as_json(list::list_messages(engine, query)); }

Result<Json> search(Engine& engine, Text text, OptText account_id, OptText folder) {
  return as_json(list::search_local(engine, text, account_id, folder));
}

Result<std::string> list_text(Engine& engine, ListQuery query) {
  return as_text(list::list_messages(engine, query),
                 [](const list::MessageListPage& page) { return list::json_text(page); });
}

Result<std::string> search_text(Engine& engine, Text text, OptText account_id, OptText folder) {
  return as_text(list::search_local(engine, text, account_id, folder),
                 [](const std::vector<list::MessageSummary>& rows) { return list::json_text(rows); });
}

}  // namespace kw::rpc::arm
