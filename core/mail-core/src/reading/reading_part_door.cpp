// The part of a stored message that the shell's "kw-part" scheme serves.
#include "reading/reading_part_door.hpp"

#include <string>

#include "auth/auth.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::reading {

// Looks up the owning account in a block of its own, so the connection lock is gone before
// `account_for_files` and `fetch_part` run; `fetch_part` takes that lock again itself. The id is
// moved into a string that outlives the block.
Result<api::PartBytes> fetch_message_part(Engine& engine, std::string_view message_id, std::string_view part_id) {
  std::string account_id;
  {
    auto db = engine.db();
    auto account = store::message_account_id(db, message_id);
    if (!account) return fail(account.error());
    if (!*account) return fail(ApiError::new_("not_found", "This message is no longer on this device."));
    account_id = std::move(**account);
  }
  if (auto active = auth::account_for_files(engine, account_id); !active) return fail(std::move(active.error()));
  return fetch_part(engine, account_id, message_id, part_id);
}

}  // namespace kw::reading
