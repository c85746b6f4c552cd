// The requests that carry a local change of messages to the service: flags and moves, snoozes,
// deletions, emptying the trash, conversation-wide changes, and cancelling a scheduled send.
//
//   auto sent = api::update_flags(client, token, op.idem_key, message_id,
//                                 {.unread = false}, stop);
//   if (!sent) ...;                          // a ServiceError: the worker retries or undoes
//
// Every request carries the caller's idempotency key ("Idempotency-Key"), which the caller keeps
// for every attempt of one change, so the service recognises a repeat. A JSON body goes out
// compact with Content-Type "application/json". An empty message id is refused before anything
// is sent (ServiceError::empty_id). None of these functions retries, renews or waits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mail_api/client.hpp"
#include "mail_api/messages.hpp"

namespace kw::api {

// What one flags request sets; an absent member is left as the service has it.
struct FlagsPatch {
  std::optional<bool> unread;
  std::optional<bool> starred;
  std::optional<std::string> folder;
};

// The body of a flags request: the members that are set, in the order unread, starred, folder
// ("{}" when none is).
std::string flags_body(const FlagsPatch& patch);
// The `snoozeUntil` of a snooze request: RFC 3339 in UTC with three fraction digits and "Z"
// (2025-03-01T10:00:00.000Z); null without an end, or for one outside the years 0000 to 9999.
nlohmann::json snooze_until_value(std::optional<std::int64_t> until_ms);
// The body of a bulk change: action, conversation (always true), fromFolder (only when given)
// and ids, the keys in sorted order.
nlohmann::json bulk_body(std::string_view action, std::span<const std::string> ids,
                         const std::optional<std::string>& from_folder);

// PATCH /mailbox/messages/{id} with the flags body. The answer (any JSON, null for none) is given
// back unread.
ServiceResult<nlohmann::json> update_flags(const ApiClient& client, std::string_view token, std::string_view key,
                                           std::string_view message_id, const FlagsPatch& patch,
                                           std::stop_token stop = {});

// PATCH /mailbox/messages/{id} with {"snoozeUntil": …}; without an end the snooze is taken back.
ServiceResult<nlohmann::json> patch_message(const ApiClient& client, std::string_view token, std::string_view key,
                                            std::string_view message_id, std::optional<std::int64_t> snooze_until_ms,
                                            std::stop_token stop = {});

// DELETE /mailbox/messages/{id}: the message is gone for good.
ServiceResult<nlohmann::json> delete_message(const ApiClient& client, std::string_view token, std::string_view key,
                                             std::string_view message_id, std::stop_token stop = {});

// POST /mailbox/trash/empty, no body.
ServiceResult<nlohmann::json> empty_trash(const ApiClient& client, std::string_view token, std::string_view key,
                                          std::stop_token stop = {});

// POST /mailbox/messages/bulk with the bulk body; the answer must read as a BulkResult (an empty
// answer does not: "unexpected_response").
ServiceResult<BulkResult> bulk(const ApiClient& client, std::string_view token, std::string_view key,
                               std::string_view action, std::span<const std::string> ids,
                               const std::optional<std::string>& from_folder, std::stop_token stop = {});

// DELETE /mailbox/messages/{id}/schedule: the message as the service holds it afterwards. The
// caller makes one key per cancellation and sends it again on the repeat after a renewal.
ServiceResult<MessageDetail> cancel_schedule(const ApiClient& client, std::string_view token, std::string_view key,
                                             std::string_view message_id, std::stop_token stop = {});

}  // namespace kw::api
