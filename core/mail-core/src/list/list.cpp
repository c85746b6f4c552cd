/*
 * Supplies what the list and search methods share: JSON output, search terms, account and row
 * lookups, and recipient names. JSON is made in two ways, as a tree through the `to_json`
 * overloads or directly as text through `json_text`, and both must carry the same fields. Search
 * text is cut into quoted prefix terms. Names for outgoing rows come from the recipient text where
 * it has one; the remaining addresses are gathered per account, looked up in batches within one
 * read transaction and copied back to the rows.
 */
#include "list/list.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "auth/auth.hpp"
#include "kw_base/json.hpp"
#include "kw_base/json_text.hpp"
#include "kw_base/utf8.hpp"
#include "list/list_internal.hpp"
#include "store/store.hpp"

namespace kw::store {

// Argument-dependent lookup searches the namespace of the type, which is why this overload stands
// in `kw::store` and the others in `kw::list`. A field added here also has to be added to
// `write_row`, at its sorted place.
void to_json(nlohmann::json& out, const MessageSummary& row) {
  out = nlohmann::json::object();
  out["id"] = row.id;
  out["accountId"] = row.account_id;
  out["accountAddress"] = row.account_address;
  out["folder"] = row.folder;
  out["threadId"] = json::or_null(row.thread_id);
  out["threadCount"] = row.thread_count;
  out["threadHasMe"] = row.thread_has_me;
  out["from"] = row.from;
  out["fromName"] = row.from_name;
  out["to"] = row.to;
  out["toName"] = json::or_null(row.to_name);
  out["subject"] = row.subject;
  out["snippet"] = row.snippet;
  out["label"] = json::or_null(row.label);
  out["labelColor"] = json::or_null(row.label_color);
  out["avatarColor"] = json::or_null(row.avatar_color);
  out["unread"] = row.unread;
  out["starred"] = row.starred;
  out["hasAttachments"] = row.has_attachments;
  out["receivedAt"] = row.received_at;
  out["status"] = json::or_null(row.status);
  out["outgoing"] = row.outgoing;
  out["authSummary"] = json::or_null(row.auth_summary);
  out["authFailChip"] = json::or_null(row.auth_fail_chip);
  out["pending"] = row.pending;
  out["source"] = row.source;
  out["scheduledAt"] = json::or_null(row.scheduled_at);
  out["scheduleError"] = json::or_null(row.schedule_error);
  out["snoozedUntil"] = json::or_null(row.snoozed_until);
  out["resurfacedAt"] = json::or_null(row.resurfaced_at);
}

}  // namespace kw::store

