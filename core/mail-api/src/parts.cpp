/*
 * Fetches one part of a message, either whole in memory or as a body the caller reads in chunks.
 * Both ways share one request builder, which sets the byte limit, and both turn an unsuccessful
 * status into a ServiceError.
 */
#include "mail_api/parts.hpp"

#include <utility>

namespace kw::api {
namespace {

Request part_request(const ApiClient& client, std::string_view token, std::string_view message_id,
                     std::string_view part_id, std::uint64_t max_bytes) {
  auto request = client.request(
      Method::Get, fill_path("/mailbox/messages/{messageId}/parts/{partId}", {message_id, part_id}), token);
  request.max_answer_bytes(max_bytes);
  return request;
}

}  // namespace

std::string part_content_type(const AnswerHead& head) {
  // An answer without a usable content type is treated as plain bytes.
  const auto type = head.text_header("content-type");
  return type ? std::string(*type) : std::string("application/octet-stream");
}

ServiceResult<PartBytes> part(const ApiClient& client, std::string_view token, std::string_view message_id,
                              std::string_view part_id, std::uint64_t max_bytes) {
  auto answer = client.fetch(part_request(client, token, message_id, part_id, max_bytes));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A fetched answer can still carry a failure status, whose body describes the error and must not
  // be returned as the part.
  if (!answer->head.success()) return std::unexpected(ServiceError::from_status(answer->head.status, answer->body, {}));
  return PartBytes{part_content_type(answer->head), std::move(answer->body)};
}

ServiceResult<PartDownload> part_download(const ApiClient& client, std::string_view token, std::string_view message_id,
                                          std::string_view part_id, std::uint64_t max_bytes) {
  auto answer = client.open(part_request(client, token, message_id, part_id, max_bytes));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->head.success()) {
    std::string body;
    // The error body is gathered in full for from_status. A failed chunk ends with the transport's
    // error, an empty optional marks the end.
    for (;;) {
      auto chunk = answer->body.next();
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      if (!*chunk) break;
      body += **chunk;
    }
    return std::unexpected(ServiceError::from_status(answer->head.status, body, {}));
  }
  // The body is handed over unread, so later chunks can still fail in the caller's hands.
  return PartDownload{part_content_type(answer->head), std::move(answer->body)};
}

}  // namespace kw::api
