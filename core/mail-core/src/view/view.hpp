// What the front end shows: the account and folder on screen and whether the window has focus.
// The sync loop and the live-updates manager read it.
//
// The module's state (view_internal.hpp): the current view, which starts as no account, the
// folder "inbox" and focused.
#pragma once

#include <optional>
#include <string>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"

namespace kw {

// What the front end shows (the "view" argument of `setView`).
struct ViewState {
  bool focused = true;
  std::optional<std::string> account_id;
  std::string folder = "inbox";

  static Result<ViewState> deserialize(const Json& args);
};

}  // namespace kw

namespace kw::view {

// The view as the front end last told it.
ViewState current(Engine& engine);

// Stores the view the front end now shows and wakes the tasks it concerns: the sync loop when
// the window gains focus or the folder changes, the live-updates manager when focus changes
// either way. A change of the account alone wakes neither.
void set_view(Engine& engine, ViewState view);

// The tasks a change of view wakes, which stand above this module (sync.hpp, live.hpp): the
// engine layer fills them in (engine_upcalls.cpp).
struct Upcalls {
  void (*wake_sync)(Engine&);
  void (*wake_live)(Engine&);
};
extern const Upcalls upcalls;

}  // namespace kw::view
