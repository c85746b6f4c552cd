// Storing a fetched message detail and loading it back.
#include <algorithm>
#include <limits>
#include <span>

#include "html/html.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "reading/reading.hpp"
#include "store/store.hpp"

namespace kw::reading {
namespace {

// Stores a fetched message detail across several tables and loads it back from the JSON kept in
// `bodies`. `store_message_detail` applies the message row first, since its later `UPDATE`
// statements change existing rows and add none; thread facts, body, sender check, parts and
// full-text body follow. It returns at the first failure, and only the parts rows share a
// transaction. `load_stored_detail` reads the JSON and its fetch time alone, not the other
// columns.
constexpr std::string_view UPSERT_THREAD_FACTS =
    "INSERT INTO thread_facts (account_id, thread_id, message_count, has_me, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(account_id, thread_id) DO UPDATE SET message_count = excluded.message_count, "
    "has_me = excluded.has_me, updated_at = excluded.updated_at";

// Storing a message again replaces its whole body row. The new `fetched_at` also ends a stale mark
// of 0.
constexpr std::string_view UPSERT_BODY =
    "INSERT INTO bodies (message_id, html, text, blocked_images, body_expired, detail_json, fetched_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(message_id) DO UPDATE SET html = excluded.html, "
    "text = excluded.text, blocked_images = excluded.blocked_images, body_expired = excluded.body_expired, "
    "detail_json = excluded.detail_json, fetched_at = excluded.fetched_at";

constexpr std::string_view UPDATE_MESSAGE_COLUMNS =
    "UPDATE messages SET has_attach = ?2, auth_summary = ?3, auth_fail_chip = ?4 WHERE id = ?1";

// cached_path and last_used belong to the part cache and are left as they are.
constexpr std::string_view UPSERT_PART =
    "INSERT INTO parts (message_id, part_id, filename, content_type, size_bytes) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(message_id, part_id) DO UPDATE SET filename = excluded.filename, "
    "content_type = excluded.content_type, size_bytes = excluded.size_bytes";

// Called before the first write, so these texts are already registered for redaction when a later
// step fails and reports an error.
void register_detail_texts(const api::MessageDetail& detail) {
  if (detail.thread) {
    register_sensitive_text(detail.thread->subject, RedactionKind::Subject);
    for (const auto& message : detail.thread->messages) {
      register_sensitive_text(message.subject, RedactionKind::Subject);
      register_sensitive_text(message.snippet, RedactionKind::Snippet);
      register_sensitive_text(message.from_name, RedactionKind::Name);
    }
  }
  for (const auto& attachment : detail.attachments) register_sensitive_text(attachment.filename, RedactionKind::Name);
}

// A size as the store's integer column holds it (a size past its range is held at its top).
std::int64_t stored_size(std::uint64_t bytes) {
  // Without the cap a size of 2^63 would be stored as a negative number, which the part cache
  // reads as 0.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<void> store_message_detail(Engine& engine, std::string_view account_id, const api::MessageDetail& detail) {
  register_detail_texts(detail);

  // Comes before the rest because the column update below finds the message by id and would change
  // nothing without its row.
  if (auto rows = store::apply_message_rows(engine.store(), account_id, std::span(&detail.row, 1)); !rows) {
    return fail(rows.error());
  }

  if (detail.thread) {
    const auto& messages = detail.thread->messages;
    // A single outbound message in the thread is enough; a thread with no messages gives false.
    const bool has_me =
        std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.direction == "outbound"; });
    auto db = engine.db();
    if (auto ok = db.run(UPSERT_THREAD_FACTS, account_id, detail.thread->id, detail.thread->message_count, has_me,
                         time::now_ms());
        !ok) {
      return ok;
    }
  }

  // The body's two forms are made before the lock is taken: sanitising a large body takes long.
  std::optional<html::SanitizedHtml> sanitized;
  if (detail.body_html) sanitized = html::sanitize_mail_html(*detail.body_html);
  // The message's own text is preferred and the HTML is converted only when there is none. The
  // result goes into both the `bodies` row and the full-text index, so a message that has only
  // HTML can still be found by its words.
  std::optional<std::string> text = detail.body_text;
  if (!text && detail.body_html) text = html::html_to_text(*detail.body_html);

