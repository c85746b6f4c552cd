/*
 * Changes messages on the service: flags, snooze, deletion, emptying the trash, bulk actions and
 * cancelled schedules. An endpoint function builds a request from the client, attaches the
 * caller's idempotency key and, where the call has one, a JSON body, then sends it with the stop
 * token. The bodies come from separate functions of plain values, which need no client. Bulk and
 * schedule answers are decoded into typed records, while the rest come back as raw JSON.
 */
#include "mail_api/message_changes.hpp"

#include <utility>
#include <vector>

#include "kw_base/time.hpp"

namespace kw::api {

std::string flags_body(const FlagsPatch& patch) {
  // Declared order is the format here, so the body is written from an ordered object.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Presence decides what is written, not the value: unread set to false gives {"unread":false},
  // while an empty patch gives {}.
  if (patch.unread) body["unread"] = *patch.unread;
  if (patch.starred) body["starred"] = *patch.starred;
  if (patch.folder) body["folder"] = *patch.folder;
  // Invalid UTF-8 becomes U+FFFD here instead of throwing, so the callers need no error path.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Null stands both for no time and for a time outside the writable range; the two ends of the
// range are still written as text.
nlohmann::json snooze_until_value(std::optional<std::int64_t> until_ms) {
  if (!until_ms || *until_ms < time::FIRST_WRITABLE_MS || *until_ms > time::LAST_WRITABLE_MS) return nullptr;
  return time::utc_ms_text(*until_ms);
}

nlohmann::json bulk_body(std::string_view action, std::span<const std::string> ids,
                         const std::optional<std::string>& from_folder) {
  // The ids are copied, so the returned value doesn't depend on the caller's span staying alive.
  nlohmann::json body = {
      {"action", action}, {"conversation", true}, {"ids", std::vector<std::string>(ids.begin(), ids.end())}};
  if (from_folder) body["fromFolder"] = *from_folder;
  return body;
}

ServiceResult<nlohmann::json> update_flags(const ApiClient& client, std::string_view token, std::string_view key,
                                           std::string_view message_id, const FlagsPatch& patch, std::stop_token stop) {
  auto req = client.request(Method::Patch, fill_path("/mailbox/messages/{}", {message_id}), token);
  // The body goes in as finished text, since a plain nlohmann::json value would sort the members
  // by name and lose the declared order.
  req.idempotency_key(key).body(flags_body(patch), "application/json");
  return client.send(std::move(req), stop);
}

ServiceResult<nlohmann::json> patch_message(const ApiClient& client, std::string_view token, std::string_view key,
                                            std::string_view message_id, std::optional<std::int64_t> snooze_until_ms,
                                            std::stop_token stop) {
  auto req = client.request(Method::Patch, fill_path("/mailbox/messages/{}", {message_id}), token);
  // Clearing a snooze needs the member present with null, so unlike the flags it is written even
  // when there is no time.
  req.idempotency_key(key).json_body({{"snoozeUntil", snooze_until_value(snooze_until_ms)}});
  return client.send(std::move(req), stop);
}

ServiceResult<nlohmann::json> delete_message(const ApiClient& client, std::string_view token, std::string_view key,
                                             std::string_view message_id, std::stop_token stop) {
  auto req = client.request(Method::Delete, fill_path("/mailbox/messages/{}", {message_id}), token);
  req.idempotency_key(key);
  return client.send(std::move(req), stop);
}

ServiceResult<nlohmann::json> empty_trash(const ApiClient& client, std::string_view token, std::string_view key,
                                          std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/trash/empty", token);
  req.idempotency_key(key);
  return client.send(std::move(req), stop);
}

ServiceResult<BulkResult> bulk(const ApiClient& client, std::string_view token, std::string_view key,
                               std::string_view action, std::span<const std::string> ids,
                               const std::optional<std::string>& from_folder, std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/messages/bulk", token);
  req.idempotency_key(key).json_body(bulk_body(action, ids, from_folder));
  return client.send(std::move(req), BulkResult::deserialize, stop);
}

ServiceResult<MessageDetail> cancel_schedule(const ApiClient& client, std::string_view token, std::string_view key,
                                             std::string_view message_id, std::stop_token stop) {
  auto req = client.request(Method::Delete, fill_path("/mailbox/messages/{}/schedule", {message_id}), token);
  req.idempotency_key(key);
  return client.send(std::move(req), MessageDetail::deserialize, stop);
}

}  // namespace kw::api
