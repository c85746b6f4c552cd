// The requests that keep a device draft's copy on the service, and the delete of an uploaded
// attachment.
//
//   api::DraftRequest body = draft_sync::build_draft_request(draft);
//   auto copy = api::create_draft(client, token, attempt_key, body, stop);   // a MessageDetail
//   auto copy = api::update_draft(client, token, attempt_key, server_id, body, stop);
//
// The service keeps a draft as a message of its folder "drafts". The create and update requests
// carry the caller's idempotency key (the push keeps one per request body, so a repeat after a
// lost answer finds the copy the service already made); the attachment delete carries none.
// Ids travel as one percent-encoded path segment; an empty id is refused before anything is
// sent (ServiceError::empty_id). None of these functions retries, renews or waits.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail_api/client.hpp"
#include "mail_api/messages.hpp"

namespace kw::api {

// The body of the draft create and update requests, also stored as the push's attempt body.
// Written compact with its keys in this order: `to`, `cc`, `bcc`, `subject`, `body` and
// `attachmentIds` always, `fromAliasId` always (null when absent), `replyToId` and `baseVersion`
// only when present, `fileIds` only when not empty.
struct DraftRequest {
  std::string to;  // the recipients joined with ", "
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> from_alias_id;
  std::vector<std::string> attachment_ids;
  std::vector<std::string> file_ids;
  std::optional<std::string> base_version;  // the service copy this change is based on

  std::string serialize() const;
  // From a JSON object (a stored attempt body): the ten keys, any other skipped; `to`, `cc`,
  // `bcc`, `subject`, `body` and `attachmentIds` required; anything but an object is refused as
  // "invalid type: found …, expected struct DraftRequest".
  static Decoded<DraftRequest> deserialize(const nlohmann::json& value);
  bool operator==(const DraftRequest&) const = default;
};

// POST /mailbox/drafts: a new copy on the service; the copy as the service keeps it.
ServiceResult<MessageDetail> create_draft(const ApiClient& client, std::string_view token, std::string_view key,
                                          const DraftRequest& request, std::stop_token stop = {});

// PATCH /mailbox/drafts/{id}: the copy changed; the copy as the service keeps it afterwards.
ServiceResult<MessageDetail> update_draft(const ApiClient& client, std::string_view token, std::string_view key,
                                          std::string_view server_id, const DraftRequest& request,
                                          std::stop_token stop = {});

// DELETE /mailbox/drafts/{id}, no body. The answer (null for none) is given back unread.
ServiceResult<nlohmann::json> delete_draft(const ApiClient& client, std::string_view token, std::string_view key,
                                           std::string_view server_id, std::stop_token stop = {});

// DELETE /mailbox/attachments/{id}: an uploaded attachment is no longer needed. No idempotency
// key; any 2xx with an empty or JSON body is success.
ServiceResult<void> delete_attachment(const ApiClient& client, std::string_view token, std::string_view attachment_id,
                                      std::stop_token stop = {});

}  // namespace kw::api
