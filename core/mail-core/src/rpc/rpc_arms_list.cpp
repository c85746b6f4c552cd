// Arms of the list views and the local search; each also writes its answer straight to text.
#include "list/list.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {
namespace {

Result<list::MessageListPage> list_page(Engine& engine, const Json& args) {
  auto query = ListQuery::deserialize(args);
  if (!query) return fail(query.error());
  return list::list_messages(engine, *query);
}

Result<std::vector<list::MessageSummary>> search_rows(Engine& engine, const Json& args) {
  auto text = arg_string(args, "text");
  if (!text) return fail(text.error());
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto folder = arg_opt_string(args, "folder");
  if (!folder) return fail(folder.error());
  return list::search_local(engine, *text, *account, *folder);
}

}  // namespace

Result<Json> list(Engine& engine, const Json& args) { return as_json(list_page(engine, args)); }

Result<Json> search(Engine& engine, const Json& args) { return as_json(search_rows(engine, args)); }

Result<std::string> list_text(Engine& engine, const Json& args) {
  return as_text(list_page(engine, args), [](const list::MessageListPage& page) { return list::json_text(page); });
}

Result<std::string> search_text(Engine& engine, const Json& args) {
  return as_text(search_rows(engine, args),
                 [](const std::vector<list::MessageSummary>& rows) { return list::json_text(rows); });
}

}  // namespace kw::rpc::arm
