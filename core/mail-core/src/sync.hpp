// Keeping the local copy of each mailbox in step with the service.
//
// The module's state (sync_internal.hpp): the sync loop's wake signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/time.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"

namespace kw::sync {

inline constexpr std::string_view LOG_TARGET = "mail_core::sync";

// Wakes the sync loop: its next wait ends at once (one pending wake is kept while it runs).
void wake(Engine& engine);

// The ids of the active accounts, in the order of the account list.
Result<std::vector<std::string>> unlocked_account_ids(Engine& engine);

// The service's message rows (mail_api/messages.hpp), as the sync code and the store name them.
using MessageRow = api::MessageRow;
using ScheduleError = api::ScheduleError;

}  // namespace kw::sync
