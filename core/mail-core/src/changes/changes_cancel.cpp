// Cancelling a send that the service holds for later.
#include <utility>

#include "auth/auth.hpp"
#include "changes/changes_internal.hpp"
#include "mail_api/message_changes.hpp"
#include "mail_api/request.hpp"
#include "store/store.hpp"

namespace kw::changes {
namespace {

ApiError no_longer_here() { return ApiError::new_("not_found", "That message is no longer here."); }
ApiError not_scheduled() { return ApiError::new_("not_found", "This message is not scheduled."); }

// One cancel of a message at a time: a second call (a double click) waits for the first and
// then finds the schedule gone, instead of reading the service's "nothing to cancel" as sent.
class CancelTurn {
 public:
  CancelTurn(State& state, std::string_view message_id) : state_(state), id_(message_id) {
    std::unique_lock lock(state_.cancel_mu);
    state_.cancel_cv.wait(lock, [&] { return !state_.cancelling.contains(id_); });
    state_.cancelling.insert(id_);
  }
  ~CancelTurn() {
    {
      std::lock_guard lock(state_.cancel_mu);
      state_.cancelling.erase(id_);
    }
    state_.cancel_cv.notify_all();
  }
  CancelTurn(const CancelTurn&) = delete;
  CancelTurn& operator=(const CancelTurn&) = delete;

  // Whether a call cancelled the schedule while the stored row, written last at `synced_at`,
  // kept it. A row written since forgets it.
  bool cancelled_here(std::int64_t synced_at) {
    std::lock_guard lock(state_.cancel_mu);
    auto it = state_.unscheduled.find(id_);
    if (it == state_.unscheduled.end()) return false;
    if (it->second == synced_at) return true;
    state_.unscheduled.erase(it);
    return false;
  }
  void note_cancelled_here(std::int64_t synced_at) {
    std::lock_guard lock(state_.cancel_mu);
    state_.unscheduled[id_] = synced_at;
  }

 private:
  State& state_;
  std::string id_;
};

struct StoredSchedule {
  std::string account_id;
  bool scheduled = false;
  std::int64_t synced_at = 0;
};

Result<std::optional<StoredSchedule>> stored_schedule(Engine& engine, std::string_view message_id) {
  auto db = engine.db();
  return db.one(
      "SELECT account_id, scheduled_at IS NOT NULL, synced_at FROM messages WHERE id = ?1",
      [](const store::Statement& row) -> Result<StoredSchedule> {
        auto account = row.text(0);
        if (!account) return fail(account.error());
        auto scheduled = row.integer(1);
        if (!scheduled) return fail(scheduled.error());
        auto synced = row.integer(2);
        if (!synced) return fail(synced.error());
        return StoredSchedule{std::move(*account), *scheduled != 0, *synced};
      },
      message_id);
}

}  // namespace

Result<list::MessageSummary> cancel_scheduled(Engine& engine, std::string_view message_id, std::stop_token stop) {
  CancelTurn turn(state(engine), message_id);
  std::string account_id;
  std::int64_t synced_at = 0;
  {
    auto stored = stored_schedule(engine, message_id);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(no_longer_here());
    // Only a row with a schedule has one to cancel: any other message would be read as sent
    // (and deleted here) when the service answers that it holds no schedule for it.
    if (!(*stored)->scheduled || turn.cancelled_here((*stored)->synced_at)) return fail(not_scheduled());
    account_id = std::move((*stored)->account_id);
    synced_at = (*stored)->synced_at;
  }

  // One key for both tries: the repeat after a renewal cannot cancel twice.
  const std::string key = api::new_idempotency_key();
  const std::int64_t asked_at = time::now_ms();
  auto answer = auth::authed_send(
      engine, account_id,
      [&](const std::string& token) { return api::cancel_schedule(engine.api(), token, key, message_id, stop); }, stop);
  if (!answer) {
    ApiError error = std::move(answer.error());
    if (error.code == "not_found") {
      if (auto removed = store::delete_message(engine.store(), message_id); !removed) return fail(removed.error());
      engine.emit(events::MessagesChanged{account_id});
      return fail(ApiError::new_("not_found", "This message was already sent."));
    }
    if (error.kind == ErrorKind::Network) error.message = "You're offline — connect to cancel the scheduled send.";
    return fail(std::move(error));
  }

  // A message with a local change still queued is left as stored, schedule included, until the
  // change has reached the service and a sync writes the row.
  std::int64_t pending = 0;
  {
    auto db = engine.db();
    auto found = db.integer("SELECT EXISTS (SELECT 1 FROM pending_ops WHERE message_id = ?1)", message_id);
    if (!found) return fail(found.error());
    pending = *found;
  }
  if (pending == 0) {
    auto applied = store::apply_message_rows(engine.store(), account_id, std::span(&answer->row, 1), asked_at);
    if (!applied) return fail(applied.error());
  } else {
    turn.note_cancelled_here(synced_at);
  }
  engine.emit(events::MessagesChanged{account_id});
  auto row = list::load_row_by_id(engine, message_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(no_longer_here());
  return std::move(**row);
}

}  // namespace kw::changes
