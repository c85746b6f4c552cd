// Arms of the address and alias methods.
#include "addresses/addresses.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {
Result<Json> from_options(Engine& engine, const Json&) { return as_json(store::from_options(engine)); }

Result<Json> address_settings(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(addresses::address_settings(engine, *account));
}

Result<Json> create_alias(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto local_part = arg_string(args, "localPart");
  if (!local_part) return fail(local_part.error());
  return as_json(addresses::create_alias(engine, *account, *local_part));
}

Result<Json> remove_alias(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto alias = arg_string(args, "aliasId");
  if (!alias) return fail(alias.error());
  return as_json(addresses::remove_alias(engine, *account, *alias));
}

}  // namespace kw::rpc::arm
