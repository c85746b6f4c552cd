// A part of a stored message for the shell's "kw-part" scheme: the message's account is found on
// the device and must be active, then the part reader serves it.
#pragma once

#include <string_view>

#include "kw_base/error.hpp"
#include "mail_api/parts.hpp"
#include "mail_core/engine.hpp"

namespace kw::reading {

// The part `part_id` of the stored message `message_id`, in this order:
// 1. under the connection lock, "SELECT account_id FROM messages WHERE id = ?1": no row is
//    "not_found", a database failure "storage";
// 2. the account must be active (`auth::account_for_files`: "account_locked" for a locked or
//    expired one, "account_not_found" when it is gone), so a locked mailbox shows nothing even
//    when the part is cached on this device;
// 3. `fetch_part` with that account.
// Only the account's row is read: the account list's unread counts would cost a scan of the
// mailbox per request.
Result<api::PartBytes> fetch_message_part(Engine& engine, std::string_view message_id, std::string_view part_id);

}  // namespace kw::reading
