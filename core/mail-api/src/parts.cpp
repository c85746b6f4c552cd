#include "mail_api/parts.hpp"

#include <utility>

namespace kw::api {

std::string part_content_type(const AnswerHead& head) {
  const auto type = head.text_header("content-type");
  return type ? std::string(*type) : std::string("application/octet-stream");
}

ServiceResult<PartBytes> part(const ApiClient& client, std::string_view token, std::string_view message_id,
                              std::string_view part_id) {
  auto request = client.request(
      Method::Get, fill_path("/mailbox/messages/{messageId}/parts/{partId}", {message_id, part_id}), token);
  auto answer = client.fetch(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->head.success()) return std::unexpected(ServiceError::from_status(answer->head.status, answer->body, {}));
  return PartBytes{part_content_type(answer->head), std::move(answer->body)};
}

}  // namespace kw::api
