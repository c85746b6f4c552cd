// The stop points: one installed hook at most, read with one atomic load where none is.
#include "mail_core/fault.hpp"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kw::fault {
namespace {

struct StopHook {
  std::string name;
  std::uint64_t at = 0;
  std::atomic<std::uint64_t> reached{0};
};

std::atomic<StopHook*> installed{nullptr};

}  // namespace

void stop_point(std::string_view name) {
  StopHook* hook = installed.load(std::memory_order_acquire);
  if (hook == nullptr || hook->name != name) return;
  if (hook->reached.fetch_add(1) + 1 == hook->at) ::raise(SIGSTOP);
}

bool install_stop_hook_from_environment() {
  const char* value = std::getenv("KW_FAULT_STOP");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::uint64_t at = 0;
  const std::string_view count = text.substr(colon + 1);
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), at);
  if (ec != std::errc() || end != count.data() + count.size() || at == 0) return false;
  // Kept for the life of the process: a point may be reached by any thread until it ends.
  auto* hook = new StopHook{std::string(text.substr(0, colon)), at};
  StopHook* none = nullptr;
  if (!installed.compare_exchange_strong(none, hook)) {
    delete hook;
    return false;
  }
  return true;
}

}  // namespace kw::fault
