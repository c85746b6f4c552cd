// Arms of the files view: the files list, opening a file and a file shown as a table.
#include "files.hpp"
#include "rpc_args.hpp"
#include "rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> files_open(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto part = arg_string(args, "partId");
  if (!part) return fail(part.error());
  auto filename = arg_opt_string(args, "filename");
  if (!filename) return fail(filename.error());
  return as_json(files::files_open(engine, *account, *part, *filename));
}

}  // namespace kw::rpc::arm
