// The requests that put a draft's file on the service and send a message.
//
//   auto view = api::upload_attachment(client, token, bytes, "application/pdf", "a.pdf", {"u1"}, stop);
//   auto answer = api::send_message(client, token, entry_key, request, stop);   // a SendAnswer
//
// The upload carries no idempotency key: a repeat after a lost answer is a second upload. The
// send carries the outbox entry's stored key, so a repeat after a lost answer is answered by
// the service as a replay and delivers nothing twice. Neither function retries, renews or waits.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail_api/client.hpp"
#include "mail_api/messages.hpp"

namespace kw::api {

// POST /mailbox/attachments: one multipart part "file" with the name, content type and bytes.
// `attached` (the service ids of the draft's other attachments) travels as the query pair
// attached=a,b (comma form-encoded); an empty list sends no query. A content type that is no
// MIME type fails with code "network" before anything is sent.
ServiceResult<AttachmentView> upload_attachment(const ApiClient& client, std::string_view token, std::string_view bytes,
                                                std::string_view content_type, std::string_view filename,
                                                const std::vector<std::string>& attached, std::stop_token stop = {});

// The body of POST /mailbox/send. Written compact with its keys in this order: `to`, `cc`,
// `bcc`, `subject`, `body`, `html`, `replyToId`, `fromAliasId`, `draftId`, `attachmentIds`,
// `fileIds`, `templateId`, `variables`, `sendAt`. `to`, `subject` and `body` always; an absent
// optional is left out (never null), an empty list is left out; `variables` only with a
// `templateId` (then always, possibly {}), its keys in sorted order.
struct SendRequest {
  std::string to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> from_alias_id;
  std::optional<std::string> draft_id;
  std::vector<std::string> attachment_ids;
  std::vector<std::string> file_ids;
  std::optional<std::string> template_id;
  std::map<std::string, std::string> variables;
  std::optional<std::string> send_at;  // RFC 3339 UTC with milliseconds, e.g. 2026-03-01T09:30:00.000Z

  std::string serialize() const;
  bool operator==(const SendRequest&) const = default;
};

// The answer to a send. `message` is the stored sent message when the answer's "message" (or,
// without that member, the whole answer) reads as a MessageRow; `email_id` is "emailId" when it
// is a text, else the message's id; `replayed` marks a replay of an earlier request of the key.
struct SendAnswer {
  std::optional<MessageRow> message;
  std::optional<std::string> email_id;
  bool replayed = false;

  // Any JSON value reads; what does not fit is left absent.
  static SendAnswer read(const nlohmann::json& value);
  // The id the outcome records: `email_id`, else the message's id, else "".
  std::string message_id() const;
};

// POST /mailbox/send with the "Idempotency-Key" header and the body as JSON.
ServiceResult<SendAnswer> send_message(const ApiClient& client, std::string_view token, std::string_view key,
                                       const SendRequest& request, std::stop_token stop = {});

}  // namespace kw::api
