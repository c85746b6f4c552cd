// The device's drafts and the outbox as rows of the lists: the list views merge them into the
// first pages of "drafts" and "sent" (list::Upcalls).
#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "compose/compose.hpp"
#include "compose/outbox.hpp"
#include "kw_base/utf8.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

using store::MessageSummary;
using store::Statement;

constexpr std::size_t SNIPPET_CHARACTERS = 140;

// The first `count` characters of a text (an ill-formed byte counts as one).
std::string_view first_characters(std::string_view text, std::size_t count) {
  // `utf8::next` advances `end` by a whole character, so the cut does not split one: two
  // characters of "héllo" are three bytes. A shorter text comes back whole.
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) (void)utf8::next(text, end);
  return text.substr(0, end);
}

// The account facts of the merged rows, read once per account and call.
class Accounts {
 public:
  explicit Accounts(Engine& engine) : engine_(engine) {}
  // The pointer stays good while this object lives, because a std::map does not move its elements
  // when others are added. A failed lookup is not remembered and is tried again on the next call.
  Result<const auth::AccountView*> get(const std::string& id) {
    auto it = seen_.find(id);
    if (it == seen_.end()) {
      // The account's row as the account list reads it, without the list's unread counts.
      auto db = engine_.db();
      auto view = db.one(
          "SELECT id, address, display_name, color FROM accounts WHERE id = ?1",
          [](const Statement& row) -> Result<auth::AccountView> {
            auth::AccountView out;
            auto stored_id = row.text(0);
            auto address = row.text(1);
            auto name = row.text(2);
            auto color = row.text(3);
            // A row with any of these columns unreadable or empty of a value is reported like an
            // account that does not exist.
            if (!stored_id || !address || !name || !color) return fail(store::account_not_found());
            out.id = std::move(*stored_id);
            out.address = std::move(*address);
            out.display_name = std::move(*name);
            out.color = std::move(*color);
            return out;
          },
          id);
      if (!view) return fail(view.error());
      // The query worked but found no row.
      if (!*view) return fail(store::account_not_found());
      it = seen_.emplace(id, std::move(**view)).first;
    }
    return &it->second;
  }

 private:
  Engine& engine_;
  std::map<std::string, auth::AccountView> seen_;
};

// An empty list of accounts covers none, so both row functions then return no rows.
bool covered(std::span<const std::string> account_ids, std::string_view id) {
  return std::find(account_ids.begin(), account_ids.end(), id) != account_ids.end();
}

// The first line of the body that is not blank, untrimmed, cut to its first 140 characters.
std::string draft_snippet(std::string_view body) {
  // Each round drops one line until one has something other than white space: "\n  \nHello\r\nBye"
  // gives "Hello". A body of blank lines only gives an empty snippet.
  for (;;) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A '\r' is removed only where it belongs to a "\r\n" line end, not at the very end of the
    // body.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::trim_white_space(line).empty()) return std::string(first_characters(line, SNIPPET_CHARACTERS));
    if (end == std::string_view::npos) return {};
    body.remove_prefix(end + 1);
  }
}

// Holds what draft rows and outbox rows have in common; the callers fill in the id, folder,
// recipients and status.
MessageSummary merged_row(const auth::AccountView& account) {
  MessageSummary row;
  row.account_id = account.id;
  row.account_address = account.address;
  row.from_name = account.display_name;
  row.avatar_color = account.color;
  row.thread_count = 1;
  row.outgoing = true;
  return row;
}

}  // namespace

Result<std::vector<MessageSummary>> local_draft_rows(Engine& engine, std::span<const std::string> account_ids) {
  auto drafts = compose::drafts(engine);
  if (!drafts) return fail(drafts.error());
  Accounts accounts(engine);
  std::vector<MessageSummary> out;
  for (const auto& draft : *drafts) {
    // Filtered before the account is looked up, so an account outside the request is not read and
    // cannot fail the call.
    if (!covered(account_ids, draft.account_id)) continue;
    auto account = accounts.get(draft.account_id);
    // One account that cannot be read fails the whole list instead of leaving its drafts out.
    if (!account) return fail(account.error());
    MessageSummary row = merged_row(**account);
    row.id = fmt::format("{}{}", DRAFT_ID_PREFIX, draft.id);
    row.folder = "drafts";
    // A draft without a sender address of its own shows the address of its account.
    row.from = draft.from_address.value_or((*account)->address);
    row.to = recipients_line(draft.to);
    row.subject = utf8::trim_white_space(draft.subject).empty() ? "(no subject)" : draft.subject;
    row.snippet = draft_snippet(draft.body);
    row.has_attachments = !draft.attachments.empty();
    row.received_at = draft.updated_at;
    row.status = "draft";
    row.source = "local";
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<MessageSummary>> outbox_rows(Engine& engine, std::span<const std::string> account_ids) {
  auto entries = outbox(engine);
  if (!entries) return fail(entries.error());
  Accounts accounts(engine);
  std::vector<MessageSummary> out;
  for (const auto& entry : *entries) {
    // Entries already sent are left out; the rest appear in "sent" as pending rows.
    if (!covered(account_ids, entry.account_id) || entry.state == "sent") continue;
    auto account = accounts.get(entry.account_id);
    if (!account) return fail(account.error());
    auto loaded = draft(engine, entry.draft_id);
    // A draft that cannot be loaded does not drop the row: recipients and subject come from the
    // entry itself, the sender falls back to the account's address, and the row shows no
    // attachments.
    const Draft* draft = loaded ? &*loaded : nullptr;
    MessageSummary row = merged_row(**account);
    row.id = fmt::format("{}{}", OUTBOX_ID_PREFIX, entry.id);
    row.folder = "sent";
    row.from = draft && draft->from_address ? *draft->from_address : (*account)->address;
    row.to = entry.to;
    row.subject = entry.subject;
    // An error takes the place of the message text, so the list shows why the entry did not go
    // out.
    if (entry.error_message) {
      row.snippet = *entry.error_message;
    } else if (draft) {
      // Cut from the start of the body across line breaks, unlike `draft_snippet`, which picks a
      // single line.
      row.snippet = std::string(first_characters(draft->body, SNIPPET_CHARACTERS));
    }
    row.has_attachments = draft && !draft->attachments.empty();
    row.received_at = entry.send_after;
    // A refusal outranks a planned time: a refused entry with `send_at` is "failed", not
    // "scheduled". Entries that are neither refused nor planned are "queued".
    row.status = entry.state == "refused" ? "failed" : entry.send_at ? "scheduled" : "queued";
    row.pending = true;
    row.source = "outbox";
    row.scheduled_at = entry.send_at;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace kw::compose
