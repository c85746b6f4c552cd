// The arm functions of the dispatcher, one group per owning module; the table in
// rpc_dispatch.cpp lists them. Each reads its arguments in the method's order, runs one
// operation and writes its result.
#pragma once

#include "mail_core/rpc.hpp"

namespace kw::rpc::arm {

// Accounts and sign-in (rpc_arms_accounts.cpp).
Result<Json> accounts(Engine& engine, const Json& args);
Result<Json> sign_in(Engine& engine, const Json& args);
Result<Json> sign_in_any(Engine& engine, const Json& args);
Result<Json> sign_in_workspace(Engine& engine, const Json& args);
Result<Json> unsent_for(Engine& engine, const Json& args);
Result<Json> set_ask_password(Engine& engine, const Json& args);
Result<Json> set_notify(Engine& engine, const Json& args);
Result<Json> unlock(Engine& engine, const Json& args);
Result<Json> sign_out(Engine& engine, const Json& args);
Result<Json> devices(Engine& engine, const Json& args);
Result<Json> revoke_device(Engine& engine, const Json& args);
Result<Json> google_start(Engine& engine, const Json& args);
Result<Json> apple_start(Engine& engine, const Json& args);
Result<Json> google_finish(Engine& engine, const Json& args);
Result<Json> google_cancel(Engine& engine, const Json& args);
Result<Json> google_wake(Engine& engine, const Json& args);

// Push registration (rpc_arms_accounts.cpp).
Result<Json> set_push_token(Engine& engine, const Json& args);
Result<Json> clear_push_token(Engine& engine, const Json& args);
Result<Json> push_received(Engine& engine, const Json& args);

// The engine core: settings and diagnostics.
Result<Json> settings(Engine& engine, const Json& args);
Result<Json> set_setting(Engine& engine, const Json& args);
Result<Json> diagnostics(Engine& engine, const Json& args);
Result<Json> save_logs(Engine& engine, const Json& args);
Result<Json> report_error(Engine& engine, const Json& args);

}  // namespace kw::rpc::arm
