// Live updates: the event streams that bring each mailbox's changes as they happen, and the mode
// that says when they run.
//
// The module's state (live_internal.hpp): the connected accounts, the running stream tasks, the
// reconnect base delay (2000 ms at open), the mode (Focused at open) and the manager's wake
// signal.
#pragma once

#include <cstdint>

#include "mail_core/engine.hpp"
#include "mail_core/services.hpp"

namespace kw::live {

using services::LiveMode;

// Sets the mode and wakes the live-updates manager.
void set_mode(Engine& engine, LiveMode mode);
LiveMode mode(Engine& engine);
// The first delay before a dropped stream connects again.
std::int64_t base_delay_ms(Engine& engine);

}  // namespace kw::live
