// Recurring sends: the service keeps, schedules and runs them; the engine relays each method as
// one request under /mailbox/recurring-sends (repeated once after a session renewal) and hands
// back what the service answered, read as its record. Nothing is kept, no task runs and no event
// is sent here.
//
//   auto sends = recurring::recurring_list(engine, account_id);
//   auto made = recurring::recurring_create(engine, account_id, input);   // input: the page's JSON
//
// The engine's own decisions are few: an id must pass `check_send_id` before it goes into a path
// (checked before any body argument), a body argument must be a JSON object and leaves without
// its top-level "mailboxId", and a refusal of create or update with code
// "template_variables_missing" gets its field list from the detail's "missing" names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_api/recurring.hpp"
#include "mail_core/engine.hpp"

namespace kw::recurring {

inline constexpr std::string_view LOG_TARGET = "mail_core::recurring";

// The longest id a path takes, in bytes.
inline constexpr std::size_t MAX_SEND_ID_BYTES = 64;

Result<std::vector<api::RecurringSend>> recurring_list(Engine& engine, std::string_view account_id);
Result<api::RecurringSendDetail> recurring_get(Engine& engine, std::string_view account_id, std::string_view id);
Result<api::RecurrencePreview> recurring_preview(Engine& engine, std::string_view account_id, const Json& rule);
Result<api::RecurringSend> recurring_create(Engine& engine, std::string_view account_id, const Json& input);
Result<api::RecurringSend> recurring_update(Engine& engine, std::string_view account_id, std::string_view id,
                                            const Json& patch);
Result<api::RecurringDeleted> recurring_delete(Engine& engine, std::string_view account_id, std::string_view id);
Result<api::RecurringSend> recurring_skip(Engine& engine, std::string_view account_id, std::string_view id);
Result<api::RecurringRunStarted> recurring_run(Engine& engine, std::string_view account_id, std::string_view id);

// The id trimmed of Unicode white space, when it is 1 to 64 bytes of 0-9, a-f, A-F and "-"
// (case kept); otherwise "bad_argument" "id: not a recurring send id".
Result<std::string> check_send_id(std::string_view id);

// A copy of `value` without its top-level "mailboxId" (deeper ones stay), when it is a JSON
// object; otherwise "bad_argument" "<name>: expected an object" (null, an absent argument, too).
Result<Json> object_argument(const Json& value, std::string_view name);

// A "template_variables_missing" refusal without fields takes the string elements of its
// detail's "missing" array (others skipped) as fields; every other failure stays as it is.
ApiError adopt_missing_variables(ApiError failure);

}  // namespace kw::recurring
