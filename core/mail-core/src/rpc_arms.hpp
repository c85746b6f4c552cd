// The arm functions of the dispatcher, one group per owning module; the table in
// rpc_dispatch.cpp lists them. Each reads its arguments in the method's order, runs one
// operation and writes its result.
#pragma once

#include "mail_core/rpc.hpp"

namespace kw::rpc::arm {

// The engine core: settings and diagnostics.
Result<Json> settings(Engine& engine, const Json& args);
Result<Json> set_setting(Engine& engine, const Json& args);
Result<Json> diagnostics(Engine& engine, const Json& args);
Result<Json> save_logs(Engine& engine, const Json& args);
Result<Json> report_error(Engine& engine, const Json& args);

}  // namespace kw::rpc::arm
