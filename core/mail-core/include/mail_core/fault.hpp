// Named points where a test may stop the process, to show what a kill at that moment leaves.
//
//   fault::stop_point("outbox.before_post");   // a no-op unless a stop hook is installed
//
// Only the engine driver (kw-engine-cli) installs the hook, and only when the environment
// variable KW_FAULT_STOP is "name:n": the n-th time the point of that name is reached the process
// stops itself with SIGSTOP, so that a test waiting on it (waitpid with WUNTRACED) can kill it
// there. The desktop program never installs it.
#pragma once

#include <string_view>

namespace kw::fault {

// Reaches the point `name`.
void stop_point(std::string_view name);

// Installs the stop hook from KW_FAULT_STOP; false (and nothing installed) when the variable is
// absent or not "name:n" with n a positive whole number.
bool install_stop_hook_from_environment();

}  // namespace kw::fault
