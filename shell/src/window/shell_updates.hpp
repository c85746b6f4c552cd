// The self-updater in the shell: the update state made at set-up, the periodic checker, and the
// page's commands `update_status`, `update_check` and `update_restart`. Every state change
// reaches the page as "update-state" with the status, its keys in their written order.
#pragma once

#include "core/facts.hpp"
#include "window/bridge.hpp"

namespace kw::shell {

struct App;

// `app.updates` for this install: the deployment's updater with the install's paths from `facts`
// and the process's arguments, emitting through the main page.
void make_updates(App& app, const InstallFacts& facts);

// The periodic checker as a task of the shell, reading `update_channel` before every check.
// Only for an install whose mode is inApp; any other starts nothing.
void spawn_update_checker(App& app);

// At once: the status.
void update_status(App& app, Invocation call, Responder respond);
// At once: starts one check as a task, then answers with the status from before it began.
void update_check(App& app, Invocation call, Responder respond);
// Installs the ready update and starts the new version in place of this process, with the
// shell's and the engine's tasks stopped first; rejects with a plain text ("There is no update
// ready to install." or why the install or the start failed). The install runs off the main
// thread: a package install waits for the user's authorisation.
void update_restart(App& app, Invocation call, Responder respond);

}  // namespace kw::shell
