// The device side of the draft sync: sync rows and status, conflict copies, taking a service copy
// into a device draft, dropping or discarding a draft's service link, and the push's body.
#include "compose/draft_link.hpp"

#include <utility>

#include <fmt/format.h>

#include "compose/compose_internal.hpp"
#include "html/html.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

using store::Db;
using store::Statement;

// Entries trimmed, the blank ones dropped, in order.
std::vector<std::string> nonblank_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  auto it = entries.begin();
  while (auto next = next_nonblank_address(it, entries.end())) out.push_back(std::move(*next));
  return out;
}

std::vector<std::string> split_optional(const std::optional<std::string>& text) {
  return text ? split_addresses(*text, ',') : std::vector<std::string>{};
}

// The text without Unicode white space at its end.
std::string trim_end(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return {};
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  return std::string(text.substr(0, end));
}

Result<DraftSyncRow> read_sync_row(const Statement& r) {
  auto server_id = r.optional_text(0);
  if (!server_id) return fail(server_id.error());
  auto version = r.optional_text(1);
  if (!version) return fail(version.error());
  auto pushed = r.integer(2);
  if (!pushed) return fail(pushed.error());
  auto replaced = r.optional_integer(3);
  if (!replaced) return fail(replaced.error());
  auto body = r.optional_text(4);
  if (!body) return fail(body.error());
  auto key = r.optional_text(5);
  if (!key) return fail(key.error());
  return DraftSyncRow{std::move(*server_id), std::move(*version), *pushed, *replaced,
                      std::move(*body),      std::move(*key)};
}

Result<std::optional<std::string>> alias_for(Db& db, std::string_view account_id, std::string_view from) {
  auto alias = db.one(
      "SELECT alias_id FROM addresses WHERE account_id = ?1 AND lower(address) = lower(?2)",
      [](const Statement& r) { return r.optional_text(0); }, account_id, utf8::trim_white_space(from));
  if (!alias) return fail(alias.error());
  if (!*alias) return std::optional<std::string>();
  return std::move(**alias);
}

Result<void> merge_in(Db& db, Draft& draft, const api::MessageDetail& copy) {
  auto alias = alias_for(db, draft.account_id, copy.row.from);
  if (!alias) return fail(alias.error());
  DraftContent content = server_content(copy);
  draft.to = std::move(content.to);
  draft.cc = std::move(content.cc);
  draft.bcc = std::move(content.bcc);
  draft.subject = copy.row.subject;
  draft.body = server_body_text(copy);
  draft.html.reset();
  draft.from_address = copy.row.from;
  draft.from_alias_id = std::move(*alias);

  std::vector<DraftAttachment> merged = server_attachments(copy);
  for (auto& entry : merged) {
    for (const auto& local : draft.attachments) {
      if (local.id && local.id == entry.id) {
        entry.source_file_id = local.source_file_id;
        break;
      }
    }
  }
  const std::size_t from_service = merged.size();
  for (auto& local : draft.attachments) {
    if (local.id && local.state == "ready") continue;  // the service's list stands for it
    if (file_reference(local)) {
      bool attached = false;
      for (std::size_t i = 0; i < from_service && !attached; ++i) {
        attached = merged[i].filename == local.filename && merged[i].size_bytes == local.size_bytes;
      }
      if (attached) continue;
    }
    merged.push_back(std::move(local));
  }
  draft.attachments = std::move(merged);
  return {};
}

}  // namespace

// ---- Content ---------------------------------------------------------------------------------

DraftContent draft_content(const Draft& draft) {
  return {nonblank_entries(draft.to), nonblank_entries(draft.cc), nonblank_entries(draft.bcc),
          std::string(utf8::trim_white_space(draft.subject)), trim_end(draft.body)};
}

DraftContent server_content(const api::MessageDetail& copy) {
  return {split_addresses(copy.row.to, ','), split_optional(copy.row.cc), split_optional(copy.row.bcc),
          std::string(utf8::trim_white_space(copy.row.subject)), trim_end(server_body_text(copy))};
}

bool same_content(const DraftContent& a, const DraftContent& b) { return a == b; }

std::string server_body_text(const api::MessageDetail& copy) {
  if (copy.body_text) return *copy.body_text;
  if (copy.body_html) return html::html_to_text(*copy.body_html);
  return {};
}

std::vector<DraftAttachment> server_attachments(const api::MessageDetail& copy) {
  return server_attachments(copy.attachments);
}

std::vector<DraftAttachment> server_attachments(std::span<const api::AttachmentView> attachments) {
  const std::int64_t now = time::now_ms();
  std::vector<DraftAttachment> out;
  out.reserve(attachments.size());
  for (const auto& a : attachments) {
    out.push_back({.id = a.id,
                   .filename = a.filename,
                   .content_type = a.content_type,
                   .size_bytes = a.size_bytes,
                   .uploaded_at = now,
                   .state = "ready"});
  }
  return out;
}

