// Shared by the files of the auth module (and its tests): its state and its helpers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "mail_core/version.hpp"
#include "state/engine_internal.hpp"

namespace kw::auth {

// The access tokens in memory by account id.
using SessionCache = std::map<std::string, SessionEntry>;

struct State {
  rt::Guarded<SessionCache> sessions;
  rt::Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> renew_locks;
  rt::Guarded<DeviceInfo> device{DeviceInfo{std::string(default_device_name()), std::string(BUILD_OS)}};
};

inline State& state(Engine& engine) { return *engine.state().auth; }

// Caches the session of an account (the connection not held).
void cache_session(Engine& engine, std::string_view account_id, SessionEntry entry);

}  // namespace kw::auth

namespace kw::auth::detail {

// The address and stored state of an account; "account_not_found" when it has no row.
struct AccountState {
  std::string address;
  std::string state;
};
Result<AccountState> account_state(store::Db& db, std::string_view account_id);

}  // namespace kw::auth::detail
