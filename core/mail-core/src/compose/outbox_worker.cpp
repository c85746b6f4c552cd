// The outbox worker: the loop, one attempt, and what its outcome writes.
#include "compose/outbox_worker.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "compose/compose_attach.hpp"
#include "compose/compose_internal.hpp"
#include "compose/draft_link.hpp"
#include "compose/outbox.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "mail_api/request.hpp"
#include "mail_core/fault.hpp"
#include "state/engine_internal.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

using store::Db;
using store::Statement;

// The entry as an attempt reads it.
struct Entry {
  std::string draft_id;
  std::string idem_key;
  std::int64_t attempts = 0;
  std::string payload;
};

struct Due {
  std::string id;
  std::int64_t send_after = 0;
};

Result<Entry> read_entry(Engine& engine, std::string_view id) {
  auto db = engine.db();
  auto row = db.one(
      "SELECT draft_id, idem_key, attempts, payload FROM outbox WHERE id = ?1",
      [](const Statement& r) -> Result<Entry> {
        return Entry{r.text(0).value_or(""), r.text(1).value_or(""), r.integer(2).value_or(0), r.text(3).value_or("")};
      },
      id);
  if (!row) return fail(row.error());
  if (!*row) return fail(ApiError::storage("no outbox entry has that id"));
  return std::move(**row);
}

// The payload's scheduled time as the request's text, when it lies far enough ahead.
std::optional<std::string> scheduled_text(std::string_view payload, std::int64_t now) {
  auto value = json::parse(payload);
  if (!value || !value->is_object()) return std::nullopt;
  const Json* at = json::member(*value, "sendAt");
  if (!at || !at->is_number_integer()) return std::nullopt;
  if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  const std::int64_t ms = at->get<std::int64_t>();
  if (ms < 0 || ms - now <= SEND_AT_MIN_LEAD_MS) return std::nullopt;
  return time::utc_ms_text(ms);
}

Result<std::optional<Due>> next_queued(Engine& engine) {
  auto db = engine.db();
  return db.one("SELECT id, send_after FROM outbox WHERE state = 'queued' ORDER BY send_after LIMIT 1",
                [](const Statement& r) -> Result<Due> {
                  return Due{r.text(0).value_or(""), r.integer(1).value_or(0)};
                });
}

bool blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// Uploads again, in place, every local file of the draft whose upload may have expired, each
// entry named by its copy's path. Gives the draft as it stands afterwards. `upload_failed` is set
// when an upload (not a save) failed.
Result<Draft> refresh_stale_uploads(Engine& engine, Draft draft, std::stop_token stop, bool& upload_failed) {
  const std::vector<DraftAttachment> entries = draft.attachments;
  bool changed = false;
  for (const DraftAttachment& a : entries) {
    if (!a.local_path) continue;
    if (a.uploaded_at && time::now_ms() - *a.uploaded_at < REUPLOAD_AFTER_MS) continue;
    const AttachmentKey key = AttachmentKey::of(a);
    bool present = false;
    auto cleared = update_draft(
        engine, draft.id,
        [&](Draft& d) -> Result<bool> {
          const auto at = key.find_in(d.attachments);
          if (!at) return false;
          present = true;
          d.attachments[*at].id.reset();
          return true;
        },
        /*push=*/false);
    if (!cleared) return cleared;
    changed = true;
    // Removed since the draft was read: the message goes without it.
    if (!present) continue;
    if (auto uploaded = attach_file(engine, draft.id, key, *a.local_path, stop); !uploaded) {
      upload_failed = true;
      return fail(uploaded.error());
    }
  }
  if (!changed) return draft;
  return compose::draft(engine, draft.id);
}

// "not_found" for a request that named the draft's service copy: that copy is gone. The draft
// forgets it and the entry goes again at once, under a new key (the old one is bound to a
// request the service could not carry out), without counting a failure.
Result<void> requeue_without_server_draft(Engine& engine, std::string_view outbox_id, std::string_view draft_id) {
  {
    auto db = engine.db();
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    if (auto r = db.run("DELETE FROM draft_sync WHERE draft_id = ?1", draft_id); !r) return r;
    if (auto r = db.run("UPDATE outbox SET state = 'queued', idem_key = ?2, send_after = ?3 WHERE id = ?1", outbox_id,
                        api::new_idempotency_key(), time::now_ms());
        !r) {
      return r;
    }
    if (auto r = tx->commit(); !r) return r;
  }
  wake_outbox(engine);
  return {};
}

