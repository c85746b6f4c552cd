// Process-wide diagnostics state.
#pragma once

namespace kw::diagnostics {

// The diagnostics-sharing flag (off at start): mirrors the setting "share_diagnostics".
bool sharing_enabled();
// Sets the flag and returns its previous value.
bool swap_sharing(bool on);

}  // namespace kw::diagnostics
