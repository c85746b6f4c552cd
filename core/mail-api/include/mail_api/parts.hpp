// The raw bytes of one message part (an attachment or an inline image).
//
//   auto part = api::part(client, token, message_id, part_id, limit);
//   if (part) show(part->content_type, part->bytes);
//
//   auto download = api::part_download(client, token, message_id, part_id, limit);
//   if (download) while (auto chunk = download->body.next()) ...  // the caller writes it to disk
//
// Both run on the request client, whose overall time-out covers the whole body, and read at most
// `max_bytes` of it: a longer answer is dropped as it arrives and the call (or the stream's
// next read) fails with ServiceError::answer_too_large. A success is never parsed. No log line is
// written for either.
#pragma once

#include <cstdint>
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

// A part's content as a stream, for a caller that writes it out as it comes.
struct PartDownload {
  std::string content_type;  // as `part_content_type` reads it
  BodyStream body;
};

// The Content-Type header value unchanged when it holds only visible ASCII and tabs, else (or
// without one) "application/octet-stream".
std::string part_content_type(const AnswerHead& head);

// GET /mailbox/messages/{id}/parts/{part}, each id one percent-encoded segment, read whole. A
// status outside 200 to 299 is ServiceError::from_status of its status and body without a retry
// delay from the header (Retry-After is not read here); no answer, or a failed read, is a network
// error.
ServiceResult<PartBytes> part(const ApiClient& client, std::string_view token, std::string_view message_id,
                              std::string_view part_id, std::uint64_t max_bytes);

// The same request, returned once the head has arrived: a success hands the body over unread; an
// error status is read (within `max_bytes`) and mapped as `part` maps it.
ServiceResult<PartDownload> part_download(const ApiClient& client, std::string_view token, std::string_view message_id,
                                          std::string_view part_id, std::uint64_t max_bytes);

}  // namespace kw::api
