// What the engine handle holds for its modules: the store, the service client, the back-off gate
// and one state struct per module. Only the engine's own files include this.
//
// A module's state is its own: the struct is complete only in the module's files (its
// <module>_internal.hpp), which reach it with `state(engine)`; every other module, the shell and
// the tools see a pointer to an incomplete type, so they change it only through the module's
// functions. To give a module state: declare `struct State;` and `new_state()` below, add the
// member, define the struct and `state(engine)` in its internal header and `new_state()` in its
// source (`return {new State(), [](State* s) { delete s; }};`).
#pragma once

#include <memory>
#include <mutex>

#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "mail_api/client.hpp"
#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::engine {
inline constexpr std::string_view LOG_TARGET = "mail_core";
}  // namespace kw::engine

namespace kw {

// One module's state, made and destroyed by the module itself.
template <class State>
using ModuleState = std::unique_ptr<State, void (*)(State*)>;

namespace auth {
struct State;  // auth_internal.hpp: the token cache, the renewal locks, the device facts
ModuleState<State> new_state();
}  // namespace auth
namespace workspace {
struct State;  // workspace_internal.hpp: the second-factor challenge, the browser sign-in
ModuleState<State> new_state();
}  // namespace workspace
namespace push {
struct State;  // push_internal.hpp: the per-account back-off marks
ModuleState<State> new_state();
}  // namespace push
namespace sync {
struct State;  // sync_internal.hpp: the sync loop's wake signal
ModuleState<State> new_state();
}  // namespace sync
namespace view {
struct State;  // view_internal.hpp: what the front end shows
ModuleState<State> new_state();
}  // namespace view
namespace live {
struct State;  // live_internal.hpp: the live event streams and their manager's wake signal
ModuleState<State> new_state();
}  // namespace live
namespace changes {
struct State;  // changes_internal.hpp: the pending-changes worker's wake signal and its rows
ModuleState<State> new_state();
}  // namespace changes
namespace app_update {
struct State;  // app_update_internal.hpp: the mobile feed's base and trust store, running downloads
ModuleState<State> new_state();
}  // namespace app_update
namespace templates {
struct State;  // templates_internal.hpp: the TemplateCache
ModuleState<State> new_state();
}  // namespace templates
namespace compose {
struct State;  // compose_internal.hpp: the outbox worker's wake signal
ModuleState<State> new_state();
}  // namespace compose
namespace draft_sync {
struct State;  // draft_sync_internal.hpp: the lock that keeps draft pushes one at a time
ModuleState<State> new_state();
}  // namespace draft_sync

struct EngineState {
  store::Store store;
  std::shared_ptr<api::ApiClient> api;
  // The service's last request to slow down: every authenticated request waits it out.
  RateLimitState rate_limit;

  ModuleState<auth::State> auth = auth::new_state();
  ModuleState<workspace::State> workspace = workspace::new_state();
  ModuleState<push::State> push = push::new_state();
  ModuleState<sync::State> sync = sync::new_state();
  ModuleState<view::State> view = view::new_state();
  ModuleState<live::State> live = live::new_state();
  ModuleState<changes::State> changes = changes::new_state();
  ModuleState<app_update::State> app_update = app_update::new_state();
  ModuleState<templates::State> templates = templates::new_state();
  ModuleState<compose::State> compose = compose::new_state();
  ModuleState<draft_sync::State> draft_sync = draft_sync::new_state();
};

}  // namespace kw
