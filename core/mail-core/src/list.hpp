// The message list as the front end receives it: list pages, their rows, sidebar counters and
// labels. Each record has a JSON writer (found by nlohmann::json's to_json lookup, so
// `nlohmann::json(page)` and `nlohmann::json(rows)` write a page and a list of rows); every
// object comes out with its keys in byte order and every optional field is written, as null
// when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw::list {

// One message as a row of a list, a search result or the head of a message view.
struct MessageSummary {
  std::string id;  // "draft:<id>" for a device draft, "outbox:<id>" for an outbox entry
  std::string account_id;
  std::string account_address;
  std::string folder;
  std::optional<std::string> thread_id;
  std::uint32_t thread_count = 1;  // at least 1
  bool thread_has_me = false;
  std::string from;
  std::string from_name;
  std::string to;
  std::optional<std::string> to_name;  // filled for outgoing rows by the list and search views
  std::string subject;
  std::string snippet;
  std::optional<std::string> label;
  std::optional<std::string> label_color;
  std::optional<std::string> avatar_color;
  bool unread = false;
  bool starred = false;
  bool has_attachments = false;
  std::int64_t received_at = 0;  // Unix ms
  std::optional<std::string> status;
  bool outgoing = false;
  std::optional<std::string> auth_summary;
  std::optional<std::string> auth_fail_chip;
  bool pending = false;
  std::string source;  // "server", "local" (device draft) or "outbox"
  std::optional<std::int64_t> scheduled_at;
  std::optional<std::string> schedule_error;
  std::optional<std::int64_t> snoozed_until;
  std::optional<std::int64_t> resurfaced_at;

  bool operator==(const MessageSummary&) const = default;
};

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

void to_json(nlohmann::json& out, const MessageSummary& row);
void to_json(nlohmann::json& out, const ViewCount& count);
void to_json(nlohmann::json& out, const ListLabel& label);
void to_json(nlohmann::json& out, const MessageListPage& page);

}  // namespace kw::list
