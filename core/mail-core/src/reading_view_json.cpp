// The reading view as the front end receives it.
#include "reading.hpp"

namespace kw::reading {
namespace {

// Turns an empty optional into JSON null, so the key stays in the object. A value that is present
// but blank stays what it is: an empty string gives "", not null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Replaces the former content of `out`; all four keys are written for every view, "failChip" as
// null when there is none.
void to_json(Json& out, const SenderCheckView& view) {
  out = Json::object();
  out["summary"] = view.summary;
  out["ok"] = view.ok;
  out["failChip"] = or_null(view.fail_chip);
  out["note"] = view.note;
}

void to_json(Json& out, const MessageViewItem& item) {
  out = Json::object();
  out["id"] = item.id;
  out["outgoing"] = item.outgoing;
  out["from"] = item.from;
  out["fromName"] = item.from_name;
  out["to"] = item.to;
  // Set to an array before the loop, because the loop does not run for an empty list and the key
  // would otherwise be missing.
  out["cc"] = Json::array();
  for (const auto& cc : item.cc) out["cc"].push_back(cc);
  out["subject"] = item.subject;
  out["occurredAt"] = item.occurred_at;
  out["status"] = or_null(item.status);
  out["avatarColor"] = or_null(item.avatar_color);
  out["html"] = or_null(item.html);
  out["text"] = or_null(item.text);
  out["blockedImages"] = item.blocked_images;
  out["imagesAllowed"] = item.images_allowed;
  out["attachments"] = Json::array();
  for (const auto& attachment : item.attachments) out["attachments"].push_back(attachment);
  out["auth"] = or_null(item.auth);
  // The exception among the optional members: no value means no "safety" key at all, whereas
  // "auth" turns null.
  if (item.safety) out["safety"] = *item.safety;
  out["bodyExpired"] = item.body_expired;
  out["loaded"] = item.loaded;
}

void to_json(Json& out, const MessageView& view) {
  out = Json::object();
  out["row"] = view.row;
  out["subject"] = view.subject;
  out["items"] = Json::array();
  // Pushing an item converts it with the overload above; order is kept, and a view without items
  // gives [].
  for (const auto& item : view.items) out["items"].push_back(item);
  out["replyFrom"] = or_null(view.reply_from);
  out["bounced"] = view.bounced;
}

}  // namespace kw::reading
