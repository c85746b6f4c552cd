// Keeping the local copy of each mailbox in step with the service.
//
// The module's state (sync_internal.hpp): the sync loop's wake signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/time.hpp"
#include "mail_core/engine.hpp"

namespace kw::sync {

inline constexpr std::string_view LOG_TARGET = "mail_core::sync";

// Wakes the sync loop: its next wait ends at once (one pending wake is kept while it runs).
void wake(Engine& engine);

// The ids of the active accounts, in the order of the account list.
Result<std::vector<std::string>> unlocked_account_ids(Engine& engine);

// Why a scheduled send failed, as the service reports it.
struct ScheduleError {
  std::string code;
  std::string message;

  bool operator==(const ScheduleError&) const = default;
};

// The service's description of one message: the members a message list shows. Rows reach the
// engine in list pages, change-feed entries, message details and send answers, and are written
// to the store by `store::apply_message_rows`.
struct MessageRow {
  std::string id;
  std::string folder;
  std::string from;
  std::string from_name;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string snippet;
  std::optional<std::string> label;
  std::optional<std::string> avatar_color;
  bool unread = false;
  bool starred = false;
  time::UtcInstant received_at;
  std::optional<std::string> mailbox_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> status;
  std::optional<time::UtcInstant> scheduled_at;
  std::optional<ScheduleError> schedule_error;
  std::optional<time::UtcInstant> snoozed_until;
  std::optional<time::UtcInstant> resurfaced_at;
  std::optional<std::uint32_t> thread_count;
  std::optional<bool> thread_has_me;

  bool operator==(const MessageRow&) const = default;
};

}  // namespace kw::sync
