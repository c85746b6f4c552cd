/*
 * Uploads attachments and sends messages through an ApiClient, and reads what the service answers.
 * send_message turns a SendRequest into JSON with serialize, posts it under the caller's
 * idempotency key and hands the parsed answer to SendAnswer::read. Reading is lenient: once the
 * client reports success, an answer of an unfamiliar shape gives empty fields and not an error.
 */
#include "mail_api/sending.hpp"

#include <utility>

#include "mail_api/request.hpp"

namespace kw::api {
namespace {

using Ordered = nlohmann::ordered_json;

// Only a missing value is left out; a present but empty string is still written. The list overload
// below leaves out empty lists.
void put_if(Ordered& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

void put_if(Ordered& out, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) out[key] = value;
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out.push_back(',');
    out += id;
  }
  return out;
}

}  // namespace

ServiceResult<AttachmentView> upload_attachment(const ApiClient& client, std::string_view token, std::string_view bytes,
                                                std::string_view content_type, std::string_view filename,
                                                const std::vector<std::string>& attached, std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/attachments", token);
  req.file_form("file", filename, content_type, bytes);
  // The comma is escaped by the query encoding: ids "a1" and "b2" travel as "attached=a1%2Cb2".
  if (!attached.empty()) req.query(QueryWriter().add("attached", join_ids(attached)));
  return client.send(std::move(req), AttachmentView::deserialize, stop);
}

std::string SendRequest::serialize() const {
  // Declared order is the format here, so the body is written from an ordered object.
  Ordered out = Ordered::object();
  out["to"] = to;
  put_if(out, "cc", cc);
  put_if(out, "bcc", bcc);
  out["subject"] = subject;
  out["body"] = body;
  put_if(out, "html", html);
  put_if(out, "replyToId", reply_to_id);
  put_if(out, "fromAliasId", from_alias_id);
  put_if(out, "draftId", draft_id);
  put_if(out, "attachmentIds", attachment_ids);
  put_if(out, "fileIds", file_ids);
  // Variables are written only along with a template; without one they are dropped silently.
  if (template_id) {
    out["templateId"] = *template_id;
    Ordered vars = Ordered::object();
    for (const auto& [name, value] : variables) vars[name] = value;  // std::map: sorted
    out["variables"] = std::move(vars);
  }
  put_if(out, "sendAt", send_at);
  // Invalid UTF-8 is replaced with U+FFFD here, where Request::json_body would refuse it. That
  // method also takes a plain json object, which sorts its keys, so the finished text goes through
  // body instead.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

SendAnswer SendAnswer::read(const nlohmann::json& value) {
  SendAnswer answer;
  if (!value.is_object()) return answer;
  const auto message = value.find("message");
  // Without a "message" member the object itself is tried as the row, so both shapes are
  // understood.
  auto row = MessageRow::deserialize(message != value.end() ? *message : value);
  if (row) answer.message = std::move(*row);
  const auto email = value.find("emailId");
  // An explicit "emailId" wins over the id of the row. A value of another type counts as absent.
  if (email != value.end() && email->is_string()) {
    answer.email_id = email->get<std::string>();
  } else if (answer.message) {
    answer.email_id = answer.message->id;
  }
  const auto replayed = value.find("__replayed");
  answer.replayed = replayed != value.end() && replayed->is_boolean() && replayed->get<bool>();
  return answer;
}

// read already copies the row's id into email_id, so the second step matters only for an answer
// filled in some other way. An empty string means that no id is known.
std::string SendAnswer::message_id() const {
  if (email_id) return *email_id;
  if (message) return message->id;
  return "";
}

ServiceResult<SendAnswer> send_message(const ApiClient& client, std::string_view token, std::string_view key,
                                       const SendRequest& request, std::stop_token stop) {
  auto req = client.request(Method::Post, "/mailbox/send", token);
  // The key comes from the caller and is not made here, so a retry can pass the same one again.
  req.idempotency_key(key).body(request.serialize(), "application/json");
  auto answer = client.send(std::move(req), stop);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return SendAnswer::read(*answer);
}

}  // namespace kw::api
