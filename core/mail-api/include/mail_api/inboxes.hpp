// Creating an inbox of the mailbox's domain. Listing the domain's inboxes is part of
// GET /mailbox/addresses (addresses.hpp), whose `InboxView` is also the answer here.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mail_api/addresses.hpp"
#include "mail_api/client.hpp"

namespace kw::api {

// POST /mailbox/inboxes {"localPart", "displayName", "password"} in that order, a member left out
// when none is given (never null). The texts go out as given: the caller trims and checks them.
// No idempotency key: a caller repeats it only after a 401.
ServiceResult<InboxView> create_inbox(const ApiClient& client, std::string_view token, std::string_view local_part,
                                      const std::optional<std::string>& display_name,
                                      const std::optional<std::string>& password, std::stop_token stop = {});

}  // namespace kw::api