namespace kw::list {

void to_json(nlohmann::json& out, const ViewCount& count) {
  out = nlohmann::json{{"folder", count.folder}, {"count", count.count}};
}

void to_json(nlohmann::json& out, const ListLabel& label) {
  out = nlohmann::json{{"name", label.name}, {"color", label.color}};
}

// The tree form of a page. `json_text` below writes the same six members without building the
// tree, so the two have to be changed together.
void to_json(nlohmann::json& out, const MessageListPage& page) {
  out = nlohmann::json::object();
  // An empty list still writes an array, never null.
  out["rows"] = page.rows;
  out["total"] = page.total;
  out["unread"] = page.unread;
  out["hasMore"] = page.has_more;
  out["counts"] = page.counts;
  out["labels"] = page.labels;
}

namespace {

// The members in byte order of their names, as the tree keeps them.
void write_row(json::TextWriter& w, const MessageSummary& row) {
  // Text is written in the order of the calls and nothing sorts it afterwards, unlike in the tree,
  // so a new key must be put at its byte-order position by hand.
  w.begin_object();
  w.key("accountAddress").value(row.account_address);
  w.key("accountId").value(row.account_id);
  w.key("authFailChip").value(row.auth_fail_chip);
  w.key("authSummary").value(row.auth_summary);
  w.key("avatarColor").value(row.avatar_color);
  w.key("folder").value(row.folder);
  w.key("from").value(row.from);
  w.key("fromName").value(row.from_name);
  w.key("hasAttachments").value(row.has_attachments);
  w.key("id").value(row.id);
  w.key("label").value(row.label);
  w.key("labelColor").value(row.label_color);
  w.key("outgoing").value(row.outgoing);
  w.key("pending").value(row.pending);
  w.key("receivedAt").value(row.received_at);
  w.key("resurfacedAt").value(row.resurfaced_at);
  // Upper case sorts before lower case in byte order: after the common "schedule", "E" (0x45)
  // comes before "d" (0x64), so "scheduleError" precedes "scheduledAt".
  w.key("scheduleError").value(row.schedule_error);
  w.key("scheduledAt").value(row.scheduled_at);
  w.key("snippet").value(row.snippet);
  w.key("snoozedUntil").value(row.snoozed_until);
  w.key("source").value(row.source);
  w.key("starred").value(row.starred);
  w.key("status").value(row.status);
  w.key("subject").value(row.subject);
  w.key("threadCount").value(row.thread_count);
  w.key("threadHasMe").value(row.thread_has_me);
  w.key("threadId").value(row.thread_id);
  w.key("to").value(row.to);
  w.key("toName").value(row.to_name);
  w.key("unread").value(row.unread);
  w.end_object();
}

// Used both for a bare list of rows and for the "rows" member of a page, so a row reads the same
// in either. No rows give an empty array.
void write_rows(json::TextWriter& w, std::span<const MessageSummary> rows) {
  w.begin_array();
  for (const auto& row : rows) write_row(w, row);
  w.end_array();
}

// About what a row takes as text, so the answer is seldom copied as it grows.
constexpr std::size_t ROW_BYTES = 800;

}  // namespace

std::string json_text(std::span<const MessageSummary> rows) {
  std::string out;
  // The 2 is for the brackets: no rows reserve 2 bytes, 10 rows reserve 8002. It is only an
  // estimate, and longer text still fits because the string grows.
  out.reserve(rows.size() * ROW_BYTES + 2);
  json::TextWriter w(out);
  write_rows(w, rows);
  return out;
}

std::string json_text(const MessageListPage& page) {
  std::string out;
  // The 512 bytes are room for everything besides the rows; a page of 50 rows reserves 40512.
  out.reserve(page.rows.size() * ROW_BYTES + 512);
  json::TextWriter w(out);
  w.begin_object();
  // The members follow in byte order here too: counts, hasMore, labels, rows, total, unread.
  // Inside the small objects "count" precedes "folder" and "color" precedes "name", the reverse of
  // the order in the `to_json` overloads.
  w.key("counts").begin_array();
  for (const auto& count : page.counts) {
    w.begin_object().key("count").value(count.count).key("folder").value(count.folder).end_object();
  }
  w.end_array();
  w.key("hasMore").value(page.has_more);
  w.key("labels").begin_array();
  for (const auto& label : page.labels) {
    w.begin_object().key("color").value(label.color).key("name").value(label.name).end_object();
  }
  w.end_array();
  w.key("rows");
  write_rows(w, page.rows);
  w.key("total").value(page.total);
  w.key("unread").value(page.unread);
  w.end_object();
  return out;
}

// ---- Local search

bool is_letter_or_digit(char32_t c) {
  // The decoder's marker for malformed bytes is no character, so it is turned away before ICU is
  // asked for its properties.
  if (c == utf8::INVALID) return false;
  const auto cp = static_cast<UChar32>(c);
  // Wider than a to z and 0 to 9: any alphabetic character counts, and the mask takes in all
  // number categories, so "½" passes as well.
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

namespace {

bool is_kept_mark(char32_t c) { return c == '-' || c == '.' || c == '@' || c == '_'; }

}  // namespace

// Cuts the text at white space and makes each word a quoted prefix term. "Re: foo-bar -- x" gives
// "Re"*, "foo-bar"* and "x"*: the colon is dropped, and "--" has no letter or digit. Other
// characters are dropped without ending the word. A double quote is among them, so no word can
// close its own quotes and no escaping is needed. Text without a usable word gives an empty
// vector.
std::vector<std::string> fts_query(std::string_view text) {
  std::vector<std::string> terms;
  std::string word;
  bool has_letter_or_digit = false;
  auto end_word = [&] {
    // The flag, not the length of `word`, decides: a word made up only of kept marks is not empty
    // but still yields no term.
    if (has_letter_or_digit) terms.push_back(fmt::format("\"{}\"*", word));
    word.clear();
    has_letter_or_digit = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    if (c != utf8::INVALID && utf8::is_white_space(c)) {
      end_word();
    } else if (is_kept_mark(c)) {
      // `utf8::next` has moved `i` past the character, so this slice is its original bytes and
      // nothing has to be encoded again.
      word += text.substr(start, i - start);
    } else if (is_letter_or_digit(c)) {
      word += text.substr(start, i - start);
      has_letter_or_digit = true;
    }
  }
  // The last word usually has no white space after it, so it is ended here; after trailing white
  // space this call adds nothing.
  end_word();
  return terms;
}

// ---- Shared by the list-like methods

bool is_view_name(std::string_view name) {
  // The comparison is exact and case-sensitive. The empty name counts as a view, while a word such
  // as "spam" gives false.
  return name.empty() || name == "starred" || name == "snoozed" || name == "scheduled";
}

Result<std::vector<std::string>> query_account_ids(Engine& engine, const std::optional<std::string>& account_id) {
  // The account list's rule for an active account (every state but these two), read without
  // the unread counts the account list adds, which cost a count over each inbox.
  auto db = engine.db();
  std::vector<std::string> ids;
  auto listed =
      db.each("SELECT id FROM accounts WHERE state NOT IN ('locked', 'session_expired') ORDER BY position, added_at",
              [&](const store::Statement& row) {
                // The optional filter is applied here rather than in the SQL, so an account that
                // is unknown or not active gives an empty vector, not an error.
                auto id = row.text(0);
                if (id && (!account_id || *id == *account_id)) ids.push_back(std::move(*id));
              });
  if (!listed) return fail(listed.error());
  return ids;
}

// The inner join means that a message is found only together with its account's row. The SQL text
// is static, so it is formatted once, on the first call.
Result<std::optional<MessageSummary>> load_row_by_id(Engine& engine, std::string_view message_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages m JOIN accounts a ON a.id = m.account_id WHERE m.id = ?1", store::summary_columns);
  auto db = engine.db();
  return db.one(sql, store::map_summary_row, message_id);
}

namespace {

// What the first recipient of a row says: a written name, or an address to look up (empty: none).
struct FirstRecipient {
  // At most one member leads to a result: when `name` is set, the address is not looked up.
  // `address` is a view into the recipient text passed in, so it must not outlive that text.
  std::optional<std::string> name;
  std::string_view address;
};

FirstRecipient first_recipient(std::string_view to) {
  const std::string_view first = utf8::trim_white_space(to.substr(0, to.find(',')));
  const auto open = first.rfind('<');
  if (open == std::string_view::npos || !first.ends_with('>')) return {std::nullopt, first};
  const std::string_view address = utf8::trim_white_space(first.substr(open + 1, first.size() - open - 2));
  std::string_view name = utf8::trim_white_space(first.substr(0, open));
  const auto unquoted_start = name.find_first_not_of('"');
  // A name that is empty or only quotes has no unquoted start and becomes empty here. On the next
  // line `find_last_not_of` then returns npos, and npos + 1 wraps to 0, so it stays empty and the
  // address is used instead.
  name = unquoted_start == std::string_view::npos ? std::string_view() : name.substr(unquoted_start);
  name = utf8::trim_white_space(name.substr(0, name.find_last_not_of('"') + 1));
  if (!name.empty()) return {std::string(name), address};
  return {std::nullopt, address};
}

}  // namespace

// Works in three passes: take the written names and collect the other addresses, ask `lookup` once
// per account, then copy the answers to the rows. `lookup` must return one entry per address, in
// the order given.
Result<void> fill_to_names(std::span<MessageSummary> rows, const NameLookup& lookup) {
  // Each (account, address) once, asked in the order of the index the lookups walk, so one
  // lookup finds the pages of the next mostly in the processor's caches.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> names;
  // Points from a row to its slot in `names`, or is null if nothing has to be looked up for it.
  // The pointers stay valid while the map grows because std::map does not move its nodes.
  std::vector<const std::optional<std::string>*> of_row(rows.size(), nullptr);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    // Incoming rows and rows that already have a name stay as they are.
    if (!row.outgoing || row.to_name) continue;
    auto first = first_recipient(row.to);
    if (first.name) {
      row.to_name = std::move(first.name);
      continue;
    }
    if (first.address.empty()) continue;
    of_row[i] = &names.try_emplace({row.account_id, auth::ascii_lower(first.address)}).first->second;
  }
  std::vector<std::string_view> addresses;
  std::vector<std::optional<std::string>*> of_address;
  // The loop header has no step: the inner loop moves `it` over all keys of one account. They lie
  // next to each other because the map sorts by account first, and the first key always matches,
  // so each round advances.
  for (auto it = names.begin(); it != names.end();) {
    const std::string& account_id = it->first.first;
    addresses.clear();
    of_address.clear();
    for (; it != names.end() && it->first.first == account_id; ++it) {
      addresses.push_back(it->first.second);
      of_address.push_back(&it->second);
    }
    auto found = lookup(account_id, addresses);
    if (!found) return fail(found.error());
    // The answers are matched to the addresses by position alone, so a vector of another length is
    // refused before it is indexed.
    if (found->size() != addresses.size()) {
      return fail(ApiError::storage("the recipient names do not match the addresses asked"));
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) *of_address[i] = std::move((*found)[i]);
  }
  // Copies instead of moving, since several rows may point to one slot. A failed lookup returns
  // before this pass, leaving the rows with only the names read from their own recipient text.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (of_row[i]) rows[i].to_name = *of_row[i];
  }
  return {};
}

