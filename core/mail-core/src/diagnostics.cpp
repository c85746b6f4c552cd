/*
 * Keeps one process-wide sharing flag, off at start, read and exchanged atomically.
 */
#include "mail_core/diagnostics.hpp"

#include <atomic>

namespace kw::diagnostics {
namespace {
std::atomic<bool> sharing{false};
}

bool sharing_enabled() { return sharing.load(); }
bool swap_sharing(bool on) { return sharing.exchange(on); }

}  // namespace kw::diagnostics
