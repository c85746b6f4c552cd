// The draft push: bringing a draft's copy on the service up to date, with the idempotency key
// kept per request body, and the refusals it settles itself (the copy changed elsewhere, the copy
// gone, no drafts route, the replied-to message gone, refused attachments).
#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "compose/compose.hpp"
#include "draft_sync/draft_sync.hpp"
#include "draft_sync/draft_sync_internal.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/request.hpp"
#include "store/store.hpp"

namespace kw::draft_sync {
namespace {

using compose::Draft;
using compose::DraftAttachment;

// An entry of spaces alone counts as empty, so {"", "  "} holds nothing while {"", "a@b"} does; an
// empty list gives false.
bool any_nonblank(const std::vector<std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const std::string& e) { return !utf8::trim_white_space(e).empty(); });
}

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// pull_server_draft builds the same millisecond text and compares it with the stored
// server_version, so a change of format here would make unchanged copies look changed there.
std::string version_text(const time::UtcInstant& at) { return time::utc_ms_text(at.unix_ms()); }

// The comparable content of a request body: its recipients, subject and body as a draft holds them.
compose::DraftContent request_content(const api::DraftRequest& request) {
  // A request carries `to` as one comma-separated string but cc and bcc as lists, so only `to` is
  // split. No attachments are set, which keeps them out of the comparison.
  const Draft as_draft{.to = compose::split_addresses(request.to, ','),
                       .cc = request.cc,
                       .bcc = request.bcc,
                       .subject = request.subject,
                       .body = request.body};
  return compose::draft_content(as_draft);
}

// Whether `merged` holds an attachment the service copy lacks: an upload it does not list, or a
// file reference.
bool keeps_more_than(const std::vector<DraftAttachment>& merged, const api::MessageDetail& current) {
  // An entry that is not "ready" or has no id is passed over, so on its own it causes no further
  // attempt. With service ids {a1}, a local {a1} gives false, while {a1, a2} or a file reference
  // gives true.
  for (const auto& a : merged) {
    if (compose::file_reference(a)) return true;
    if (a.state != "ready" || !a.id) continue;
    const bool listed = std::any_of(current.attachments.begin(), current.attachments.end(),
                                    [&](const api::AttachmentView& v) { return v.id == *a.id; });
    if (!listed) return true;
  }
  return false;
}

// What one turn of the attempt loop leaves: another attempt, or the end of the run.
enum class Turn { Again, Done };

// One run of the push, holding what the run has learnt: the draft as it holds it, its row and
// the request to send.
class Push {
 public:
  // request_ is built from the member draft_, since the parameter has been moved from by then.
  // Members are initialised in declaration order, so draft_ has to stay declared before request_.
  Push(Engine& engine, Draft draft, compose::DraftSyncRow row, std::stop_token stop)
      : engine_(engine),
        draft_(std::move(draft)),
        row_(std::move(row)),
        request_(compose::build_draft_request(draft_)),
        stop_(std::move(stop)) {}

  Result<void> run() {
    // The limit is tested before an attempt: with a limit of 3, attempts 0, 1 and 2 run and the
    // fourth turn fails. This bounds the cases that return Again, such as a copy that keeps
    // changing elsewhere.
    for (int attempts = 0;; ++attempts) {
      if (attempts == MAX_PUSH_ATTEMPTS) return fail(draft_sync_failed());
      auto turn = attempt();
      if (!turn) return fail(std::move(turn.error()));
      if (*turn == Turn::Done) return {};
    }
  }

 private:
  // Changes to row_ exist only in memory until this is called; a path that returns without it
  // leaves the stored row as it was.
  Result<void> write_row() { return compose::upsert_sync_row(engine_, draft_.id, draft_.account_id, row_); }

