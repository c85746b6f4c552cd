// The pending-changes worker: replays the queued rows to the service one at a time.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "changes/changes_internal.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "mail_api/drafts.hpp"
#include "mail_api/message_changes.hpp"
#include "store/store.hpp"

namespace kw::changes {

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

namespace {

using store::Statement;

// One row of the queue as the worker reads it.
struct PendingOp {
  std::string account_id;
  std::optional<std::string> message_id;
  std::string kind;
  std::string payload;
  std::string idem_key;
  std::int64_t attempts = 0;
};

Result<PendingOp> read_op(const Statement& row) {
  PendingOp op;
  auto account = row.text(0);
  if (!account) return fail(account.error());
  auto message = row.optional_text(1);
  if (!message) return fail(message.error());
  auto kind = row.text(2);
  if (!kind) return fail(kind.error());
  auto payload = row.text(3);
  if (!payload) return fail(payload.error());
  auto key = row.text(4);
  if (!key) return fail(key.error());
  auto attempts = row.integer(5);
  if (!attempts) return fail(attempts.error());
  return PendingOp{std::move(*account), std::move(*message), std::move(*kind),
                   std::move(*payload), std::move(*key),     *attempts};
}

// Marks the row in flight from the read of the row (under the connection) to the end of its pass.
class InFlight {
 public:
  InFlight(Engine& engine, std::int64_t id) : state_(state(engine)) {
    std::lock_guard lock(state_.mu);
    state_.in_flight = id;
  }
  ~InFlight() {
    std::lock_guard lock(state_.mu);
    state_.in_flight = NO_ROW;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  State& state_;
};

std::string text_or_empty(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> text_or_none(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> integer_or_none(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return std::nullopt;
}

Result<Json> parse_payload(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return fail(ApiError::data(value.error()));
  return std::move(*value);
}

// A failure the worker tries again later; every other failure refuses the change.
bool retried(const ApiError& error) {
  return error.kind == ErrorKind::Network || error.kind == ErrorKind::RateLimited || error.kind == ErrorKind::Server ||
         error.code == "session_expired" || error.code == "account_locked";
}

template <class T>
Result<void> drop_value(Result<T>&& result) {
  if (!result) return fail(std::move(result.error()));
  return {};
}

// The service step of one row: the request under the row's key, with the back-off gate, the
// token and one renewal (auth::authed_send).
Result<void> send_op(Engine& engine, const PendingOp& op, const Json& payload, const std::optional<FlagOp>& flags,
                     std::stop_token stop) {
  const api::ApiClient& client = engine.api();
  const std::string& key = op.idem_key;
  const std::string message_id = op.message_id.value_or("");
  auto authed = [&](auto&& send) { return drop_value(auth::authed_send(engine, op.account_id, send, stop)); };
  if (op.kind == "flags") {
    const api::FlagsPatch patch{flags->unread, flags->starred, flags->folder};
    return authed(
        [&](const std::string& token) { return api::update_flags(client, token, key, message_id, patch, stop); });
  }
  if (op.kind == "snooze") {
    const auto until = integer_or_none(payload, "until");
    return authed(
        [&](const std::string& token) { return api::patch_message(client, token, key, message_id, until, stop); });
  }
  if (op.kind == "delete") {
    const std::string id = text_or_empty(payload, "id");
    return authed([&](const std::string& token) { return api::delete_message(client, token, key, id, stop); });
  }
  if (op.kind == "empty_trash") {
    return authed([&](const std::string& token) { return api::empty_trash(client, token, key, stop); });
  }
  // "conv": the per-message failures of the answer neither undo anything nor raise a notice.
  const std::string action = text_or_empty(payload, "action");
  const std::vector<std::string> ids{text_or_empty(payload, "seed")};
  const auto from = text_or_none(payload, "from");
  return authed([&](const std::string& token) { return api::bulk(client, token, key, action, ids, from, stop); });
}

Result<void> confirm(Engine& engine, std::int64_t id, const PendingOp& op) {
  KW_INFO(LOG_TARGET, "change confirmed", {"op", id}, {"kind", op.kind});
  {
    auto db = engine.db();
    // From here the row is no longer protected as pending, but a page asked for before now may
    // still show the message as it was before the change.
    if ((op.kind == "flags" || op.kind == "snooze") && op.message_id) {
      if (auto r = db.run("UPDATE messages SET local_change_at = ?2 WHERE id = ?1", *op.message_id, time::now_ms());
          !r) {
        return fail(r.error());
      }
    }
    if (auto r = db.run("DELETE FROM pending_ops WHERE id = ?1", id); !r) return fail(r.error());
  }
  engine.emit(events::MessagesChanged{op.account_id});
  return {};
}

Result<void> retry(Engine& engine, std::int64_t id, const PendingOp& op, const ApiError& error) {
  KW_WARN(LOG_TARGET, "change will be retried", {"op", id}, {"kind", op.kind}, {"code", error.code},
          {"attempt", op.attempts + 1});
  const auto asked = static_cast<std::int64_t>(time::clamp_service_delay_ms(error.retry_after_ms.value_or(0)));
  const std::int64_t next_at = time::saturating_add(time::now_ms(), std::max(retry_backoff_ms(op.attempts), asked));
  auto db = engine.db();
  return db.run("UPDATE pending_ops SET attempts = attempts + 1, next_at = ?2 WHERE id = ?1", id, next_at);
}

// Puts the local change back as far as the kind has an undo.
Result<void> undo(Engine& engine, const PendingOp& op, const ApiError& error) {
  const bool gone = error.code == "not_found";
  if (op.kind == "flags") {
    auto flags = FlagOp::parse(op.payload);
    if (!flags) return fail(flags.error());
    if (!op.message_id) return {};
    if (gone) return store::delete_message(engine.store(), *op.message_id);
    auto db = engine.db();
    return db.run(
        "UPDATE messages SET unread = coalesce(?2, unread), starred = coalesce(?3, starred), "
        "folder = coalesce(?4, folder) WHERE id = ?1",
        *op.message_id, flags->unread ? flags->prev_unread : std::nullopt,
        flags->starred ? flags->prev_starred : std::nullopt, flags->folder ? flags->prev_folder : std::nullopt);
  }
  if (op.kind == "snooze") {
    auto payload = parse_payload(op.payload);
    if (!payload) return fail(payload.error());
    if (!op.message_id) return {};
    if (gone) return store::delete_message(engine.store(), *op.message_id);
    auto db = engine.db();
    return db.run("UPDATE messages SET snoozed_until = ?2, folder = coalesce(?3, folder) WHERE id = ?1", *op.message_id,
                  integer_or_none(*payload, "prevUntil"), text_or_none(*payload, "prevFolder"));
  }
  if (op.kind == "delete") {
    auto payload = parse_payload(op.payload);
    if (!payload) return fail(payload.error());
    if (gone) return {};
    const Json* row = json::member(*payload, "row");
    return restore_deleted_message(engine, row ? *row : Json());
  }
  return {};
}

Result<void> refuse(Engine& engine, std::int64_t id, const PendingOp& op, const ApiError& error) {
  KW_WARN(LOG_TARGET, "change refused; undone on this device", {"op", id}, {"kind", op.kind}, {"code", error.code},
          {"reason", error.message});
  if (auto undone = undo(engine, op, error); !undone) return undone;
  {
    auto db = engine.db();
    if (auto r = db.run("DELETE FROM pending_ops WHERE id = ?1", id); !r) return fail(r.error());
  }
  if (error.code != "not_found" && op.kind != "conv") engine.emit(events::Notice{error.code, error.message});
  engine.emit(events::MessagesChanged{op.account_id});
  return {};
}

bool is_message_kind(std::string_view kind) {
  return kind == "flags" || kind == "snooze" || kind == "delete" || kind == "empty_trash" || kind == "conv";
}

// A service draft removed: by its id, or by repeating the create whose answer never came (under
// its own key, so the service answers with the copy it made) and removing the copy answered. A
// copy that is gone already counts as removed.
Result<void> delete_server_draft(Engine& engine, const PendingOp& op, const Json& payload, std::stop_token stop) {
  const api::ApiClient& client = engine.api();
  auto remove = [&](const std::string& server_id) -> Result<void> {
    auto removed = drop_value(auth::authed_send(
        engine, op.account_id,
        [&](const std::string& token) { return api::delete_draft(client, token, op.idem_key, server_id, stop); },
        stop));
    if (!removed && (removed.error().code == "not_found" || removed.error().code == "draft_not_found")) return {};
    return removed;
  };
  if (auto server_id = text_or_none(payload, "serverId")) return remove(*server_id);
  const auto create_key = text_or_none(payload, "createKey");
  const Json* create = json::member(payload, "create");
  if (!create_key || !create) return {};
  auto request = api::DraftRequest::deserialize(*create);
  if (!request) return fail(ApiError::data(request.error()));
  RedactionRegistry::register_text(*create_key, RedactionKind::Key);
  auto made = auth::authed_send(
      engine, op.account_id,
      [&](const std::string& token) { return api::create_draft(client, token, *create_key, *request, stop); }, stop);
  if (!made) return fail(std::move(made.error()));
  return remove(made->row.id);
}

// After a confirmed push: a draft saved again meanwhile keeps its push queued, as if just saved.
Result<void> park_or_confirm(Engine& engine, std::int64_t id, const PendingOp& op) {
  auto nothing = upcalls.nothing_to_push(engine, op.message_id.value_or(""));
  if (!nothing) return fail(nothing.error());
  if (*nothing) return confirm(engine, id, op);
  const std::int64_t now = time::now_ms();
  auto db = engine.db();
  return db.run("UPDATE pending_ops SET attempts = 0, created_at = ?2, next_at = ?3 WHERE id = ?1", id, now,
                time::saturating_add(now, PUSH_DELAY_MS));
}

}  // namespace

std::int64_t row_in_flight(Engine& engine) {
  State& s = state(engine);
  std::lock_guard lock(s.mu);
  return s.in_flight;
}

void wake(Engine& engine) { state(engine).wake.notify(); }

std::int64_t retry_backoff_ms(std::int64_t attempts) {
  return RETRY_BASE_MS << std::clamp<std::int64_t>(attempts, 0, RETRY_MAX_DOUBLINGS);
}

Result<void> restore_deleted_message(Engine& engine, const Json& row) {
  // A row without an id of its own could only be stored under a NULL key: nothing to put back.
  if (!text_or_none(row, "id")) return {};
  auto text = [&](std::string_view key) { return text_or_none(row, key); };
  auto text_or_blank = [&](std::string_view key) { return text_or_empty(row, key); };
  auto number = [&](std::string_view key) { return integer_or_none(row, key).value_or(0); };
  auto db = engine.db();
  return db.run(
      "INSERT OR IGNORE INTO messages (id, account_id, folder, thread_id, label, avatar_color, status, from_addr, "
      "from_name, to_addr, subject, snippet, unread, starred, received_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      text("id"), text("account_id"), text("folder"), text("thread_id"), text("label"), text("avatar_color"),
      text("status"), text_or_blank("from_addr"), text_or_blank("from_name"), text_or_blank("to_addr"),
      text_or_blank("subject"), text_or_blank("snippet"), number("unread"), number("starred"), number("received_at"));
}

Result<void> run_pending_op(Engine& engine, std::int64_t id, std::stop_token stop) {
  std::optional<PendingOp> read;
  std::optional<InFlight> in_flight;
  {
    auto db = engine.db();
    auto row = db.one("SELECT account_id, message_id, kind, payload, idem_key, attempts FROM pending_ops WHERE id = ?1",
                      read_op, id);
    if (!row) return fail(row.error());
    if (!*row) return {};  // cancelled meanwhile: nothing to send
    read = std::move(**row);
    in_flight.emplace(engine, id);
  }
  const PendingOp& op = *read;
  RedactionRegistry::register_text(op.idem_key, RedactionKind::Key);
  const bool draft_kind = op.kind == "draft_push" || op.kind == "draft_delete";
  if (!is_message_kind(op.kind) && !draft_kind) return confirm(engine, id, op);

  // Everything the kind needs is read before anything is sent.
  std::optional<FlagOp> flags;
  Json payload;
  if (op.kind == "flags") {
    auto parsed = FlagOp::parse(op.payload);
    if (!parsed) return fail(parsed.error());
    flags = std::move(*parsed);
  } else if (op.kind != "empty_trash" && op.kind != "draft_push") {
    auto parsed = parse_payload(op.payload);
    if (!parsed) return fail(parsed.error());
    payload = std::move(*parsed);
  }

  Result<void> sent;
  if (op.kind == "draft_push") {
    sent = upcalls.push_draft(engine, op.message_id.value_or(""), stop);
    if (sent) return park_or_confirm(engine, id, op);
  } else if (op.kind == "draft_delete") {
    sent = delete_server_draft(engine, op, payload, stop);
  } else {
    sent = send_op(engine, op, payload, flags, stop);
  }
  if (sent) return confirm(engine, id, op);
  if (stop.stop_requested()) return {};  // the engine is closing: the row runs again next time
  if (retried(sent.error())) return retry(engine, id, op, sent.error());
  return refuse(engine, id, op, sent.error());
}

std::optional<QueueHead> next_op(Engine& engine) {
  const std::int64_t now = time::now_ms();
  Json paused_ids = Json::array();
  std::optional<std::int64_t> pause_ends;
  {
    State& s = state(engine);
    std::lock_guard lock(s.mu);
    for (auto it = s.paused.begin(); it != s.paused.end();) {
      const State::Pause& pause = it->second;
      // Long after its pause a row is forgotten (it may be gone); it starts afresh if it fails again.
      if (time::saturating_add(pause.until_ms, LOCAL_PAUSE_MAX_MS) < now) {
        it = s.paused.erase(it);
        continue;
      }
      if (pause.until_ms > now) {
        paused_ids.push_back(it->first);
        pause_ends = std::min(pause_ends.value_or(pause.until_ms), pause.until_ms);
      }
      ++it;
    }
  }
  // The earliest row that no earlier-queued row of the same message or conversation waits
  // before (an earlier row may be due later after a failed attempt, and the service must see the
  // changes in the order they were made), and an account's emptying of the trash only after its
  // message changes queued before it (one may move a message into the trash). A paused row holds
  // none back: it may never read. Without paused rows (nearly always) the statement leaves their
  // list out, which each row's look would otherwise read again.
  const bool any_paused = !paused_ids.empty();
  static const std::array<std::string, 2> statements = [] {
    std::array<std::string, 2> out;
    for (const bool paused : {false, true}) {
      const std::string_view p_waits = paused ? " AND p.id NOT IN (SELECT value FROM json_each(?1))" : "";
      const std::string_view q_waits = paused ? " AND q.id NOT IN (SELECT value FROM json_each(?1))" : "";
      out[paused] = fmt::format(
          "SELECT p.id, p.next_at FROM pending_ops p WHERE 1{0} "
          "AND NOT EXISTS (SELECT 1 FROM pending_ops q WHERE ({2}) = ({3}) AND q.id < p.id{1}) "
          "AND (p.kind <> 'empty_trash' OR NOT EXISTS (SELECT 1 FROM pending_ops q WHERE q.account_id = p.account_id "
          "AND q.id < p.id AND q.kind IN ('flags', 'snooze', 'delete', 'conv'){1})) "
          "ORDER BY p.next_at, p.id LIMIT 1",
          p_waits, q_waits, store::pending_order_key("q."), store::pending_order_key("p."));
    }
    return out;
  }();
  const std::string& sql = statements[any_paused];
  std::optional<std::pair<std::int64_t, std::int64_t>> head;
  {
    auto db = engine.db();
    const auto read = [](const Statement& r) -> Result<std::pair<std::int64_t, std::int64_t>> {
      auto id = r.integer(0);
      if (!id) return fail(id.error());
      auto next_at = r.integer(1);
      if (!next_at) return fail(next_at.error());
      return std::pair{*id, *next_at};
    };
    auto row = any_paused ? db.one(sql, read, paused_ids.dump()) : db.one(sql, read);
    if (!row) return std::nullopt;  // a failing query counts as an empty queue
    head = *row;
  }
  if (head && (!pause_ends || head->second <= *pause_ends)) return QueueHead{head->first, head->second};
  if (pause_ends) return QueueHead{std::nullopt, *pause_ends};
  return std::nullopt;
}

void note_pass(Engine& engine, std::int64_t id, bool failed_here) {
  State& s = state(engine);
  std::lock_guard lock(s.mu);
  if (!failed_here) {
    s.paused.erase(id);
    return;
  }
  State::Pause& pause = s.paused[id];
  pause.length_ms = pause.length_ms == 0 ? LOCAL_PAUSE_FIRST_MS : std::min(pause.length_ms * 2, LOCAL_PAUSE_MAX_MS);
  pause.until_ms = time::saturating_add(time::now_ms(), pause.length_ms);
}

void run_pending_ops(Engine& engine, std::stop_token stop) {
  rt::WakeSignal& wake_signal = state(engine).wake;
  while (!stop.stop_requested()) {
    const auto head = next_op(engine);
    if (!head) {
      wake_signal.wait(stop);
      continue;
    }
    const std::int64_t now = time::now_ms();
    if (head->id && head->due_at <= now) {
      const auto pass = run_pending_op(engine, *head->id, stop);
      if (!stop.stop_requested()) note_pass(engine, *head->id, !pass);
      continue;
    }
    wake_signal.wait_for(std::clamp(head->due_at - now, MIN_WAIT_MS, MAX_WAIT_MS), stop);
  }
}

}  // namespace kw::changes
