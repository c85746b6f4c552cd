// The outbox operations: queueing a draft with its undo window, cancelling, retrying, listing.
#include "compose/outbox.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "compose/compose.hpp"
#include "compose/draft_link.hpp"
#include "compose/outbox_worker.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/request.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

using store::Statement;

constexpr std::string_view SAMPLE_ADDRESS = "name@company.com";

// Tests `ms` as unsigned first, so the cast cannot turn a huge value negative, and compares
// against MAX - ms, which cannot overflow. With now = MAX - 5 and ms = 10 the result is MAX. A
// plain sum would overflow, and an entry due in the far past would go out at once.
std::int64_t saturating_add(std::int64_t now, std::uint64_t ms) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  if (ms > static_cast<std::uint64_t>(MAX) || now > MAX - static_cast<std::int64_t>(ms)) return MAX;
  return now + static_cast<std::int64_t>(ms);
}

std::string new_outbox_id() {
  std::array<std::uint8_t, 16> uuid{};
  // The array starts zeroed, so going on after a failure could give several entries the same id.
  if (!rt::random_uuid_v4(uuid)) rt::stop_without_randomness("outbox id");
  return rt::uuid_text(uuid);
}

// The item of a row, read leniently: the payload and the error fields fall back to empty.
OutboxItem item_of(const Statement& r) {
  // Columns are read by position: the numbers here follow the SELECT list in load_outbox_entry,
  // and the two must change together.
  OutboxItem item;
  item.id = r.text(0).value_or("");
  item.account_id = r.text(1).value_or("");
  item.draft_id = r.text(2).value_or("");
  if (auto payload = json::parse(r.text(3).value_or(""))) {
    if (payload->is_object()) {
      if (auto to = payload->find("to"); to != payload->end() && to->is_string()) item.to = to->get<std::string>();
      if (auto s = payload->find("subject"); s != payload->end() && s->is_string()) {
        item.subject = s->get<std::string>();
      }
      // `sendAt` is null for an unscheduled message and fails the integer test. An unsigned value
      // above INT64_MAX is skipped too, since reading it as signed would change it.
      if (auto at = payload->find("sendAt");
          at != payload->end() &&
          (at->is_number_integer() && !(at->is_number_unsigned() && at->get<std::uint64_t>() > INT64_MAX))) {
        item.send_at = at->get<std::int64_t>();
      }
    }
  }
  item.state = r.text(4).value_or("");
  item.attempts = static_cast<std::uint32_t>(r.integer(5).value_or(0));
  item.send_after = r.integer(6).value_or(0);
  // The outer fallback covers a failed read, the inner optional a NULL column; both end as no
  // value.
  item.error_code = r.optional_text(7).value_or(std::nullopt);
  item.error_message = r.optional_text(8).value_or(std::nullopt);
  if (auto fields = r.optional_text(9).value_or(std::nullopt)) {
    if (auto list = json::parse(*fields); list && list->is_array()) {
      std::vector<std::string> texts;
      // All or nothing: ["to", 3] leaves error_fields unset rather than giving half a list.
      bool all_texts = true;
      for (const auto& f : *list) {
        if (!f.is_string()) {
          all_texts = false;
          break;
        }
        texts.push_back(f.get<std::string>());
      }
      if (all_texts) item.error_fields = std::move(texts);
    }
  }
  return item;
}

// The draft's entry that is queued, sending or sent: a draft has one at most, which carries it to
// the service once.
Result<std::optional<std::string>> live_entry_of(store::Db& db, std::string_view draft_id) {
  // "refused" is left out on purpose of the rule: a draft whose entry was refused may be sent
  // again and then gets a second entry. The caller passes its own `db`, so the look and a
  // following insert can share one hold.
  return db.one(
      "SELECT id FROM outbox WHERE draft_id = ?1 AND state IN ('queued','sending','sent') "
      "ORDER BY created_at DESC LIMIT 1",
      [](const Statement& r) { return r.text(0); }, draft_id);
}

}  // namespace

const regex::Pattern& address_regex() {
  static const regex::Pattern pattern(R"(^[^\s@<>,;]+@[^\s@<>,;]+\.[^\s@<>,;]{2,}$)", true);
  return pattern;
}

std::string recipients_line(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i];
  }
  return out;
}