  Result<Turn> attempt() {
    // Taken before the request leaves. A save made during the call gets a later updated_at than
    // this, so confirming this version does not mark the newer text as pushed.
    const std::int64_t version = draft_.updated_at;
    const std::string body = request_.serialize();
    std::string key;
    // An attempt whose outcome is unknown is repeated with its old key when the body is identical,
    // so the service can recognise it as the same request. A changed body gets a new key.
    if (row_.attempt_body && row_.attempt_key && *row_.attempt_body == body) {
      key = *row_.attempt_key;
      RedactionRegistry::register_text(key, RedactionKind::Key);
    } else {
      key = api::new_idempotency_key();
    }
    // Body and key are stored before sending: if the answer is lost or the process ends during the
    // call, the next run still finds them and can repeat the same request.
    row_.attempt_body = body;
    row_.attempt_key = key;
    if (auto r = write_row(); !r) return fail(r.error());

    // server_version is read anew on each attempt, so once conflict() has updated it the next
    // request is based on the copy the service just reported.
    api::DraftRequest sent = request_;
    sent.base_version = row_.server_version;
    // Whether the copy is updated or created rests on this id alone; refused() turns the next
    // attempt into a create by clearing it.
    const std::optional<std::string> server_id = row_.server_id;
    auto answer = auth::authed_send(
        engine_, draft_.account_id,
        [&](const std::string& token) {
          return server_id ? api::update_draft(engine_.api(), token, key, *server_id, sent, stop_)
                           : api::create_draft(engine_.api(), token, key, sent, stop_);
        },
        stop_);
    if (answer) return confirmed(*answer, version);
    return refused(answer.error(), version);
  }

  // Records what the service now holds. The stored body and key are dropped because this attempt
  // is settled: a later push of equal text is a new request and needs its own key.
  Result<Turn> confirmed(const api::MessageDetail& copy, std::int64_t version) {
    row_.server_id = copy.row.id;
    row_.server_version = version_text(copy.row.received_at);
    row_.pushed_at = version;
    row_.attempt_body.reset();
    row_.attempt_key.reset();
    if (!request_.file_ids.empty()) {
      // Read before the adoption, which itself saves the draft and can move updated_at. If version
      // 100 was sent and the adoption saves at 120, pushed_at becomes 120 and no push is due. If
      // the user saved at 110 meanwhile, pushed_at stays 100 and the draft is still due.
      auto again = compose::draft(engine_, draft_.id);
      const bool unchanged = again && again->updated_at == version;
      auto adopted =
          adopt_server_attachments(engine_, draft_.id, request_.attachment_ids, request_.file_ids, copy.attachments);
      if (!adopted) return fail(adopted.error());
      // The adoption is bookkeeping: it does not call for another push.
      if (*adopted && unchanged) row_.pushed_at = **adopted;
    }
    if (auto r = write_row(); !r) return fail(r.error());
    engine_.emit(events::MessagesChanged{draft_.account_id});
    return Turn::Done;
  }

  // Sorts a refusal into those the push settles and those it reports. The order of the tests
  // matters, since two of them share the code "not_found"; a refusal that fits none is returned
  // unchanged and ends the run.
  Result<Turn> refused(const ApiError& error, std::int64_t version) {
    // The copy is gone, but the local draft still has changes to push. Clearing id, version, body
    // and key together makes the next attempt a plain create with a fresh key.
    if (error.code == "draft_not_found" && row_.server_id) {
      row_.server_id.reset();
      row_.server_version.reset();
      row_.attempt_body.reset();
      row_.attempt_key.reset();
      if (auto r = write_row(); !r) return fail(r.error());
      engine_.emit(events::Notice{"draft_recreated", draft_recreated_message(draft_.subject)});
      return Turn::Again;
    }
    // Settling a conflict needs the service's present copy, which travels in the error's detail
    // under "current". If it is absent or does not parse, there is nothing to merge with and the
    // refusal itself is returned.
    if (error.code == "draft_conflict") {
      const nlohmann::json* current =
          error.detail && error.detail->is_object() ? json::member(*error.detail, "current") : nullptr;
      if (!current) return fail(error);
      auto copy = api::MessageDetail::deserialize(*current);
      if (!copy) return fail(error);
      return conflict(*copy);
    }
    // Only a create can meet this, and the "Cannot " prefix tells an unknown route from a missing
    // message. It has to come before the reply test below, or a missing route would cost a reply
    // its link.
    if (!row_.server_id && error.code == "not_found" && error.message.starts_with("Cannot ")) {
      // The service keeps no drafts: the draft counts as pushed.
      row_.attempt_body.reset();
      row_.attempt_key.reset();
      // Without this the draft would look due at once; with it, nothing_to_push reports it as due
      // only after another save.
      row_.pushed_at = version;
      if (auto r = write_row(); !r) return fail(r.error());
      return Turn::Done;
    }
    // Only this run's copies lose the reply link; the stored draft is not written here. With the
    // link gone, a second "not_found" cannot enter this branch again unless a reload brings the
    // link back.
    if (error.code == "not_found" && request_.reply_to_id) {
      request_.reply_to_id.reset();
      draft_.reply_to_id.reset();
      return Turn::Again;
    }
    // The last resort: see whether the refusal concerns attachments that were sent. If some were
    // marked, the stored draft has changed and is loaded again for the next request; if none were,
    // the error stands.
    auto marked =
        compose::mark_failed_attachments(engine_, draft_.id, request_.attachment_ids, request_.file_ids, error);
    if (!marked) return fail(marked.error());
    if (!*marked) return fail(error);
    if (auto r = reload(); !r) return fail(r.error());
    return Turn::Again;
  }

