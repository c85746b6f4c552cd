/*
 * Builds JSON trees from the list records, one overload per record. The page writer assigns whole
 * vectors, and nlohmann::json then calls the row, counter and label writers for their elements, so
 * a page needs no loops here.
 */
#include "list.hpp"

#include "kw_base/json.hpp"

namespace kw::list {

// Starting from a fresh object discards whatever `out` held before. The order of the assignments
// does not matter, as the default nlohmann::json object sorts its keys.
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

void to_json(nlohmann::json& out, const ViewCount& count) {
  // nlohmann::json reads a brace list as an object only if each element is a pair that starts with
  // a string; otherwise it becomes an array.
  out = nlohmann::json{{"folder", count.folder}, {"count", count.count}};
}

void to_json(nlohmann::json& out, const ListLabel& label) {
  out = nlohmann::json{{"name", label.name}, {"color", label.color}};
}

void to_json(nlohmann::json& out, const MessageListPage& page) {
  out = nlohmann::json::object();
  // An empty list still writes an array, never null.
  out["rows"] = page.rows;
  out["total"] = page.total;
  out["unread"] = page.unread;
  out["hasMore"] = page.has_more;
  // Each element goes through the `ViewCount` overload above, and the labels likewise through
  // theirs.
  out["counts"] = page.counts;
  out["labels"] = page.labels;
}

}  // namespace kw::list
