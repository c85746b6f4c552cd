// Shared by the files of the compose module (and its tests): the module's state, the save steps
// inside a caller's transaction, and what a transaction leaves for after its commit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compose/compose.hpp"
#include "state/engine_internal.hpp"
#include "store/store.hpp"

namespace kw::compose {

struct State {
  // Wakes the outbox worker (`wake_outbox`).
  rt::WakeSignal outbox_wake;
};

inline State& state(Engine& engine) { return *engine.state().compose; }

// What a transaction of drafts leaves for after its commit: the events, in order, and whether the
// pending-changes worker is to be woken. Nothing of it happens when the transaction fails.
struct AfterCommit {
  std::vector<EngineEvent> events;
  bool wake_ops = false;

  void send(Engine& engine);
};

// Runs `body(db, after)` (giving a Result) in one transaction under one hold of the connection,
// then, once committed and the connection let go, sends what `after` collected.
template <class Body>
auto in_transaction(Engine& engine, Body&& body)
    -> decltype(body(std::declval<store::Db&>(), std::declval<AfterCommit&>())) {
  AfterCommit after;
  auto result = [&]() -> decltype(body(std::declval<store::Db&>(), std::declval<AfterCommit&>())) {
    auto db = engine.db();
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    auto done = body(db, after);
    if (!done) return done;
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return done;
  }();
  if (result) after.send(engine);
  return result;
}

// Which of the save steps run.
struct SaveSteps {
  bool push = false;
  // The comparison with a service copy taken in meanwhile (only with push).
  bool check_conflict = true;
  // The stored attachment list replaces the draft's own (the page's saves).
  bool keep_stored_attachments = false;
};

// The save steps inside the caller's transaction.
Result<Draft> save_in(store::Db& db, Draft draft, SaveSteps steps, AfterCommit& after);

// The stored draft without its view fields; "draft_not_found" for none, `ApiError::data` for a
// payload that does not read. `id` has its prefix removed already.
Result<Draft> load_stored(store::Db& db, std::string_view id);
// The same with its view fields filled.
Result<Draft> load_in(store::Db& db, std::string_view id);

ApiError draft_not_found();

Result<void> queue_draft_delete_in(store::Db& db, std::string_view account_id, const Json& payload,
                                   const std::optional<std::string>& message_id, AfterCommit& after);

// The conflict copy of `draft` inside the caller's transaction, and the notice after it
// (draft_link.cpp).
Result<Draft> save_conflict_copy_in(store::Db& db, const Draft& draft, AfterCommit& after);
EngineEvent draft_conflict_notice(std::string_view subject);

}  // namespace kw::compose