// The success steps: the sent message stored, then the entry marked sent together with the
// removal of the draft, its queued push and its sync row (and, for a create on the service that
// never confirmed, a queued removal of the copy it may have left), in one transaction: a process
// that ends at any moment leaves either an entry still sending (sent again under its key, which
// the service answers as a replay) or a sent entry with nothing of its draft left behind.
Result<void> complete_send(Engine& engine, std::string_view outbox_id, const Draft& draft,
                           const api::SendRequest& request, const api::SendAnswer& answer) {
  const std::string message_id = answer.message_id();
  KW_INFO(LOG_TARGET, "sent", {"outbox", outbox_id}, {"message_id", message_id}, {"replayed", answer.replayed});
  if (answer.message) {
    if (auto stored = store::apply_message_rows(engine.store(), draft.account_id, std::span(&*answer.message, 1));
        !stored) {
      return fail(stored.error());
    }
  }
  const bool has_attach = !request.attachment_ids.empty() || !request.file_ids.empty();
  std::optional<std::string_view> thread;
  if (answer.message && answer.message->thread_id) thread = *answer.message->thread_id;
  auto marked = in_transaction(engine, [&](Db& db, AfterCommit& after) -> Result<void> {
    if (auto r = db.run("UPDATE outbox SET state = 'sent', sent_message_id = ?2 WHERE id = ?1", outbox_id, message_id);
        !r) {
      return r;
    }
    if (auto r = db.run("UPDATE messages SET has_attach = ?2 WHERE id = ?1", message_id, has_attach ? 1 : 0); !r) {
      return r;
    }
    if (auto r = store::mark_thread_bodies_stale(
            db, draft.account_id, thread,
            draft.reply_to_id ? std::optional<std::string_view>(*draft.reply_to_id) : std::nullopt);
        !r) {
      return r;
    }
    if (auto r = db.run("DELETE FROM drafts WHERE id = ?1", draft.id); !r) return r;
    if (auto r = cancel_draft_push(db, draft.id); !r) return r;
    auto sync_row = load_sync_row(db, draft.id);
    if (!sync_row) return fail(sync_row.error());
    if (*sync_row && !(*sync_row)->server_id && (*sync_row)->attempt_body && (*sync_row)->attempt_key) {
      // A body that does not read cannot name the copy; the message is sent all the same.
      if (auto body = json::parse(*(*sync_row)->attempt_body)) {
        const Json payload = {{"createKey", *(*sync_row)->attempt_key}, {"create", std::move(*body)}};
        if (auto r = queue_draft_delete_in(db, draft.account_id, payload, std::nullopt, after); !r) return r;
      } else {
        KW_WARN(LOG_TARGET, "unconfirmed draft copy left on the service", {"draft", draft.id});
      }
    }
    return db.run("DELETE FROM draft_sync WHERE draft_id = ?1", draft.id);
  });
  if (!marked) return marked;
  fault::stop_point("outbox.marked_sent");
  if (!answer.message) spawn_sent_folder_sync(engine, draft.account_id);
  remove_outgoing_folder(engine, draft.account_id, draft.id);
  if (draft.server_draft_id) (void)store::delete_message(engine.store(), *draft.server_draft_id);
  std::optional<std::int64_t> scheduled;
  if (answer.message && answer.message->scheduled_at) scheduled = answer.message->scheduled_at->unix_ms();
  engine.emit(events::Sent{draft.account_id, request.to, draft.from_address.value_or(""), message_id, scheduled});
  auto item = load_outbox_entry(engine, outbox_id);
  engine.emit(events::OutboxChanged{item ? std::optional<OutboxItem>(std::move(*item)) : std::nullopt});
  engine.emit(events::MessagesChanged{draft.account_id});
  return {};
}

// An entry whose draft is gone or unreadable can never be sent: refused, so the user sees it,
// rather than left sending for ever.
bool draft_unusable(const ApiError& error) { return error.code == "draft_not_found" || error.code == "data"; }

