// Shared by the password and the Google/Apple sign-in of workspace accounts.
#pragma once

#include <string>
#include <vector>

#include "mail_core/workspace.hpp"

namespace kw::workspace::detail {

ApiError mfa_required();
ApiError unexpected_answer();
// The views of `ids` in the order of `auth::accounts`.
Result<std::vector<auth::AccountView>> views_of(Engine& engine, const std::vector<std::string>& ids);

}  // namespace kw::workspace::detail
