// The draft record: its readers, its stored form and its front-end form.
#include <utility>

#include "compose/compose.hpp"
#include "mail_core/rpc.hpp"

namespace kw::compose {
namespace {

using json::Absent;
using json::Field;
using json::field;

// Keys in any order (the reader judges them in byte order), others skipped, a key given twice
// refused.
constexpr json::Rules DRAFT_RULES{json::Order::Keys, json::Repeated::Refused};

// These keys must match the ones attachment_json writes. A key renamed on one side only would keep
// a stored draft from being read back in full.
constexpr Field<DraftAttachment> ATTACHMENT_FIELDS[] = {
    field<&DraftAttachment::id>("id"),
    field<&DraftAttachment::filename>("filename"),
    field<&DraftAttachment::content_type>("contentType"),
    field<&DraftAttachment::size_bytes>("sizeBytes"),
    field<&DraftAttachment::local_path>("localPath"),
    field<&DraftAttachment::uploaded_at>("uploadedAt"),
    field<&DraftAttachment::state>("state"),
    field<&DraftAttachment::error>("error"),
    field<&DraftAttachment::source_file_id>("sourceFileId"),
};

// The counterpart of draft_json, key for key. The lists, the texts and the time marked
// Absent::Default may be missing from the input, and `variables` goes through its own converter to
// become a map of strings.
constexpr Field<Draft> DRAFT_FIELDS[] = {
    field<&Draft::id>("id"),
    field<&Draft::account_id>("accountId"),
    field<&Draft::from_alias_id>("fromAliasId"),
    field<&Draft::from_address>("fromAddress"),
    field<&Draft::to>("to", Absent::Default),
    field<&Draft::cc>("cc", Absent::Default),
    field<&Draft::bcc>("bcc", Absent::Default),
    field<&Draft::subject>("subject", Absent::Default),
    field<&Draft::body>("body", Absent::Default),
    field<&Draft::html>("html"),
    field<&Draft::reply_to_id>("replyToId"),
    field<&Draft::server_draft_id>("serverDraftId"),
    field<&Draft::attachments>("attachments", Absent::Default),
    field<&Draft::mode>("mode"),
    field<&Draft::template_id>("templateId"),
    field<&Draft::template_name>("templateName"),
    field<&Draft::variables, json::convert::to_string_map>("variables", Absent::Default),
    field<&Draft::updated_at>("updatedAt", Absent::Default),
    field<&Draft::sync>("sync"),
};

// One writer for both forms: `J` is nlohmann::ordered_json for the stored form (declared order)
// and nlohmann::json for the front end (keys sorted).
template <class J>
J attachment_json(const DraftAttachment& a) {
  J out = J::object();
  // An unset value is written as null, so the key is there for the reader either way.
  out["id"] = json::or_null<J>(a.id);
  out["filename"] = a.filename;
  out["contentType"] = a.content_type;
  out["sizeBytes"] = a.size_bytes;
  out["localPath"] = json::or_null<J>(a.local_path);
  out["uploadedAt"] = json::or_null<J>(a.uploaded_at);
  out["state"] = a.state;
  out["error"] = json::or_null<J>(a.error);
  // The one key left out when unset: an entry without it has eight keys.
  if (a.source_file_id) out["sourceFileId"] = *a.source_file_id;
  return out;
}

template <class J>
J draft_json(const Draft& d) {
  // In the stored form the order of these assignments is the order of the keys, so moving a line
  // changes the stored text.
  J out = J::object();
  out["id"] = d.id;
  out["accountId"] = d.account_id;
  out["fromAliasId"] = json::or_null<J>(d.from_alias_id);
  out["fromAddress"] = json::or_null<J>(d.from_address);
  out["to"] = d.to;
  out["cc"] = d.cc;
  out["bcc"] = d.bcc;
  out["subject"] = d.subject;
  out["body"] = d.body;
  out["html"] = json::or_null<J>(d.html);
  out["replyToId"] = json::or_null<J>(d.reply_to_id);
  out["serverDraftId"] = json::or_null<J>(d.server_draft_id);
  // Made an array explicitly, because a default J is null: a draft without files must give []
  // here. `variables` below is made an object for the same reason and gives {} when empty.
  J attachments = J::array();
  for (const auto& a : d.attachments) attachments.push_back(attachment_json<J>(a));
  out["attachments"] = std::move(attachments);
  out["mode"] = json::or_null<J>(d.mode);
  out["templateId"] = json::or_null<J>(d.template_id);
  out["templateName"] = json::or_null<J>(d.template_name);
  // A std::map iterates in byte order of its keys, which is the stored order too.
  J variables = J::object();
  for (const auto& [name, value] : d.variables) variables[name] = value;
  out["variables"] = std::move(variables);
  out["updatedAt"] = d.updated_at;
  out["sync"] = json::or_null<J>(d.sync);
  return out;
}

}  // namespace

json::Read<DraftAttachment> DraftAttachment::deserialize(const Json& value) {
  return json::read_record<DraftAttachment>(value, "struct DraftAttachment", ATTACHMENT_FIELDS, DRAFT_RULES);
}

json::Read<Draft> Draft::deserialize(const Json& value) {
  return json::read_record<Draft>(value, "struct Draft", DRAFT_FIELDS, DRAFT_RULES);
}

Result<Draft> Draft::parse(std::string_view text) {
  // Repeated keys are noted while parsing so that DRAFT_RULES can refuse them afterwards. Text
  // that does not parse and a record that does not fit both end as a data error.
  auto value = json::parse(text, json::Repeats::Noted);
  if (!value) return fail(ApiError::data(value.error()));
  auto draft = deserialize(*value);
  if (!draft) return fail(ApiError::data(draft.error()));
  return std::move(*draft);
}

Result<Draft> Draft::from_args(const Json& args) {
  // A missing "draft" argument is read as null, so it fails in deserialize and gets the same
  // bad-argument error as a wrong value. Both sides of the choice below are const objects, so the
  // argument is not copied.
  static const Json null;
  const Json* value = json::member(args, "draft");
  auto draft = deserialize(value ? *value : null);
  if (!draft) return fail(rpc::bad_argument("draft", draft.error()));
  return std::move(*draft);
}

std::string Draft::serialize() const {
  using Ordered = nlohmann::ordered_json;
  // -1 gives compact text on one line. With `replace`, bytes that are not valid UTF-8 become the
  // replacement character; the default handler would throw.
  return draft_json<Ordered>(*this).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// nlohmann::json finds these two by argument type, so a draft or an entry can be assigned to a
// Json directly.
void to_json(Json& out, const DraftAttachment& attachment) { out = attachment_json<Json>(attachment); }
void to_json(Json& out, const Draft& draft) { out = draft_json<Json>(draft); }

// The result is a view into the caller's text and must not outlive it. An id without the prefix
// comes back unchanged.
std::string_view strip_draft_prefix(std::string_view id) {
  if (id.size() > 5 && id.starts_with(DRAFT_ID_PREFIX)) id.remove_prefix(DRAFT_ID_PREFIX.size());
  return id;
}

std::optional<std::string_view> file_reference(const DraftAttachment& attachment) {
  constexpr std::string_view prefix = "file:";
  // An upload id wins over a reference, and a bare "file:" names nothing: "file:abc" gives "abc",
  // "file:" gives nullopt.
  if (attachment.id || attachment.state.size() <= prefix.size() || !attachment.state.starts_with(prefix)) {
    return std::nullopt;
  }
  // The view is made on the stored state itself, so it holds only while the attachment lives and
  // its state is unchanged.
  return std::string_view(attachment.state).substr(prefix.size());
}

// Copies the reference for callers that keep it longer than the attachment, such as the id list
// uploaded_attachment_ids builds.
std::optional<std::string> file_reference_owned(const DraftAttachment& attachment) {
  auto id = file_reference(attachment);
  if (!id) return std::nullopt;
  return std::string(*id);
}

}  // namespace kw::compose
