// The live-updates manager and the record of which accounts are live.
#include "live/live.hpp"

#include <algorithm>
#include <atomic>

#include "auth/auth.hpp"
#include "kw_base/log.hpp"
#include "live/live_internal.hpp"
#include "sync/sync.hpp"
#include "view/view.hpp"

namespace kw::live {
namespace {

bool streams_wanted(Engine& engine) {
  // The view first, then the mode: neither lock is held while the other is taken.
  const bool focused = view::current(engine).focused;
  switch (mode(engine)) {
    case LiveMode::Off: return false;
    case LiveMode::Focused: return focused;
    case LiveMode::Always: break;
  }
  return true;
}

// The task shares ownership of its StreamTask, because a sweep may erase the map entry while the
// body still runs. The callback passes the engine's stop on to the task's own stop source, so the
// stream ends on either a sweep's request or the engine's.
void start_stream(Engine& engine, const std::string& account_id, const std::shared_ptr<StreamTask>& task) {
  engine.tasks().spawn("live-stream", [&engine, account_id, task](std::stop_token engine_stop) {
    std::stop_callback forward(engine_stop, [&] { task->stop.request_stop(); });
    try {
      follow_event_stream(engine, account_id, task->stop.get_token());
    } catch (...) {
      KW_ERROR(LOG_TARGET, "stream task failed", {"account", account_id}, {"type", rt::current_exception_type()});
    }
    // Set after a normal return and after a caught failure alike. It wakes nobody: the next sweep
    // finds it and replaces the task if the account is still wanted.
    task->ended = true;
  });
}

}  // namespace

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

void set_mode(Engine& engine, LiveMode mode) {
  state(engine).live.lock()->mode = mode;
  state(engine).wake.notify();
}

LiveMode mode(Engine& engine) { return state(engine).live.lock()->mode; }

std::int64_t base_delay_ms(Engine& engine) { return state(engine).live.lock()->base_delay_ms; }

void wake(Engine& engine) { state(engine).wake.notify(); }

// Only a real removal wakes the sync loop, so the stream task and a sweep may both report the same
// drop: the second finds nothing to erase.
void set_connected(Engine& engine, std::string_view account_id, bool connected) {
  bool dropped = false;
  {
    auto live = state(engine).live.lock();
    if (connected) {
      live->connected.emplace(account_id);
    } else if (auto it = live->connected.find(std::string(account_id)); it != live->connected.end()) {
      live->connected.erase(it);
      dropped = true;
    }
  }
  if (dropped) sync::wake(engine);
}

// One lock covers the whole check, so the answer describes a single moment. The empty test is
// needed because all_of is true for an empty range.
bool all_connected(Engine& engine, std::span<const std::string> ids) {
  auto live = state(engine).live.lock();
  return !ids.empty() &&
         std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return live->connected.contains(id); });
}

std::vector<std::string> connected(Engine& engine) {
  auto live = state(engine).live.lock();
  return {live->connected.begin(), live->connected.end()};
}

// With tasks for B and C and A and B wanted, C is stopped and erased, B is left alone unless it
// ended, and A is started. When streams are not wanted, the list stays empty and every task is
// stopped.
void sweep(Engine& engine) {
  std::vector<std::string> wanted;
  if (streams_wanted(engine)) {
    if (auto ids = auth::unlocked_account_ids(engine)) wanted = std::move(*ids);
  }
  std::vector<std::string> removed;
  {
    auto live = state(engine).live.lock();
    for (auto it = live->tasks.begin(); it != live->tasks.end();) {
      const bool want = std::find(wanted.begin(), wanted.end(), it->first) != wanted.end();
      if (want && !it->second->ended) {
        ++it;
        continue;
      }
      // An ended task of a wanted account also comes here; erasing it lets the loop below start a
      // fresh one in the same sweep.
      it->second->stop.request_stop();
      removed.push_back(it->first);
      it = live->tasks.erase(it);
    }
    for (const auto& id : wanted) {
      if (live->tasks.contains(id)) continue;
      auto task = std::make_shared<StreamTask>();
      live->tasks.emplace(id, task);
      start_stream(engine, id, task);
    }
  }
  // set_connected takes the same lock, so it runs only after the block above has released it.
  for (const auto& id : removed) set_connected(engine, id, false);
}

void run_live_updates(Engine& engine, std::stop_token stop) {
  // Every item of the bus (an event, news of missed ones, its end) wakes the manager, so one
  // wait covers the bus, the wake signal and the 5-second sweep.
  std::atomic<bool> closed{false};
  auto events = engine.subscribe();
  auto forwarder = rt::start_thread("live-events", [&](std::stop_token forward_stop) {
    while (auto item = events.recv(forward_stop)) {
      if (std::holds_alternative<rt::Broadcast<EngineEvent>::Closed>(*item)) {
        // Stored before the wake, so the loop below sees it when its wait ends.
        closed = true;
        wake(engine);
        return;
      }
      wake(engine);
    }
  });
  while (!stop.stop_requested() && !closed) {
    sweep(engine);
    (void)state(engine).wake.wait_for(SWEEP_MS, stop);
  }
  // The forwarder uses this function's locals by reference, so it must be joined before they go.
  forwarder.request_stop();
  forwarder.join();
}

}  // namespace kw::live
