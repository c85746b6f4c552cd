// The items of the engine's event bus and their wire form for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw {

// An outbox entry as the front end sees it.
struct OutboxItem {
  std::string id;
  std::string account_id;
  std::string draft_id;
  std::string to;
  std::string subject;
  std::string state;
  std::uint32_t attempts = 0;
  std::int64_t send_after = 0;          // Unix ms
  std::optional<std::int64_t> send_at;  // Unix ms
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::vector<std::string> error_fields;

  bool operator==(const OutboxItem&) const = default;
};

// The result form of an entry: keys sorted, absent optionals null.
void to_json(nlohmann::json& out, const OutboxItem& item);

struct NewMailItem {
  std::string id;
  std::string account_id;
  std::string account_address;
  std::string from_name;
  std::string subject;

  bool operator==(const NewMailItem&) const = default;
};

namespace events {

struct MessagesChanged {
  std::optional<std::string> account_id;  // absent: any account
  bool operator==(const MessagesChanged&) const = default;
};
struct AccountsChanged {
  bool operator==(const AccountsChanged&) const = default;
};
struct OutboxChanged {
  std::optional<OutboxItem> item;
  bool operator==(const OutboxChanged&) const = default;
};
struct SyncStatus {
  std::string account_id;
  bool ok = false;
  bool offline = false;
  std::int64_t at = 0;  // Unix ms
  bool operator==(const SyncStatus&) const = default;
};
struct NewMail {
  std::vector<NewMailItem> items;
  bool operator==(const NewMail&) const = default;
};
struct Notice {
  std::string code;
  std::string message;
  bool operator==(const Notice&) const = default;
};
struct DraftReplaced {
  std::string draft_id;
  bool operator==(const DraftReplaced&) const = default;
};
struct Sent {
  std::string account_id;
  std::string to;
  std::string from;
  std::string message_id;
  std::optional<std::int64_t> scheduled_at;  // Unix ms
  bool operator==(const Sent&) const = default;
};

}  // namespace events

using EngineEvent =
    std::variant<events::MessagesChanged, events::AccountsChanged, events::OutboxChanged, events::SyncStatus,
                 events::NewMail, events::Notice, events::DraftReplaced, events::Sent>;

// "messagesChanged", "accountsChanged", "outboxChanged", "syncStatus", "newMail", "notice",
// "draftReplaced", "sent".
std::string_view event_type(const EngineEvent& event);

// The "core-event" payload: "type" first, then the variant's fields in their declared order,
// null for an absent value (not a sorted object like method results).
nlohmann::ordered_json core_event_payload(const EngineEvent& event);

}  // namespace kw