// Sent entries whose draft row is gone but whose folder of copies may remain (the process ended
// between the two): the folders go.
void sweep_sent_folders(Engine& engine) {
  std::vector<std::pair<std::string, std::string>> left;
  {
    auto db = engine.db();
    (void)db.each(
        "SELECT account_id, draft_id FROM outbox WHERE state = 'sent' AND draft_id NOT IN (SELECT id FROM drafts)",
        [&](const Statement& r) { left.emplace_back(r.text(0).value_or(""), r.text(1).value_or("")); });
  }
  for (const auto& [account, draft] : left) remove_outgoing_folder(engine, account, draft);
}

}  // namespace

ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

void wake_outbox(Engine& engine) { state(engine).outbox_wake.notify(); }

void run_outbox(Engine& engine, std::stop_token stop) {
  rt::WakeSignal& wake = state(engine).outbox_wake;
  sweep_sent_folders(engine);
  while (!stop.stop_requested()) {
    auto next = next_queued(engine);
    if (!next) {
      // A store that failed once may work again: look again within a minute even without a wake.
      wake.wait_for(OUTBOX_MAX_SLEEP_MS, stop);
      continue;
    }
    if (!*next) {
      wake.wait(stop);
      continue;
    }
    const std::int64_t ahead = (*next)->send_after - time::now_ms();
    if (ahead <= 0) {
      (void)send_outbox_entry(engine, (*next)->id, stop);
      continue;
    }
    wake.wait_for(std::clamp<std::int64_t>(ahead, OUTBOX_MIN_SLEEP_MS, OUTBOX_MAX_SLEEP_MS), stop);
  }
}

api::SendRequest build_send_request(const Draft& draft, std::optional<std::string> send_at) {
  api::SendRequest request;
  auto it = draft.to.begin();
  request.to = next_nonblank_address(it, draft.to.end()).value_or("");
  while (auto more = next_nonblank_address(it, draft.to.end())) request.cc.push_back(std::move(*more));
  request.cc.insert(request.cc.end(), draft.cc.begin(), draft.cc.end());
  request.bcc = draft.bcc;
  request.subject = blank(draft.subject) ? std::string("(no subject)") : draft.subject;
  request.body = draft.template_id || blank(draft.body) ? std::string(" ") : draft.body;
  if (!draft.template_id) request.html = draft.html ? draft.html : markdown_to_html(draft.body);
  request.reply_to_id = draft.reply_to_id;
  request.from_alias_id = draft.from_alias_id;
  request.draft_id = draft.server_draft_id;
  for (const auto& a : draft.attachments) {
    if (a.id) {
      request.attachment_ids.push_back(*a.id);
    } else if (auto file = file_reference_owned(a)) {
      request.file_ids.push_back(std::move(*file));
    }
  }
  request.template_id = draft.template_id;
  if (draft.template_id) {
    for (const auto& [name, value] : draft.variables) {
      if (!blank(value)) request.variables.emplace(name, value);
    }
  }
  request.send_at = std::move(send_at);
  return request;
}

bool send_failure_retryable(const ApiError& error) {
  switch (error.kind) {
    case ErrorKind::Network:
    case ErrorKind::RateLimited:
    case ErrorKind::Server: return true;
    default: break;
  }
  return error.code == "idempotency_key_in_flight" || error.code == "session_expired" || error.code == "account_locked";
}

std::int64_t send_retry_delay_ms(const ApiError& error, std::int64_t attempts) {
  const auto asked = static_cast<std::int64_t>(error.retry_after_ms.value_or(0));
  if (error.code == "idempotency_key_in_flight") {
    return error.retry_after_ms ? asked : KEY_IN_FLIGHT_RETRY_MS;
  }
  const std::int64_t shift = std::clamp<std::int64_t>(attempts, 0, 8);
  return std::max(std::min(SEND_BACKOFF_BASE_MS << shift, SEND_BACKOFF_MAX_MS), asked);
}

