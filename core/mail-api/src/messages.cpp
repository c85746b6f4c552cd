#include "mail_api/messages.hpp"

#include <utility>

namespace kw::api {
namespace {

// Placeholder readers until the message records are read for real.
template <class T>
Decoded<T> not_read(const Json&) {
  return std::unexpected(std::string("message records are not read yet"));
}

}  // namespace

Decoded<ScheduleError> ScheduleError::deserialize(const Json& v) { return not_read<ScheduleError>(v); }
Decoded<MessageRow> MessageRow::deserialize(const Json& v) { return not_read<MessageRow>(v); }
Decoded<MessageRow> MessageRow::deserialize_flattened(const Json& v) { return not_read<MessageRow>(v); }
Decoded<PageInfo> PageInfo::deserialize(const Json& v) { return not_read<PageInfo>(v); }
Decoded<LabelView> LabelView::deserialize(const Json& v) { return not_read<LabelView>(v); }
Decoded<FolderCounts> FolderCounts::deserialize(const Json& v) { return not_read<FolderCounts>(v); }
Decoded<AttachmentLimits> AttachmentLimits::deserialize(const Json& v) { return not_read<AttachmentLimits>(v); }
std::span<const json::Field<AttachmentLimits>> AttachmentLimits::field() { return {}; }
std::string AttachmentLimits::serialize(const AttachmentLimits&) { return {}; }
Decoded<ListResponse> ListResponse::deserialize(const Json& v) { return not_read<ListResponse>(v); }
Decoded<ChangeEntry> ChangeEntry::deserialize(const Json& v) { return not_read<ChangeEntry>(v); }
Decoded<ChangesResponse> ChangesResponse::deserialize(const Json& v) { return not_read<ChangesResponse>(v); }
Decoded<BulkFailure> BulkFailure::deserialize(const Json& v) { return not_read<BulkFailure>(v); }
Decoded<BulkResult> BulkResult::deserialize(const Json& v) { return not_read<BulkResult>(v); }
Decoded<SafetyFinding> SafetyFinding::deserialize(const Json& v) { return not_read<SafetyFinding>(v); }
Decoded<MessageSafety> MessageSafety::deserialize(const Json& v) { return not_read<MessageSafety>(v); }
std::optional<MessageSafety> MessageSafety::deserialize_lenient(const Json&) { return std::nullopt; }
Decoded<PartLink> PartLink::deserialize(const Json& v) { return not_read<PartLink>(v); }
Decoded<PartSafety> PartSafety::deserialize(const Json& v) { return not_read<PartSafety>(v); }
std::optional<PartSafety> PartSafety::deserialize_lenient(const Json&) { return std::nullopt; }
Decoded<FileArchive> FileArchive::deserialize(const Json& v) { return not_read<FileArchive>(v); }
Decoded<FileSafety> FileSafety::deserialize(const Json& v) { return not_read<FileSafety>(v); }
std::optional<FileSafety> FileSafety::deserialize_lenient(const Json&) { return std::nullopt; }
Decoded<ThreadMessage> ThreadMessage::deserialize(const Json& v) { return not_read<ThreadMessage>(v); }
Decoded<ThreadView> ThreadView::deserialize(const Json& v) { return not_read<ThreadView>(v); }
Decoded<AttachmentView> AttachmentView::deserialize(const Json& v) { return not_read<AttachmentView>(v); }
Decoded<Authentication> Authentication::deserialize(const Json& v) { return not_read<Authentication>(v); }
Decoded<MessageDetail> MessageDetail::deserialize(const Json& v) { return not_read<MessageDetail>(v); }

ServiceResult<ListResponse> list_messages(const ApiClient& client, std::string_view token,
                                          const MessageListParams& params, std::stop_token stop) {
  QueryWriter query;
  query.add("folder", params.folder)
      .add_if("search", params.search)
      .add_if("label", params.label)
      .add_if("cursor", params.cursor)
      .add("limit", params.limit.value_or(50));
  auto req = client.request(Method::Get, "/mailbox/messages", token);
  req.query(query);
  return client.send(std::move(req), ListResponse::deserialize, stop);
}

ServiceResult<ChangesResponse> changes(const ApiClient& client, std::string_view token,
                                       const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit,
                                       std::stop_token stop) {
  QueryWriter query;
  query.add_if("cursor", cursor);
  if (limit) query.add("limit", *limit);
  auto req = client.request(Method::Get, "/mailbox/changes", token);
  req.query(query);
  return client.send(std::move(req), ChangesResponse::deserialize, stop);
}

ServiceResult<MessageDetail> message(const ApiClient& client, std::string_view token, std::string_view message_id,
                                     std::stop_token stop) {
  auto req = client.request(Method::Get, fill_path("/mailbox/messages/{}", {message_id}), token);
  return client.send(std::move(req), MessageDetail::deserialize, stop);
}

}  // namespace kw::api
