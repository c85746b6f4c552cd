// Arms of the list views and the local search.
#include "list.hpp"
#include "rpc_args.hpp"
#include "rpc_arms.hpp"

namespace kw::rpc::arm {

// The query is converted as a whole first, so a refused member ends the call before the list is
// read.
Result<Json> list(Engine& engine, const Json& args) {
  auto query = ListQuery::deserialize(args);
  if (!query) return fail(query.error());
  return as_json(list::list_messages(engine, *query));
}

// Arguments are read one by one, and the first refusal is returned without searching.
Result<Json> search(Engine& engine, const Json& args) {
  auto text = arg_string(args, "text");
  if (!text) return fail(text.error());
  auto account = arg_opt_string(args, "accountId");
  if (!account) return fail(account.error());
  auto folder = arg_opt_string(args, "folder");
  if (!folder) return fail(folder.error());
  return as_json(list::search_local(engine, *text, *account, *folder));
}

}  // namespace kw::rpc::arm
