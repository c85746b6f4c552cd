// What the front end shows: the account and folder on screen and whether the window has focus.
// The sync loop and the live-updates manager read it.
//
// The module's state (view_internal.hpp): the current view, which starts as no account, the
// folder "inbox" and focused.
#pragma once

#include "mail_core/engine.hpp"
#include "rpc_args.hpp"

namespace kw::view {

// The view as the front end last told it.
ViewState current(Engine& engine);

}  // namespace kw::view