  // draft_ and request_ are replaced together, because the next attempt sends request_ and would
  // otherwise still carry the attachments just marked as failed.
  Result<void> reload() {
    auto loaded = compose::draft(engine_, draft_.id);
    if (!loaded) return fail(loaded.error());
    draft_ = std::move(*loaded);
    request_ = compose::build_draft_request(draft_);
    return {};
  }

  // The service copy changed since the version the push was based on.
  Result<Turn> conflict(const api::MessageDetail& current) {
    // An earlier attempt may have reached the service and turned files into attachments there. The
    // sent file ids are withheld (nullopt), since this copy may come from another device, so only
    // a match by name and size, or by an unambiguous size, is accepted.
    if (!request_.file_ids.empty()) {
      auto adopted =
          adopt_server_attachments(engine_, draft_.id, request_.attachment_ids, std::nullopt, current.attachments);
      if (!adopted) return fail(adopted.error());
      if (*adopted) {
        // Reloaded so that the merge below sees the adopted ids; with the old list, the same file
        // would appear twice, once as a reference and once as the service's attachment.
        auto loaded = compose::draft(engine_, draft_.id);
        if (!loaded) return fail(loaded.error());
        draft_ = std::move(*loaded);
      }
    }
    const bool same = compose::same_content(request_content(request_), compose::server_content(current));
    // The next attempt has to name the copy just reported as its base, or it would be refused for
    // the same conflict again.
    row_.server_version = version_text(current.row.received_at);
    std::vector<DraftAttachment> merged = merge_attachment_lists(draft_.attachments, current.attachments);

    // Recipients, subject and body agree, so there are no two versions to keep and no notice is
    // given. At most the attachments differ, and the merged list goes out with the next attempt.
    if (same) {
      draft_.attachments = std::move(merged);
      if (auto r = write_row(); !r) return fail(r.error());
      request_ = compose::build_draft_request(draft_);
      return Turn::Again;
    }

    // Both sides are milliseconds: local 1000 against service 2000 lets the service copy win. A
    // tie counts as the local draft being newer.
    if (draft_.updated_at < current.row.received_at.unix_ms()) {
      // The service copy is newer: it becomes the draft, the local version a separate one.
      if (auto copy = compose::save_conflict_copy(engine_, draft_); !copy) return fail(copy.error());
      // Runs after the conflict copy is stored, so a failure here leaves the local version in a
      // draft of its own.
      auto applied = compose::apply_server_draft(engine_, draft_, current);
      if (!applied) return fail(applied.error());
      compose::notify_draft_conflict(engine_, applied->subject);
      // The draft now equals the service copy. Another request is needed only when the merge kept
      // local attachments that the copy lacks.
      if (!keeps_more_than(merged, current)) return Turn::Done;
      Draft candidate = *applied;
      candidate.attachments = std::move(merged);
      // push=false because this run sends the merged draft itself on the next turn.
      auto saved = compose::saveDraft(engine_, std::move(candidate), /*push=*/false);
      if (!saved) return fail(saved.error());
      draft_ = std::move(*saved);
      // row_ dates from before the service copy was applied, so it is read again rather than
      // written over the stored row.
      auto row = compose::load_sync_row(engine_, draft_.id);
      if (!row) return fail(row.error());
      row_ = row->value_or(compose::DraftSyncRow{});
      row_.replaced_at = draft_.updated_at;
      request_ = compose::build_draft_request(draft_);
      return Turn::Again;
    }

    // The local draft is newer: the service version is kept as a separate draft, the local one
    // goes to the service based on the current copy.
    Draft other = draft_;
    // The merge works on a copy, so draft_ still holds the local text that is sent next. The
    // conflict copy is stored before that request can replace the service version.
    if (auto r = compose::merge_server_draft(engine_, other, current); !r) return fail(r.error());
    if (auto copy = compose::save_conflict_copy(engine_, other); !copy) return fail(copy.error());
    draft_.attachments = std::move(merged);
    if (auto r = write_row(); !r) return fail(r.error());
    request_ = compose::build_draft_request(draft_);
    compose::notify_draft_conflict(engine_, draft_.subject);
    return Turn::Again;
  }

