// The part of a stored message that the shell's "kw-part" scheme serves.
#include "reading_part_door.hpp"

#include <optional>
#include <string>

#include "reading.hpp"
#include "store.hpp"

namespace kw::reading {
namespace {

struct Owner {
  std::string account_id;
  std::optional<std::string> state;  // none: no such account on the device
};

// Meant for states other than "active", which the caller has already let through. Only
// "session_expired" has its own answer; any other text, a state unknown here included, is reported
// as "account_locked".
ApiError refused_state(std::string_view state) {
  if (state == "session_expired") {
    return ApiError::new_("session_expired", "Your session ended — enter your password to continue.");
  }
  return ApiError::new_("account_locked", "This address is locked on this device: sign in to it again.");
}

}  // namespace

// Finds the owning account from the message id, so the caller need not name it, and calls
// `fetch_part` only when that account is "active".
Result<api::PartBytes> fetch_message_part(Engine& engine, std::string_view message_id, std::string_view part_id) {
  Owner owner;
  {
    // The handle lives only in this block: `fetch_part` calls `engine.db()` itself and may go on
    // to a network request.
    auto db = engine.db();
    auto account = db.one(
        "SELECT account_id FROM messages WHERE id = ?1", [](const store::Statement& row) { return row.text(0); },
        message_id);
    // Two layers: the result fails when the query does, the optional inside is empty when no row
    // matched.
    if (!account) return fail(account.error());
    if (!*account) return fail(ApiError::new_("not_found", "This message is no longer on this device."));
    owner.account_id = std::move(**account);
    auto state = db.one(
        "SELECT state FROM accounts WHERE id = ?1", [](const store::Statement& row) { return row.text(0); },
        owner.account_id);
    if (!state) return fail(state.error());
    owner.state = std::move(*state);
  }
  if (!owner.state) {
    return fail(ApiError::new_("account_not_found", "That address is not signed in on this device."));
  }
  if (*owner.state != "active") return fail(refused_state(*owner.state));
  return fetch_part(engine, owner.account_id, message_id, part_id);
}

}  // namespace kw::reading
