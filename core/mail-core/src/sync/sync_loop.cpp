// The sync loop and the small rules it shares with the on-demand syncs and the live streams.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "auth/auth.hpp"
#include "list/list.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "view/view.hpp"

namespace kw::sync {
namespace {

// Runs the repeating background sync and works out how long it sleeps between passes.
// run_sync_loop reads the current view, lets sync_cycle go over the unlocked accounts, and hands
// the outcome to loop_wait_ms, whose result bounds the sleep on the module's wake signal. A failed
// cycle raises a count that lengthens the wait, and a good one resets it. Waits are spread by
// jitter, which draws from one process-wide source behind a mutex.
struct JitterSource {
  std::mutex mu;
  std::function<double()> fixed;  // a test's
  std::mt19937_64 random{std::random_device{}()};
};

JitterSource& jitter_source() {
  static JitterSource source;
  return source;
}

// The lock stays held while a fixed source runs, so that source must not call jitter or
// set_jitter_source itself.
double draw_unit() {
  auto& source = jitter_source();
  std::lock_guard lock(source.mu);
  if (source.fixed) return source.fixed();
  return std::uniform_real_distribution<double>(0.0, 1.0)(source.random);
}

}  // namespace

void set_jitter_source(std::function<double()> source) {
  auto& held = jitter_source();
  std::lock_guard lock(held.mu);
  held.fixed = std::move(source);
}

std::uint64_t jitter(std::uint64_t ms) {
  // 1.2 lies just outside the accepted range, which forces at least one draw. A draw of 0 turns
  // 1000 ms into 800, and a draw of 0.5 leaves 1000. The negated range test also rejects NaN.
  double factor = 1.2;
  // A source that keeps giving 1 or more (a broken test source) gives the base value.
  for (int tries = 0; tries < 64 && !(factor >= 0.8 && factor < 1.2); ++tries) factor = 0.8 + 0.4 * draw_unit();
  if (!(factor >= 0.8 && factor < 1.2)) factor = 1.0;
  const long double scaled = static_cast<long double>(ms) * factor;
  if (!(scaled > 0)) return 0;
  // Converting a floating value beyond the integer's range is undefined, so such products end at
  // the maximum.
  if (scaled >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(scaled);
}

bool feed_active(Engine& engine, std::string_view account_id) {
  auto feed = load_feed_state(engine, account_id);
  // State that can't be loaded, or that has no cursor, counts as inactive.
  return feed && feed->cursor && time::now_ms() >= feed->unsupported_until;
}

bool folder_synced_before(Engine& engine, std::string_view account_id, std::string_view folder) {
  auto db = engine.db();
  auto found = db.one(
      "SELECT 1 FROM sync_state WHERE account_id = ?1 AND folder = ?2",
      [](const store::Statement& row) { return row.integer(0); }, account_id, folder);
  // A failed query reads as "not synced", which leads the callers to run the folder pass.
  return found && found->has_value();
}

std::uint64_t loop_wait_ms(const LoopWait& wait) {
  const bool idle = !wait.focused || (wait.inbox && wait.all_live);
  std::uint64_t ms = jitter(idle ? IDLE_WAIT_MS : FOCUSED_WAIT_MS);
  if (wait.slow)
    ms = ms > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : ms * 2;
  if (wait.failures > 0) {
    const std::uint32_t f = std::min(wait.failures, MAX_LOOP_FAILURES);
    // Taking the larger value means a failure can lengthen the wait but not shorten it.
    ms = std::max(ms, jitter(FAILURE_WAIT_MS << f));
  }
  return ms;
}

bool sync_cycle(Engine& engine, const ViewState& view, bool& all_live, std::stop_token stop) {
  all_live = false;
  auto ids = auth::unlocked_account_ids(engine);
  if (!ids) return true;
  all_live = upcalls.all_connected(engine, *ids);
  bool ok = true;
  for (const auto& id : *ids) {
    if (stop.stop_requested()) break;
    // One account's failure doesn't stop the others, and only this result decides the cycle's
    // outcome.
    if (!sync_account(engine, id, stop)) ok = false;
    (void)upcalls.register_push_device(engine, id, stop);
    const bool viewed = view.focused && view.folder != "inbox" && !list::is_view_name(view.folder) &&
                        (!view.account_id || *view.account_id == id);
    if (viewed && (!feed_active(engine, id) || !folder_synced_before(engine, id, view.folder))) {
      (void)sync_folder(engine, id, view.folder, stop);
    }
  }
  return ok;
}

void run_sync_loop(Engine& engine, std::stop_token stop) {
  std::uint32_t failures = 0;
  while (!stop.stop_requested()) {
    const ViewState view = view::current(engine);
    bool all_live = false;
    const bool ok = sync_cycle(engine, view, all_live, stop);
    if (stop.stop_requested()) return;
    failures = ok ? 0 : std::min(failures + 1, MAX_LOOP_FAILURES);
    const std::uint64_t wait = loop_wait_ms({.focused = view.focused,
                                             .inbox = view.folder == "inbox",
                                             .all_live = all_live,
                                             .slow = engine.state().rate_limit.slow_mode_active(),
                                             .failures = failures});
    // The cap keeps a saturated wait below time::FOREVER.
    const auto ms = static_cast<std::int64_t>(std::min<std::uint64_t>(wait, time::FOREVER - 1));
    (void)state(engine).wake.wait_for(ms, stop);
  }
}

}  // namespace kw::sync