  Engine& engine_;
  Draft draft_;
  compose::DraftSyncRow row_;
  // Has to be rebuilt whenever draft_ changes in a way the service should see; attempt() never
  // looks at draft_ for content.
  api::DraftRequest request_;
  std::stop_token stop_;
};

}  // namespace

// The deleter travels with the pointer, so the holder can destroy the State without knowing its
// definition.
ModuleState<State> new_state() {
  return {new State(), [](State* s) { delete s; }};
}

const regex::Pattern& greeting_regex() {
  // "$" is the very end here: a greeting followed by a line break is already a message.
  static const regex::Pattern pattern("^Hi [^\u2014]* \u2014 $", true, PCRE2_DOLLAR_ENDONLY);
  return pattern;
}

// Any attachment makes a draft non-blank, whatever its state. The greeting alone does not, so
// opening a reply and typing nothing leaves nothing worth sending.
bool draft_is_blank(const Draft& draft) {
  if (any_nonblank(draft.to) || any_nonblank(draft.cc) || any_nonblank(draft.bcc)) return false;
  if (!utf8::trim_white_space(draft.subject).empty()) return false;
  if (!draft.attachments.empty()) return false;
  if (utf8::trim_white_space(draft.body).empty()) return true;
  // The pattern runs on repaired text when the body needed repair. `repaired` has to outlive the
  // match, since the view points into it.
  const std::optional<std::string> repaired = utf8::repair(draft.body);
  return greeting_regex().matches(repaired ? std::string_view(*repaired) : std::string_view(draft.body));
}

// A draft being sent must not be pushed as well. A row in a state not listed does not count, so
// such a draft can be pushed again.
Result<bool> in_outbox(Engine& engine, std::string_view draft_id) {
  auto db = engine.db();
  auto found = db.one(
      "SELECT 1 FROM outbox WHERE draft_id = ?1 AND state IN ('queued','sending','sent')",
      [](const store::Statement& r) { return r.integer(0); }, draft_id);
  if (!found) return fail(found.error());
  return found->has_value();
}

// A draft that does not load counts as nothing to push, while a failed read of outbox or row is an
// error. No lock is taken, so the answer can age; push_draft reads all three again under
// push_lock.
Result<bool> nothing_to_push(Engine& engine, std::string_view draft_id) {
  auto loaded = compose::draft(engine, draft_id);
  if (!loaded) return true;
  auto queued = in_outbox(engine, loaded->id);
  if (!queued) return fail(queued.error());
  if (*queued) return true;
  auto row = compose::load_sync_row(engine, loaded->id);
  if (!row) return fail(row.error());
  const compose::DraftSyncRow r = row->value_or(compose::DraftSyncRow{});
  if (!r.server_id && draft_is_blank(*loaded)) return true;
  return r.pushed_at >= loaded->updated_at;
}

// The lock is taken before anything is read, so a waiting push sees the server_id its predecessor
// stored and does not create a second copy. The mutex is not recursive: nothing within a run may
// call this or settle_push_in_flight.
Result<void> push_draft(Engine& engine, std::string_view draft_id, std::stop_token stop) {
  std::lock_guard lock(state(engine).push_lock);
  auto loaded = compose::draft(engine, draft_id);
  if (!loaded) return {};
  auto queued = in_outbox(engine, loaded->id);
  if (!queued) return fail(queued.error());
  if (*queued) return {};
  auto row = compose::load_sync_row(engine, loaded->id);
  if (!row) return fail(row.error());
  // A draft never pushed has no row; the default one has no server_id, so only blankness decides
  // whether it is sent.
  compose::DraftSyncRow r = row->value_or(compose::DraftSyncRow{});
  // A blank draft with a copy is pushed all the same, so the copy becomes blank too.
  if (r.server_id ? r.pushed_at >= loaded->updated_at : draft_is_blank(*loaded)) return {};
  return Push(engine, std::move(*loaded), std::move(r), std::move(stop)).run();
}

