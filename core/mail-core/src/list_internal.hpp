// Shared by the files of the list module and its tests only.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kw_base/error.hpp"
#include "list.hpp"

namespace kw::list {

// The newest sender name seen from an address in an account (the address with its ASCII letters
// lower-cased), none when there is none.
using NameLookup =
    std::function<Result<std::optional<std::string>>(const std::string& account_id, const std::string& address)>;

// The recipient-name step of `display_name_for_address` over any lookup: each (account, address)
// pair is asked once per call, and a failed lookup ends the step with its error.
Result<void> fill_to_names(std::span<MessageSummary> rows, const NameLookup& lookup);

}  // namespace kw::list
