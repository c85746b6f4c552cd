// Arms of the local message changes and of cancelling a scheduled send.
#include "changes/changes.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

// Applies message changes through the changes module. Operations without a value to report answer
// null, while empty_trash and cancel_scheduled answer with what the operation returned.
Result<Json> set_flags(Engine& engine, Texts ids, FlagChange change) {
  if (auto done = changes::set_flags(engine, ids, change); !done) return fail(done.error());
  return Json();
}

Result<Json> snooze(Engine& engine, Texts ids, std::optional<std::int64_t> until) {
  // A missing or null time arrives as none and is passed on that way; its meaning is left to the
  // operation.
  if (auto done = changes::snooze(engine, ids, until); !done) return fail(done.error());
  return Json();
}

Result<Json> delete_forever(Engine& engine, Text id, std::optional<bool> conversation) {
  // A missing flag counts as false, so just an explicit true deletes by conversation. Exactly one
  // of the two deletions runs.
  if (conversation.value_or(false)) {
    if (auto done = changes::delete_conversation(engine, id); !done) return fail(done.error());
  } else if (auto done = changes::delete_forever(engine, id); !done) {
    return fail(done.error());
  }
  return Json();
}

Result<Json> empty_trash(Engine& engine, Text account_id) {
  auto removed = changes::empty_trash(engine, account_id);
  if (!removed) return fail(removed.error());
  return Json(*removed);
}

Result<Json> cancel_scheduled(Engine& engine, Text message_id) {
  auto row = changes::cancel_scheduled(engine, message_id);
  if (!row) return fail(row.error());
  return Json(*row);
}

}  // namespace kw::rpc::arm
