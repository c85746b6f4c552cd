// The reading view as the front end receives it.
#include "kw_base/json.hpp"
#include "reading/reading.hpp"

namespace kw::reading {

// Assigning a fresh object first drops whatever `out` held before, so no older key survives.
// "failChip" is assigned whether or not the view has one, so its key is always there.
void to_json(Json& out, const SenderCheckView& view) {
  out = Json::object();
  out["summary"] = view.summary;
  out["ok"] = view.ok;
  out["failChip"] = json::or_null(view.fail_chip);
  out["note"] = view.note;
}

// Converts one message of the view. Optional members go through `json::or_null` and keep their
// key, except "safety".
void to_json(Json& out, const MessageViewItem& item) {
  out = Json::object();
  out["id"] = item.id;
  out["outgoing"] = item.outgoing;
  out["from"] = item.from;
  out["fromName"] = item.from_name;
  out["to"] = item.to;
  out["cc"] = Json(item.cc);
  out["subject"] = item.subject;
  out["occurredAt"] = item.occurred_at;
  out["status"] = json::or_null(item.status);
  out["avatarColor"] = json::or_null(item.avatar_color);
  out["html"] = json::or_null(item.html);
  out["text"] = json::or_null(item.text);
  out["blockedImages"] = item.blocked_images;
  out["imagesAllowed"] = item.images_allowed;
  // Starts as an array, not as an unset value, so a message without attachments gives [] here.
  out["attachments"] = Json::array();
  for (const auto& attachment : item.attachments) out["attachments"].push_back(attachment);
  out["auth"] = json::or_null(item.auth);
  // The key is left out when there is no value, so a reader has to test for its presence.
  if (item.safety) out["safety"] = *item.safety;
  out["bodyExpired"] = item.body_expired;
  out["loaded"] = item.loaded;
}

void to_json(Json& out, const MessageView& view) {
  out = Json::object();
  out["row"] = view.row;
  out["subject"] = view.subject;
  out["items"] = Json::array();
  // Each item is converted by the overload above, in the order the view holds them.
  for (const auto& item : view.items) out["items"].push_back(item);
  out["replyFrom"] = json::or_null(view.reply_from);
  out["bounced"] = view.bounced;
}

}  // namespace kw::reading