// An id without the prefix comes back unchanged, so callers may pass either form. The result is a
// view into the caller's text and must not outlive it.
std::string_view strip_outbox_prefix(std::string_view id) {
  if (id.size() >= OUTBOX_ID_PREFIX.size() && id.starts_with(OUTBOX_ID_PREFIX)) {
    id.remove_prefix(OUTBOX_ID_PREFIX.size());
  }
  return id;
}

std::vector<std::string> validateRecipients(std::span<const std::string> to, std::span<const std::string> cc,
                                            std::span<const std::string> bcc) {
  std::vector<std::string> messages;
  bool any_to = false;
  for (const auto& t : to) any_to = any_to || !utf8::trim_white_space(t).empty();
  // An address in cc or bcc alone is not enough. With to = {" "} and cc = {"bob"} the answer is
  // two messages, this one first and then the one about "bob".
  if (!any_to) messages.emplace_back("Add an address to send to.");
  for (const auto list : {to, cc, bcc}) {
    for (const auto& entry : list) {
      const std::string_view trimmed = utf8::trim_white_space(entry);
      if (trimmed.empty() || address_regex().matches(trimmed)) continue;
      messages.push_back(fmt::format("{} looks incomplete \u2014 use {}.", trimmed, SAMPLE_ADDRESS));
    }
  }
  return messages;
}

// Matches the bare id only, with no prefix stripped. It takes the database itself, and `send` and
// `outbox` end their own hold before calling it.
Result<OutboxItem> load_outbox_entry(Engine& engine, std::string_view id) {
  auto db = engine.db();
  auto row = db.one(
      "SELECT id, account_id, draft_id, payload, state, attempts, send_after, error_code, error_message, "
      "error_fields FROM outbox WHERE id = ?1",
      [](const Statement& r) -> Result<OutboxItem> { return item_of(r); }, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(ApiError::storage("no outbox entry has that id"));
  return std::move(**row);
}

Result<OutboxItem> send(Engine& engine, std::string_view draft_id, std::uint64_t undo_ms,
                        std::optional<std::int64_t> send_at) {
  // Read once, so the limits on `send_at`, the due time and created_at all count from the same
  // moment.
  const std::int64_t now = time::now_ms();
  if (send_at) {
    // The lower bound is exclusive and the upper inclusive: with now = 1,000,000 a time of
    // 1,060,000 is refused and 1,060,001 accepted.
    if (*send_at <= saturating_add(now, SEND_AT_MIN_AHEAD_MS)) {
      return fail(ApiError::new_("send_at_invalid", "Pick a send time at least a minute from now."));
    }
    if (*send_at > saturating_add(now, SEND_AT_MAX_AHEAD_MS)) {
      return fail(ApiError::new_("send_at_invalid", "Pick a send time within a year from now."));
    }
  }
  // Send pressed again for a draft on its way (or gone out) queues nothing: the answer is the entry
  // that carries it, whose one key lets the service deliver it once. Asked before the draft is
  // read, since a sent draft's row is gone.
  {
    std::optional<std::string> live;
    {
      auto db = engine.db();
      auto found = live_entry_of(db, strip_draft_prefix(draft_id));
      if (!found) return fail(found.error());
      live = std::move(*found);
    }
    if (live) return load_outbox_entry(engine, *live);
  }
  auto d = draft(engine, draft_id);
  if (!d) return fail(d.error());
  if (auto messages = validateRecipients(d->to, d->cc, d->bcc); !messages.empty()) {
    return fail(error::validation(std::move(messages)));
  }
  // A pass of its own ahead of the failed check: when one file has failed and another is still
  // uploading, the answer is "attachments_uploading", whatever their order.
  for (const auto& a : d->attachments) {
    if (a.state == "uploading" || a.state.starts_with("forward:")) {
      return fail(ApiError::new_("attachments_uploading", "A file is still uploading \u2014 Send again in a moment."));
    }
  }
  for (const auto& a : d->attachments) {
    if (a.state == "failed") {
      return fail(ApiError::new_("attachment_failed", fmt::format("{} could not be attached: {} Remove it or attach "
                                                                  "it again.",
                                                                  a.filename, a.error.value_or(""))));
    }
  }
  if (auto cancelled = cancel_draft_push(engine, d->id); !cancelled) return fail(cancelled.error());
  const std::string id = new_outbox_id();
  // `subject` and `to` serve the listing; the worker builds the message from the draft row and
  // takes only `sendAt` from here.
  const Json payload = {{"sendAt", send_at ? Json(*send_at) : Json(nullptr)},
                        {"subject", d->subject},
                        {"to", recipients_line(d->to)}};  // std::map: keys sorted
  std::optional<std::string> existing;
  {
    auto db = engine.db();
    // Asked again under the hold that inserts: of two sends of one draft at once, one inserts.
    auto live = live_entry_of(db, d->id);
    if (!live) return fail(live.error());
    existing = std::move(*live);
    if (!existing) {
      // The idempotency key is made here and kept by back-offs and retrySend; the worker replaces
      // it only when the draft's service copy turns out to be gone. Invalid UTF-8 in the payload
      // is replaced instead of making `dump` throw.
      if (auto r = db.run("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, "
                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?7)",
                          id, d->account_id, d->id, payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                          api::new_idempotency_key(), saturating_add(now, undo_ms), now);
          !r) {
        return fail(r.error());
      }
    }
  }
  if (existing) return load_outbox_entry(engine, *existing);
  {
    auto db = engine.db();
    if (auto r = store::set_setting(db, "last_from_account", d->account_id); !r) return fail(r.error());
  }
  KW_INFO(LOG_TARGET, "queued for sending", {"outbox", id}, {"draft", d->id},
          {"recipient_count", d->to.size() + d->cc.size() + d->bcc.size()}, {"attachments", d->attachments.size()},
          {"undo_ms", undo_ms});
  auto item = load_outbox_entry(engine, id);
  if (!item) return item;
  engine.emit(events::OutboxChanged{*item});
  engine.emit(events::MessagesChanged{d->account_id});
  // With nothing queued the worker waits without a time limit, so a new entry would sit there
  // until some other wake.
  wake_outbox(engine);
  return item;
}