// ---- Rows ------------------------------------------------------------------------------------

Result<std::optional<DraftSyncRow>> load_sync_row(Db& db, std::string_view draft_id) {
  return db.one(
      "SELECT server_id, server_version, pushed_at, replaced_at, attempt_body, attempt_key FROM draft_sync "
      "WHERE draft_id = ?1",
      read_sync_row, draft_id);
}

Result<std::optional<DraftSyncRow>> load_sync_row(Engine& engine, std::string_view draft_id) {
  auto db = engine.db();
  return load_sync_row(db, draft_id);
}

Result<void> upsert_sync_row(Db& db, std::string_view draft_id, std::string_view account_id, const DraftSyncRow& row) {
  return db.run(
      "INSERT INTO draft_sync (draft_id, account_id, server_id, server_version, pushed_at, replaced_at, attempt_body, "
      "attempt_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(draft_id) DO UPDATE SET "
      "account_id = excluded.account_id, server_id = excluded.server_id, server_version = excluded.server_version, "
      "pushed_at = excluded.pushed_at, replaced_at = excluded.replaced_at, attempt_body = excluded.attempt_body, "
      "attempt_key = excluded.attempt_key",
      draft_id, account_id, row.server_id, row.server_version, row.pushed_at, row.replaced_at, row.attempt_body,
      row.attempt_key);
}

Result<void> upsert_sync_row(Engine& engine, std::string_view draft_id, std::string_view account_id,
                             const DraftSyncRow& row) {
  auto db = engine.db();
  return upsert_sync_row(db, draft_id, account_id, row);
}

Result<bool> push_pending(Db& db, std::string_view draft_id) {
  auto found = db.one(
      "SELECT 1 FROM pending_ops WHERE kind = 'draft_push' AND message_id = ?1",
      [](const Statement& r) { return r.integer(0); }, draft_id);
  if (!found) return fail(found.error());
  return found->has_value();
}

Result<bool> push_pending(Engine& engine, std::string_view draft_id) {
  auto db = engine.db();
  return push_pending(db, draft_id);
}

Result<void> cancel_draft_push(Db& db, std::string_view draft_id) {
  return db.run("DELETE FROM pending_ops WHERE kind = 'draft_push' AND message_id = ?1", draft_id);
}

Result<void> cancel_draft_push(Engine& engine, std::string_view draft_id) {
  auto db = engine.db();
  return cancel_draft_push(db, draft_id);
}

Result<std::optional<std::string>> draft_for_server_id(Engine& engine, std::string_view server_id) {
  auto db = engine.db();
  return db.one(
      "SELECT draft_id FROM draft_sync WHERE server_id = ?1", [](const Statement& r) { return r.text(0); }, server_id);
}

Result<void> fill_sync_status(Db& db, Draft& draft) {
  auto row = load_sync_row(db, draft.id);
  if (!row) return fail(row.error());
  if (!*row && draft.server_draft_id) {
    DraftSyncRow adopted{.server_id = draft.server_draft_id};
    if (auto r = upsert_sync_row(db, draft.id, draft.account_id, adopted); !r) return r;
    *row = std::move(adopted);
  }
  auto pending = push_pending(db, draft.id);
  if (!pending) return fail(pending.error());
  if (!*row) {
    draft.sync = *pending ? "saving" : "device";
    return {};
  }
  const DraftSyncRow& r = **row;
  draft.server_draft_id = r.server_id;
  if (*pending) {
    draft.sync = "saving";
  } else if (!r.server_id) {
    draft.sync = "device";
  } else {
    draft.sync = r.pushed_at < draft.updated_at ? "saving" : "synced";
  }
  return {};
}

Result<void> fill_sync_status(Engine& engine, Draft& draft) {
  auto db = engine.db();
  return fill_sync_status(db, draft);
}

// ---- Conflicts -------------------------------------------------------------------------------

Result<Draft> save_conflict_copy_in(Db& db, const Draft& draft, AfterCommit& after) {
  Draft copy{.account_id = draft.account_id,
             .from_alias_id = draft.from_alias_id,
             .from_address = draft.from_address,
             .to = draft.to,
             .cc = draft.cc,
             .bcc = draft.bcc,
             .subject = draft.subject,
             .body = draft.body,
             .reply_to_id = draft.reply_to_id,
             .mode = "draft",
             .template_id = draft.template_id,
             .template_name = draft.template_name,
             .variables = draft.variables};
  return save_in(db, std::move(copy), {.push = true}, after);
}

Result<Draft> save_conflict_copy(Engine& engine, const Draft& draft) {
  return in_transaction(engine, [&](Db& db, AfterCommit& after) { return save_conflict_copy_in(db, draft, after); });
}