Result<void> display_name_for_address(Engine& engine, std::span<MessageSummary> rows) {
  // One hold of the connection and one read transaction for all the page's lookups, one
  // statement for each batch of an account's addresses: for each, the newest name through the
  // sender index.
  std::optional<store::Db> db;
  // Declared after `db` so that it is destroyed first: the transaction ends while the connection
  // is still held.
  std::optional<store::Transaction> reading;
  return fill_to_names(
      rows,
      [&](const std::string& account_id,
          std::span<const std::string_view> addresses) -> Result<std::vector<std::optional<std::string>>> {
        // For each address the inner query takes the newest message whose sender name is neither
        // blank nor just the address again. If the newest has a blank name and an older one says
        // "Ann", the answer is "Ann"; if none qualifies, it is NULL. Both address comparisons
        // ignore ASCII case, as NOCASE does.
        static const std::string sql = fmt::format(
            "SELECT v.column1, (SELECT trim(from_name) FROM messages "
            "WHERE account_id = ?1 AND from_addr = v.column2 COLLATE NOCASE "
            "AND trim(from_name) != '' AND trim(from_name) != from_addr COLLATE NOCASE "
            "ORDER BY received_at DESC LIMIT 1) FROM (VALUES {}) v WHERE v.column2 IS NOT NULL",
            key_slots(2));
        // Opened at the first lookup and reused for the following accounts. A page that needs no
        // lookup never takes the connection.
        if (!db) {
          db.emplace(engine.db());
          auto begun = db->begin_read();
          if (!begun) return fail(begun.error());
          reading.emplace(std::move(*begun));
        }
        // Sized for all addresses at the start, so one without an answer stays empty and the
        // length still matches what `fill_to_names` checks.
        std::vector<std::optional<std::string>> out(addresses.size());
        auto read = each_key_batch(*db, sql, account_id, addresses, [&](std::size_t at, const store::Statement& row) {
          auto name = row.optional_text(1);
          if (!name) return Result<void>(fail(name.error()));
          // `at` is used as the position in `addresses`, so an answer lands in its own slot
          // whatever order the rows arrive in.
          out[at] = std::move(*name);
          return Result<void>();
        });
        if (!read) return fail(read.error());
        return out;
      });
}

}  // namespace kw::list
