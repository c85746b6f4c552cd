// The message list as the front end receives it: list pages, their rows, sidebar counters and
// labels; the terms of a local search; and the routines the list-like methods share. Each record has a JSON writer
// (found by nlohmann::json's to_json lookup, so `nlohmann::json(page)` and `nlohmann::json(rows)` write a page and a
// list of rows); every object comes out with its keys in byte order and every optional field is written, as null when
// absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"
#include "store/store_rows.hpp"

namespace kw {

// The "query" argument of `list` (read from the call's arguments in rpc_args.cpp).
struct ListQuery {
  std::optional<std::string> account_id;
  std::string folder;
  std::optional<std::string> filter;
  std::optional<std::string> label;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;

  static Result<ListQuery> deserialize(const Json& args);
};

}  // namespace kw

namespace kw::store {
// Found by nlohmann::json's to_json lookup in the record's own namespace; defined with the
// list's other writers.
void to_json(nlohmann::json& out, const MessageSummary& row);
}  // namespace kw::store

namespace kw::list {

// One message as a row of a list, a search result or the head of a message view: the store's
// summary of a stored message (store_rows.hpp), written for the front end by the writers below.
using MessageSummary = store::MessageSummary;

// A sidebar counter: the view word ("inbox", "snoozed", "drafts", "scheduled", "spam").
struct ViewCount {
  std::string folder;
  std::uint64_t count = 0;

  bool operator==(const ViewCount&) const = default;
};

// A label that the accounts' messages carry, with the smallest colour text defined for it.
struct ListLabel {
  std::string name;
  std::string color;

  bool operator==(const ListLabel&) const = default;
};

// The result of the list method.
struct MessageListPage {
  std::vector<MessageSummary> rows;
  std::uint64_t total = 0;
  std::uint64_t unread = 0;
  bool has_more = false;
  std::vector<ViewCount> counts;
  std::vector<ListLabel> labels;

  bool operator==(const MessageListPage&) const = default;
};

void to_json(nlohmann::json& out, const ViewCount& count);
void to_json(nlohmann::json& out, const ListLabel& label);
void to_json(nlohmann::json& out, const MessageListPage& page);

// The same values written straight to JSON text (what the door sends the page): the bytes of the
// writers above dumped as the door dumps answers, without building the value.
std::string json_text(std::span<const MessageSummary> rows);
std::string json_text(const MessageListPage& page);

// ---- List views

// The page of one view (`list`): the stored rows of the view in its order, counted, with the
// device's drafts merged into the first page of "drafts" and the outbox and scheduled messages
// into the first page of "sent", recipient names filled, and the sidebar's counters and labels.
// Reads the store only. An `account_id` that is not an active account gives the empty page.
Result<MessageListPage> list_messages(Engine& engine, const ListQuery& query);

// The rows a first page merges in, which the composer (compose.hpp), standing above this module,
// makes: the engine layer fills them in (engine_upcalls.cpp).
struct Upcalls {
  // The device drafts of the covered accounts as list rows, newest first.
  Result<std::vector<MessageSummary>> (*local_draft_rows)(Engine&, std::span<const std::string> account_ids);
  // The outbox entries of the covered accounts that have not gone out, as list rows, oldest first.
  Result<std::vector<MessageSummary>> (*outbox_rows)(Engine&, std::span<const std::string> account_ids);
};
extern const Upcalls upcalls;

// The sidebar's counters over the covered accounts, always these five in this order: unread in
// the inbox (snoozed ones left out), drafts (stored and on the device), unread spam, scheduled,
// snoozed.
Result<std::vector<ViewCount>> folder_counts(Engine& engine, std::span<const std::string> account_ids);

// The labels that some covered account's messages carry, in name order, each with the smallest
// colour text the covered accounts define for it.
Result<std::vector<ListLabel>> label_list(Engine& engine, std::span<const std::string> account_ids);

// The count in the first column of `statement`, whose every "{ph}" stands for the account ids
// (one "?" each, bound in order), followed by `extra` bound after them.
Result<std::uint64_t> query_with_placeholders(Engine& engine, std::string_view statement,
                                              std::span<const std::string> account_ids,
                                              std::span<const std::int64_t> extra = {});

// ---- Local search

// The terms of a full-text MATCH for the user's search text, one per word in the order typed
// (the search joins them with " AND "; no term means no query and no result). Words are split at
// Unicode white space; of each word only letters and digits (Alphabetic, Nd, Nl, No) and "-", ".",
// "@", "_" are kept, closing up where others are dropped, so no character of the text acts as
// FTS5 syntax. A kept word becomes "word"*: one string (which the tokenizer may split into a
// phrase) whose last token matches as a prefix. A word that keeps no letter or digit gives no
// term: "-" or "." alone would be an empty phrase, which matches nothing and so would empty the
// whole AND.
std::vector<std::string> fts_query(std::string_view text);

// A letter or digit in the Unicode sense: Alphabetic, or a number (Nd, Nl, No). The invalid mark
// of utf8::next is neither.
bool is_letter_or_digit(char32_t c);

// What a search text may hold, each term costing the index a look-up of its own under the
// store's lock. A term whose prefix (the last word the index reads in it) is shorter than
// SHORT_SEARCH_TERM_CHARS letters or digits gathers the lists of a large part of the index, about
// as long as the rest of a search together, so a text holds at most one such term; longer ones
// read a few of the index's lists each.
inline constexpr std::size_t MAX_SEARCH_TEXT_BYTES = 1024;
inline constexpr std::size_t MAX_SEARCH_TERMS = 8;
inline constexpr std::size_t SHORT_SEARCH_TERM_CHARS = 3;
inline constexpr std::size_t MAX_SHORT_SEARCH_TERMS = 1;

// The stored messages of the covered accounts (all active ones, or `account_id` when it is one)
// that match every term of `text`, within `folder` when given ("starred": starred messages of
// every folder), at most 200, newest first. Text without a term gives no rows and reads nothing.
// A text longer than MAX_SEARCH_TEXT_BYTES, of more than MAX_SEARCH_TERMS terms or of more than
// MAX_SHORT_SEARCH_TERMS short ones is refused ("bad_argument" naming `text`) before anything is
// read.
Result<std::vector<MessageSummary>> search_local(Engine& engine, std::string_view text,
                                                 const std::optional<std::string>& account_id,
                                                 const std::optional<std::string>& folder);

// ---- Shared by the list-like methods (none contacts the service)

// The names of views that select messages by a rule rather than by a folder of the service: "",
// "starred", "snoozed" and "scheduled". No message is moved into one, and no folder pass or list
// position is kept under one. Every other name is a folder, as the service names it.
bool is_view_name(std::string_view name);

// The active accounts a list or search covers, in account order: all of them, or only
// `account_id` when it is one of them (an id that is not an active account gives an empty list).
Result<std::vector<std::string>> query_account_ids(Engine& engine, const std::optional<std::string>& account_id);

// The summary of one stored message, with no `to_name`; none when the id is not stored.
Result<std::optional<MessageSummary>> load_row_by_id(Engine& engine, std::string_view message_id);

// Fills `to_name` of the outgoing rows that have none, from their first recipient: the name
// written beside the address ("Bo Li" <bo@x.test>), else the newest sender name the account has
// seen from that address (matched without regard to ASCII case) that is not the address itself.
// Each (account, address) is looked up at most once per call.
Result<void> display_name_for_address(Engine& engine, std::span<MessageSummary> rows);

}  // namespace kw::list
