// Helpers shared by the files of the auth module.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail_core/auth.hpp"

namespace kw::auth::detail {

// The address and stored state of an account; "account_not_found" when it has no row.
struct AccountState {
  std::string address;
  std::string state;
};
Result<AccountState> account_state(store::Db& db, std::string_view account_id);

// Every readable text of the first column of a query's rows (unreadable rows skipped).
Result<std::vector<std::string>> first_column_texts(Result<store::Statement> query);

// The renewal mutex of one key (an account id, or "operator:" + a workspace email).
std::shared_ptr<std::mutex> renew_lock(Engine& engine, std::string_view key);

// Whether the account has its row on this device.
Result<bool> account_exists(store::Db& db, std::string_view account_id);
// Inserts or reactivates the account row and its own address row inside the caller's
// transaction; true when the account is new on this device.
Result<bool> upsert_account_row(store::Db& db, const api::LoginResponse& login, bool ask_password);

// The service offers no workspace sign-in.
ApiError workspace_unavailable();

}  // namespace kw::auth::detail
