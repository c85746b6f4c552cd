// Arms of the recurring-send methods. The JSON arguments reach their operations as sent (a
// missing one as null); the operations check their shape.
#include "recurring/recurring.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

// These arms take their arguments by position from the method table, so the parameter order here
// must match the order of the row.
Result<Json> recurring_list(Engine& engine, Text account_id) {
  return as_json(recurring::recurring_list(engine, account_id));
}

Result<Json> recurring_get(Engine& engine, Text account_id, Text id) {
  return as_json(recurring::recurring_get(engine, account_id, id));
}

// An account id that is missing or not a string is refused before this arm runs, but a rule of any
// shape gets through to the operation.
Result<Json> recurring_preview(Engine& engine, Text account_id, Json rule) {
  return as_json(recurring::recurring_preview(engine, account_id, rule));
}

Result<Json> recurring_create(Engine& engine, Text account_id, Json input) {
  return as_json(recurring::recurring_create(engine, account_id, input));
}

// For recurringUpdate the order is accountId, id, patch. The first two have the same type, so the
// compiler would not notice them being swapped.
Result<Json> recurring_update(Engine& engine, Text account_id, Text id, Json patch) {
  return as_json(recurring::recurring_update(engine, account_id, id, patch));
}

Result<Json> recurring_delete(Engine& engine, Text account_id, Text id) {
  return as_json(recurring::recurring_delete(engine, account_id, id));
}

Result<Json> recurring_skip(Engine& engine, Text account_id, Text id) {
  return as_json(recurring::recurring_skip(engine, account_id, id));
}

Result<Json> recurring_run(Engine& engine, Text account_id, Text id) {
  return as_json(recurring::recurring_run(engine, account_id, id));
}

}  // namespace kw::rpc::arm
