/*
 * Creates, updates and deletes mailbox drafts and deletes attachments. Create and update send the
 * text of DraftRequest::serialize as their JSON body and decode the answer as a MessageDetail. The
 * three draft calls carry an idempotency key supplied by the caller, who has to reuse it when
 * repeating the same operation for it to have any effect.
 */
#include "mail_api/drafts.hpp"

#include <utility>

#include "kw_base/json.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::Field;
using json::field;

using Ordered = nlohmann::ordered_json;

// Shared by update and delete, which fill in the server's id of the draft; create has no id yet
// and uses the bare path.
constexpr std::string_view DRAFT_PATH = "/mailbox/drafts/{}";

}  // namespace

// Unset members are not all treated alike: replyToId, fileIds and baseVersion are left out, while
// fromAliasId is always written, through or_null.
std::string DraftRequest::serialize() const {
  // Declared order is the format here, so the body is written from an ordered object.
  Ordered out = Ordered::object();
  out["to"] = to;
  out["cc"] = cc;
  out["bcc"] = bcc;
  out["subject"] = subject;
  out["body"] = body;
  if (reply_to_id) out["replyToId"] = *reply_to_id;
  out["fromAliasId"] = json::or_null<Ordered>(from_alias_id);
  out["attachmentIds"] = attachment_ids;
  if (!file_ids.empty()) out["fileIds"] = file_ids;
  if (base_version) out["baseVersion"] = *base_version;
  // Writes compact text with non-ASCII characters unescaped. The replace handler turns invalid
  // UTF-8 into U+FFFD; the default handler would throw instead.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Reads back what serialize writes. fileIds is marked Absent::Default because serialize leaves the
// key out when the list is empty.
Decoded<DraftRequest> DraftRequest::deserialize(const nlohmann::json& value) {
  static constexpr Field<DraftRequest> fields[] = {
      field<&DraftRequest::to>("to"),
      field<&DraftRequest::cc>("cc"),
      field<&DraftRequest::bcc>("bcc"),
      field<&DraftRequest::subject>("subject"),
      field<&DraftRequest::body>("body"),
      field<&DraftRequest::reply_to_id>("replyToId"),
      field<&DraftRequest::from_alias_id>("fromAliasId"),
      field<&DraftRequest::attachment_ids>("attachmentIds"),
      field<&DraftRequest::file_ids>("fileIds", Absent::Default),
      field<&DraftRequest::base_version>("baseVersion"),
  };
  return json::read_record<DraftRequest>(value, "struct DraftRequest", fields, json::Rules(json::Order::Declared));
}

ServiceResult<MessageDetail> create_draft(const ApiClient& client, std::string_view token, std::string_view key,
                                          const DraftRequest& request, std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/drafts", token);
  req.idempotency_key(key).body(request.serialize(), "application/json");
  return client.send(std::move(req), MessageDetail::deserialize, stop);
}

ServiceResult<MessageDetail> update_draft(const ApiClient& client, std::string_view token, std::string_view key,
                                          std::string_view server_id, const DraftRequest& request,
                                          std::stop_token stop) {
  auto req = client.request(Method::Patch, fill_path(DRAFT_PATH, {server_id}), token);
  req.idempotency_key(key).body(request.serialize(), "application/json");
  return client.send(std::move(req), MessageDetail::deserialize, stop);
}

// The answer is returned as plain JSON, with no record decoded from it.
ServiceResult<nlohmann::json> delete_draft(const ApiClient& client, std::string_view token, std::string_view key,
                                           std::string_view server_id, std::stop_token stop) {
  auto req = client.request(Method::Delete, fill_path(DRAFT_PATH, {server_id}), token);
  req.idempotency_key(key);
  return client.send(std::move(req), stop);
}

// Takes no idempotency key, and drops the content of a successful answer: only success or the
// error reaches the caller.
ServiceResult<void> delete_attachment(const ApiClient& client, std::string_view token, std::string_view attachment_id,
                                      std::stop_token stop) {
  auto req = client.request(Method::Delete, fill_path("/mailbox/attachments/{}", {attachment_id}), token);
  auto answer = client.send(std::move(req), stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace kw::api
