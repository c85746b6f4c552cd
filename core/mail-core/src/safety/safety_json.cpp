// The safety views as the front end receives them.
#include "kw_base/json.hpp"
#include "safety/safety.hpp"

namespace kw::safety {
namespace {

// Starts from an object because a default Json value is null, which an empty map would otherwise
// leave behind.
Json object_of(const std::map<std::string, std::string>& values) {
  Json out = Json::object();  // an empty map is still an object
  for (const auto& [key, value] : values) out[key] = value;
  return out;
}

}  // namespace

void to_json(Json& out, const SafetySentence& sentence) {
  // A braced list in which each element is a pair starting with a string becomes an object, not an
  // array.
  out = {{"key", sentence.key}, {"args", object_of(sentence.args)}, {"phrases", object_of(sentence.phrases)}};
}

// Writes the same keys for every note, so a reader need not test whether a key exists.
void to_json(Json& out, const FileSafetyNote& note) {
  out = Json::object();
  out["flagged"] = note.flagged;
  out["finding"] = json::or_null(note.finding);
  out["label"] = json::or_null(note.label);
  // Set before the loop so that a note without sentences carries an empty array. Each push_back
  // converts its sentence through the overload above.
  out["sentences"] = Json::array();
  for (const auto& sentence : note.sentences) out["sentences"].push_back(sentence);
  out["note"] = json::or_null(note.note);
}

// The keys are camelCase on the front end's side; renaming one here changes what it receives.
void to_json(Json& out, const PartCheckView& view) {
  out = Json::object();
  out["state"] = view.state;
  out["flagged"] = view.flagged;
  out["reason"] = json::or_null(view.reason);
  out["linkCount"] = view.link_count;
  out["hosts"] = Json(view.hosts);
  out["ipHost"] = json::or_null(view.ip_host);
  out["fullPageLink"] = view.full_page_link;
  out["pictureWithLink"] = view.picture_with_link;
  out["activeContent"] = Json(view.active_content);
  out["pages"] = view.pages;
  out["pagesRead"] = view.pages_read;
}

void to_json(Json& out, const AttachmentSafetyView& view) {
  out = {{"id", view.id},
         {"filename", view.filename},
         {"contentType", view.content_type},
         {"sizeBytes", view.size_bytes},
         {"cached", view.cached}};
  // Unlike the optional fields of the nested views, an unset safety or file view leaves its key
  // out altogether.
  if (view.safety) out["safety"] = *view.safety;
  if (view.file) out["file"] = *view.file;
}

void to_json(Json& out, const LinkWarning& warning) {
  out = {{"href", warning.href},
         {"key", warning.key},
         {"shown", warning.shown},
         {"target", warning.target},
         {"capped", warning.capped}};
}

void to_json(Json& out, const LinkSafetyView& view) {
  out = Json::object();
  out["level"] = view.level;
  // Keeps the list an array even when there are no warnings.
  out["links"] = Json::array();
  for (const auto& link : view.links) out["links"].push_back(link);
  out["moreLinks"] = view.more_links;
}

}  // namespace kw::safety