std::string draft_conflict_message(std::string_view subject) {
  const std::string_view trimmed = utf8::trim_white_space(subject);
  const std::string title = trimmed.empty() ? std::string("A draft") : fmt::format("\u201c{}\u201d", trimmed);
  return fmt::format(
      "{} was also changed on another device. The newer version is kept, and the other one is saved as a separate "
      "draft.",
      title);
}

EngineEvent draft_conflict_notice(std::string_view subject) {
  return events::Notice{"draft_conflict", draft_conflict_message(subject)};
}

void notify_draft_conflict(Engine& engine, std::string_view subject) { engine.emit(draft_conflict_notice(subject)); }

// ---- Service copies --------------------------------------------------------------------------

Result<void> merge_server_draft(Engine& engine, Draft& draft, const api::MessageDetail& copy) {
  auto db = engine.db();
  return merge_in(db, draft, copy);
}

Result<Draft> apply_server_draft(Engine& engine, Draft draft, const api::MessageDetail& copy) {
  return in_transaction(engine, [&](Db& db, AfterCommit& after) -> Result<Draft> {
    if (auto merged = merge_in(db, draft, copy); !merged) return fail(merged.error());
    auto saved = save_in(db, std::move(draft), {.push = false}, after);
    if (!saved) return saved;
    auto row = load_sync_row(db, saved->id);
    if (!row) return fail(row.error());
    DraftSyncRow linked = row->value_or(DraftSyncRow{});
    linked.server_id = copy.row.id;
    linked.server_version = time::utc_ms_text(copy.row.received_at.unix_ms());
    linked.pushed_at = saved->updated_at;
    linked.replaced_at = saved->updated_at;
    linked.attempt_body.reset();
    linked.attempt_key.reset();
    if (auto r = upsert_sync_row(db, saved->id, saved->account_id, linked); !r) return fail(r.error());
    after.events.push_back(events::DraftReplaced{saved->id});
    return saved;
  });
}

void delete_draft_local(Engine& engine, const Draft& draft) {
  {
    auto db = engine.db();
    (void)db.run("DELETE FROM drafts WHERE id = ?1", draft.id);
    (void)db.run("DELETE FROM draft_sync WHERE draft_id = ?1", draft.id);
  }
  remove_outgoing_folder(engine, draft.account_id, draft.id);
  engine.emit(events::MessagesChanged{draft.account_id});
}

Result<void> discard_server_draft(Engine& engine, const Draft& draft) {
  std::optional<std::string> known_copy;
  auto discarded = in_transaction(engine, [&](Db& db, AfterCommit& after) -> Result<void> {
    if (auto r = cancel_draft_push(db, draft.id); !r) return r;
    auto row = load_sync_row(db, draft.id);
    if (!row) return fail(row.error());
    if (!*row && draft.server_draft_id) *row = DraftSyncRow{.server_id = draft.server_draft_id};
    if (*row) {
      const DraftSyncRow& r = **row;
      if (r.server_id) {
        if (auto q = queue_draft_delete_in(db, draft.account_id, Json{{"serverId", *r.server_id}}, r.server_id, after);
            !q) {
          return q;
        }
        known_copy = r.server_id;
      } else if (r.attempt_body && r.attempt_key) {
        // The key moves into the queued op, which the worker sends again as it is.
        RedactionRegistry::register_text(*r.attempt_key, RedactionKind::Key);
        auto create = json::parse(*r.attempt_body);
        if (!create) return fail(ApiError::data(create.error()));
        if (auto q = queue_draft_delete_in(db, draft.account_id,
                                           Json{{"create", std::move(*create)}, {"createKey", *r.attempt_key}},
                                           std::nullopt, after);
            !q) {
          return q;
        }
      }
    }
    return db.run("DELETE FROM draft_sync WHERE draft_id = ?1", draft.id);
  });
  if (!discarded) return discarded;
  // The local copy of the service draft goes with it; the queued delete removes it on the service.
  if (known_copy) (void)store::delete_message(engine.store(), *known_copy);
  return {};
}

// ---- Requests --------------------------------------------------------------------------------

api::DraftRequest build_draft_request(const Draft& draft) {
  api::DraftRequest request;
  std::string to;
  auto it = draft.to.begin();
  while (auto next = next_nonblank(it, draft.to.end())) {
    if (!to.empty()) to += ", ";
    to += *next;
  }
  request.to = std::move(to);
  request.cc = nonblank_entries(draft.cc);
  request.bcc = nonblank_entries(draft.bcc);
  request.subject = draft.subject;
  request.body = draft.body;
  request.reply_to_id = draft.reply_to_id;
  request.from_alias_id = draft.from_alias_id;
  for (const auto& a : draft.attachments) {
    if (a.id && a.state == "ready") request.attachment_ids.push_back(*a.id);
    if (auto file = file_reference_owned(a)) request.file_ids.push_back(std::move(*file));
  }
  return request;
}

}  // namespace kw::compose