Result<bool> cancelSend(Engine& engine, std::string_view outbox_id) {
  const std::string_view id = strip_outbox_prefix(outbox_id);
  std::size_t deleted = 0;
  {
    auto db = engine.db();
    // Test and removal are one statement. The strict comparison meets the worker's rule: at
    // send_after equal to now the entry is due and no longer cancellable. An entry waiting out a
    // back-off also has a later send_after, so it can be cancelled too.
    auto gone = db.texts(
        "DELETE FROM outbox WHERE id = ?1 AND ((state = 'queued' AND send_after > ?2) OR state = 'refused') "
        "RETURNING id",
        id, time::now_ms());
    if (!gone) return fail(gone.error());
    deleted = gone->size();
  }
  // Sent even when no row was deleted, so listeners may be told of a change that did not happen.
  engine.emit(events::OutboxChanged{});
  engine.emit(events::MessagesChanged{});
  return deleted > 0;
}

// Keeps the key and the attempt count, so the back-off goes on from where it was: after three
// failures, the next retryable one waits at least 2000 << 3 = 16,000 ms. Success does not mean a
// row was changed; an entry the conditions exclude gives the same answer.
Result<void> retrySend(Engine& engine, std::string_view outbox_id) {
  {
    auto db = engine.db();
    // A sent entry's draft is gone: queueing it again would send nothing but a failure. An entry
    // whose draft went into the outbox again since (Send pressed anew) stays: that newer entry
    // carries the draft, and two would deliver it twice.
    if (auto r = db.run("UPDATE outbox SET state = 'queued', send_after = ?2, error_code = NULL, error_message = NULL "
                        "WHERE id = ?1 AND state <> 'sent' AND NOT EXISTS (SELECT 1 FROM outbox AS other "
                        "WHERE other.draft_id = outbox.draft_id AND other.id <> outbox.id "
                        "AND other.state IN ('queued','sending','sent'))",
                        strip_outbox_prefix(outbox_id), time::now_ms());
        !r) {
      return r;
    }
  }
  wake_outbox(engine);
  return {};
}

// Collects the ids under one hold, then loads each entry under its own. Sent entries are listed
// too, and the first load that fails ends the call with its error instead of a partial list.
Result<std::vector<OutboxItem>> outbox(Engine& engine) {
  std::vector<std::string> ids;
  {
    auto db = engine.db();
    auto listed = db.texts("SELECT id FROM outbox ORDER BY created_at");
    if (!listed) return fail(listed.error());
    ids = std::move(*listed);
  }
  std::vector<OutboxItem> out;
  for (const auto& id : ids) {
    auto item = load_outbox_entry(engine, id);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace kw::compose
