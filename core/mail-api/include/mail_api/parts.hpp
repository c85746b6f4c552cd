// The raw bytes of one message part (an attachment or an inline image).
//
//   auto part = api::part(client, token, message_id, part_id);
//   if (part) show(part->content_type, part->bytes);
//
// The answer is read whole into memory on the request client, whose overall time-out covers the
// download; a success is never parsed. No log line is written for it.
#pragma once

#include <string>
#include <string_view>

#include "mail_api/client.hpp"
#include "mail_api/service_error.hpp"

namespace kw::api {

// A part's content and the type the service gave it.
struct PartBytes {
  std::string content_type;  // the answer's Content-Type, parameters included
  std::string bytes;         // the whole body, possibly empty
};

// The Content-Type header value unchanged when it holds only visible ASCII and tabs, else (or
// without one) "application/octet-stream".
std::string part_content_type(const AnswerHead& head);

// GET /mailbox/messages/{id}/parts/{part}, each id one percent-encoded segment. A status outside
// 200 to 299 is ServiceError::from_status of its status and body without a retry delay from the
// header (Retry-After is not read here); no answer, or a failed read, is a network error.
ServiceResult<PartBytes> part(const ApiClient& client, std::string_view token, std::string_view message_id,
                              std::string_view part_id);

}  // namespace kw::api