Result<void> record_send_failure(Engine& engine, std::string_view outbox_id, std::int64_t attempts,
                                 const ApiError& error) {
  const bool retry = send_failure_retryable(error);
  KW_WARN(LOG_TARGET, "send not accepted", {"outbox", outbox_id}, {"attempt", attempts + 1}, {"code", error.code},
          {"reason", error.message}, {"retry", retry});
  {
    auto db = engine.db();
    if (retry) {
      const std::int64_t due = time::saturating_add(time::now_ms(), send_retry_delay_ms(error, attempts));
      if (auto r = db.run("UPDATE outbox SET state = 'queued', attempts = attempts + 1, send_after = ?2, "
                          "error_code = ?3 WHERE id = ?1",
                          outbox_id, due, error.code);
          !r) {
        return r;
      }
    } else {
      const Json fields(error.fields);
      if (auto r =
              db.run("UPDATE outbox SET state = 'refused', attempts = attempts + 1, error_code = ?2, "
                     "error_message = ?3, error_fields = ?4 WHERE id = ?1",
                     outbox_id, error.code, error.message, fields.dump(-1, ' ', false, Json::error_handler_t::replace));
          !r) {
        return r;
      }
    }
  }
  if (!retry) engine.emit(events::Notice{error.code, error.message});
  auto item = load_outbox_entry(engine, outbox_id);
  engine.emit(events::OutboxChanged{item ? std::optional<OutboxItem>(std::move(*item)) : std::nullopt});
  engine.emit(events::MessagesChanged{});
  return {};
}

void spawn_sent_folder_sync(Engine& engine, std::string account_id) {
  engine.tasks().spawn("sent-folder-pass", [&engine, account = std::move(account_id)](std::stop_token stop) {
    (void)upcalls.sync_folder(engine, account, "sent", stop);
  });
}

Result<void> send_outbox_entry(Engine& engine, std::string_view outbox_id, std::stop_token stop) {
  auto entry = read_entry(engine, outbox_id);
  if (!entry) return fail(entry.error());
  std::optional<std::string> send_at = scheduled_text(entry->payload, time::now_ms());
  RedactionRegistry::register_text(entry->idem_key, RedactionKind::Key);
  KW_INFO(LOG_TARGET, "sending", {"outbox", outbox_id}, {"attempt", entry->attempts + 1},
          {"idempotency_key", entry->idem_key});
  {
    auto db = engine.db();
    if (auto r = db.run("UPDATE outbox SET state = 'sending' WHERE id = ?1", outbox_id); !r) return r;
  }
  // A push of the draft still on its way would confirm a service copy that this send, read
  // before it, does not take: the copy would stay on the service as a draft of a sent message.
  upcalls.settle_push_in_flight(engine);
  auto loaded = draft(engine, entry->draft_id);
  if (!loaded) {
    if (draft_unusable(loaded.error())) return record_send_failure(engine, outbox_id, entry->attempts, loaded.error());
    return fail(loaded.error());
  }
  bool upload_failed = false;
  auto fresh = refresh_stale_uploads(engine, std::move(*loaded), stop, upload_failed);
  if (!fresh) {
    if (upload_failed) return record_send_failure(engine, outbox_id, entry->attempts, fresh.error());
    return fail(fresh.error());
  }
  const Draft& d = *fresh;
  const api::SendRequest request = build_send_request(d, std::move(send_at));
  fault::stop_point("outbox.before_post");
  auto answer = auth::authed_send(
      engine, d.account_id,
      [&](const std::string& token) { return api::send_message(engine.api(), token, entry->idem_key, request, stop); },
      stop);
  if (answer) {
    fault::stop_point("outbox.answered");
    return complete_send(engine, outbox_id, d, request, *answer);
  }
  const ApiError& error = answer.error();
  // Cut short by the engine closing: not a failure of the entry, which goes again at the next start.
  if (stop.stop_requested()) return fail(error);
  if (error.code == "not_found" && request.draft_id) return requeue_without_server_draft(engine, outbox_id, d.id);
  // The entries the refusal names are marked "failed" with its message, uploads as well as file
  // references: an upload the service no longer holds would otherwise stay "ready" and fail every
  // retry, with nothing to tell the user which file to attach again.
  if (!request.attachment_ids.empty() || !request.file_ids.empty()) {
    if (auto marked = mark_failed_attachments(engine, d.id, request.attachment_ids, request.file_ids, error); !marked) {
      return fail(marked.error());
    }
  }
  return record_send_failure(engine, outbox_id, entry->attempts, error);
}

}  // namespace kw::compose
