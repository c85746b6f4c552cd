// Arms of the address and alias methods.
#include "addresses/addresses.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {
// Forwards address and alias calls to the addresses module, except from_options, which is answered
// by store. No defaults are filled in, since every argument here is required, and errors pass
// through unchanged.
Result<Json> from_options(Engine& engine) { return as_json(store::from_options(engine)); }

Result<Json> address_settings(Engine& engine, Text account_id) {
  return as_json(addresses::address_settings(engine, account_id));
}

Result<Json> create_alias(Engine& engine, Text account_id, Text local_part) {
  return as_json(addresses::create_alias(engine, account_id, local_part));
}

Result<Json> remove_alias(Engine& engine, Text account_id, Text alias_id) {
  return as_json(addresses::remove_alias(engine, account_id, alias_id));
}

}  // namespace kw::rpc::arm