  auto db = engine.db();
  std::string detail_json;
  detail_json.reserve(128);
  // A text that is not valid UTF-8 is refused here, before the body row is touched, so an earlier
  // stored body stays.
  if (auto ok = write_detail_json(detail_json, detail); !ok) return ok;
  const std::int64_t fetched_at = time::now_ms();
  // A view into `sanitized`, which has to live until the upsert has run. Without an HTML body the
  // column becomes NULL and the count of blocked images 0.
  const std::optional<std::string_view> html =
      sanitized ? std::optional<std::string_view>(sanitized->html) : std::nullopt;
  const std::uint32_t blocked_images = sanitized ? sanitized->blocked_images : 0;
  if (auto ok = db.run(UPSERT_BODY, detail.row.id, html, text, blocked_images, detail.body_expired_at.has_value(),
                       detail_json, fetched_at);
      !ok) {
    return ok;
  }

  const api::Authentication* auth = detail.authentication ? &*detail.authentication : nullptr;
  const std::optional<std::string> auth_summary = auth ? std::optional(auth->summary) : std::nullopt;
  // A detail without authentication writes NULL to both columns, which clears what an earlier
  // fetch left there. The chip is worked out now and stored, so reading the column needs no
  // verdicts.
  const std::optional<std::string> fail_chip =
      auth ? auth_fail_chip(auth->spf, auth->dkim, auth->dmarc, auth->spam) : std::nullopt;
  if (auto ok = db.run(UPDATE_MESSAGE_COLUMNS, detail.row.id, !detail.attachments.empty(), auth_summary, fail_chip);
      !ok) {
    return ok;
  }

  // One transaction for all the parts rows: a commit for each would make a message of many
  // attachments cost a journal write apiece.
  {
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    for (const auto& attachment : detail.attachments) {
      if (auto ok = db.run(UPSERT_PART, detail.row.id, attachment.id, attachment.filename, attachment.content_type,
                           stored_size(attachment.size_bytes));
          !ok) {
        return ok;  // the transaction rolls back: none of this store's parts rows stays
      }
    }
    if (auto ok = tx->commit(); !ok) return ok;
  }

  // The full-text row is found through the message row's link, never by scanning for its id.
  auto fts_rows = store::locate_fts_rows(db, detail.row.id);
  if (!fts_rows) return fail(fts_rows.error());
  const std::string_view body = text ? std::string_view(*text) : std::string_view("");  // "", not NULL
  // No full-text row for the message means no update and no error.
  for (const std::int64_t rowid : *fts_rows) {
    if (auto ok = db.run("UPDATE messages_fts SET body = ?2 WHERE rowid = ?1", rowid, body); !ok) return ok;
  }
  return {};
}

// Tells three outcomes apart: an error, an empty optional when no body is stored, and the detail
// with its `fetched_at`. The time is passed on as stored, so a caller can recognise the stale mark
// 0.
Result<std::optional<StoredDetail>> load_stored_detail(Engine& engine, std::string_view message_id) {
  auto db = engine.db();
  struct Row {
    std::string detail_json;
    std::int64_t fetched_at;
  };
  auto row = db.one(
      "SELECT detail_json, fetched_at FROM bodies WHERE message_id = ?1",
      [](const store::Statement& found) -> Result<Row> {
        auto text = found.text(0);
        if (!text) return fail(text.error());
        auto fetched_at = found.integer(1);
        if (!fetched_at) return fail(fetched_at.error());
        return Row{std::move(*text), *fetched_at};
      },
      message_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<StoredDetail>();
  auto detail = api::MessageDetail::deserialize_text((*row)->detail_json);
  // Stored text that does not parse is a "data" error and is not treated as a missing body.
  if (!detail) return fail(ApiError::data(detail.error()));
  return std::optional<StoredDetail>(StoredDetail{std::move(*detail), (*row)->fetched_at});
}

}  // namespace kw::reading