// Taking the lock and releasing it at once waits for a running push to end. It does not hold back
// a push that starts afterwards.
void settle_push_in_flight(Engine& engine) { std::lock_guard settled(state(engine).push_lock); }

ApiError draft_sync_failed() {
  return ApiError::new_("draft_sync_failed",
                        "This draft could not be saved to Kestrelwing. It is safe on this device.");
}

std::string draft_recreated_message(std::string_view subject) {
  const std::string_view trimmed = utf8::trim_white_space(subject);
  return fmt::format("\u201c{}\u201d was sent or discarded on another device. Your latest changes are kept as a draft.",
                     trimmed.empty() ? std::string_view("A draft") : trimmed);
}

// Local entries keep their order and the service's unknown ones follow: local [file, a1] with
// service [a1, a2] gives [file, a1, a2].
std::vector<DraftAttachment> merge_attachment_lists(const std::vector<DraftAttachment>& local,
                                                    std::span<const api::AttachmentView> service) {
  std::vector<DraftAttachment> merged = local;
  for (auto& entry : compose::server_attachments(service)) {
    const bool known =
        std::any_of(local.begin(), local.end(), [&](const DraftAttachment& a) { return a.id == entry.id; });
    if (!known) merged.push_back(std::move(entry));
  }
  return merged;
}

// Swaps file references in the stored draft for the attachments the service made of them. Returns
// the draft's updated_at after the swap, or nullopt when nothing was swapped.
Result<std::optional<std::int64_t>> adopt_server_attachments(Engine& engine, std::string_view draft_id,
                                                             std::span<const std::string> sent_ids,
                                                             std::optional<std::span<const std::string>> sent_file_ids,
                                                             std::span<const api::AttachmentView> service) {
  bool replaced = false;
  auto saved = compose::update_draft(
      engine, draft_id,
      [&](Draft& d) -> Result<bool> {
        // Candidates are service attachments that were neither sent by id nor already in the
        // draft, so they can only have come from files or from another device.
        std::vector<DraftAttachment> candidates;
        for (auto& entry : compose::server_attachments(service)) {
          if (entry.id && contains(sent_ids, *entry.id)) continue;
          const bool local = std::any_of(d.attachments.begin(), d.attachments.end(),
                                         [&](const DraftAttachment& a) { return a.id == entry.id; });
          if (!local) candidates.push_back(std::move(entry));
        }
        for (auto& a : d.attachments) {
          if (candidates.empty()) break;
          auto file = compose::file_reference_owned(a);
          if (!file) continue;
          // A file added while the request was under way was not part of it, so it stays a
          // reference for the next push.
          if (sent_file_ids && !contains(*sent_file_ids, *file)) continue;
          auto pick = std::find_if(candidates.begin(), candidates.end(), [&](const DraftAttachment& c) {
            return c.filename == a.filename && c.size_bytes == a.size_bytes;
          });
          // Without an exact match, a known sent file takes the first candidate left, as the
          // service may have changed name or size. Otherwise the size has to be unique: for a
          // 500-byte file, candidates of 500 and 700 give a match, two of 500 give none.
          if (pick == candidates.end()) {
            if (sent_file_ids) {
              pick = candidates.begin();
            } else if (std::count_if(candidates.begin(), candidates.end(),
                                     [&](const DraftAttachment& c) { return c.size_bytes == a.size_bytes; }) == 1) {
              pick = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const DraftAttachment& c) { return c.size_bytes == a.size_bytes; });
            } else {
              continue;
            }
          }
          // Moved out before the erase invalidates `pick`; the erase keeps two equal files from
          // adopting the same attachment.
          DraftAttachment adopted = std::move(*pick);
          candidates.erase(pick);
          adopted.source_file_id = std::move(*file);
          a = std::move(adopted);
          replaced = true;
        }
        return replaced;
      },
      /*push=*/false);
  if (!saved) {
    // A draft that is gone or no longer reads has nothing to adopt.
    if (saved.error().code == "storage") return fail(saved.error());
    return std::optional<std::int64_t>();
  }
  if (!replaced) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(saved->updated_at);
}

}  // namespace kw::draft_sync
