// The arm functions of the dispatcher, one group per owning module; the table in
// rpc_dispatch.cpp lists them. Each reads its arguments in the method's order, runs one
// operation and writes its result.
#pragma once

#include "mail_core/rpc.hpp"

namespace kw::rpc::arm {

}  // namespace kw::rpc::arm
