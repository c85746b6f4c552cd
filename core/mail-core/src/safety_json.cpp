// The safety views as the front end receives them.
#include "safety.hpp"

namespace kw::safety {
namespace {

using nlohmann::json;

// Used for both args and phrases, so a sentence without either still carries two objects.
json object_of(const std::map<std::string, std::string>& values) {
  json out = json::object();  // an empty map is still an object
  for (const auto& [key, value] : values) out[key] = value;
  return out;
}

// Converts a set value through the to_json that fits its type, so it serves plain texts and a
// whole SafetySentence alike. Both branches build a json value, which gives the conditional a
// single type.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

void to_json(json& out, const SafetySentence& sentence) {
  // Assigning a fresh object discards whatever the caller's value held before.
  out = json::object();
  out["key"] = sentence.key;
  out["args"] = object_of(sentence.args);
  out["phrases"] = object_of(sentence.phrases);
}

void to_json(json& out, const FileSafetyNote& note) {
  out = json::object();
  out["flagged"] = note.flagged;
  out["finding"] = or_null(note.finding);
  out["label"] = or_null(note.label);
  // Made an array up front: with no sentences the loop adds nothing and the key would otherwise
  // hold null.
  out["sentences"] = json::array();
  for (const auto& sentence : note.sentences) out["sentences"].push_back(sentence);
  out["note"] = or_null(note.note);
}

void to_json(json& out, const PartCheckView& view) {
  out = json::object();
  out["state"] = view.state;
  out["flagged"] = view.flagged;
  out["reason"] = or_null(view.reason);
  out["linkCount"] = view.link_count;
  // Hosts keep the order of the view, repeats included, and none gives an empty array.
  out["hosts"] = json::array();
  for (const auto& host : view.hosts) out["hosts"].push_back(host);
  out["ipHost"] = or_null(view.ip_host);
  out["fullPageLink"] = view.full_page_link;
  out["pictureWithLink"] = view.picture_with_link;
  out["activeContent"] = json::array();
  for (const auto& kind : view.active_content) out["activeContent"].push_back(kind);
  out["pages"] = view.pages;
  out["pagesRead"] = view.pages_read;
}

void to_json(json& out, const AttachmentSafetyView& view) {
  out = json::object();
  out["id"] = view.id;
  out["filename"] = view.filename;
  out["contentType"] = view.content_type;
  out["sizeBytes"] = view.size_bytes;
  out["cached"] = view.cached;
  // The two nested views are the optional part: each key appears only when its view is set, and is
  // never null.
  if (view.safety) out["safety"] = *view.safety;
  if (view.file) out["file"] = *view.file;
}

void to_json(json& out, const LinkWarning& warning) {
  out = json::object();
  out["href"] = warning.href;
  out["key"] = warning.key;
  out["shown"] = warning.shown;
  out["target"] = warning.target;
  out["capped"] = warning.capped;
}

void to_json(json& out, const LinkSafetyView& view) {
  out = json::object();
  out["level"] = view.level;
  // Each warning goes through the LinkWarning overload above, in the order of the view.
  out["links"] = json::array();
  for (const auto& link : view.links) out["links"].push_back(link);
  out["moreLinks"] = view.more_links;
}

}  // namespace kw::safety
