// The records the store reads and writes for the modules above it: the service's message rows,
// which the sync hands to `apply_message_rows`, and the summary of a stored message, which
// `map_summary_row` reads for the list, the search and the message view. They live here so the
// store includes no module's header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mail_api/messages.hpp"

namespace kw::store {

// The service's message rows (mail_api/messages.hpp), as the sync code and the store name them.
using MessageRow = api::MessageRow;
using ScheduleError = api::ScheduleError;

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

}  // namespace kw::store
