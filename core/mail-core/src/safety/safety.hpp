// The service's verdicts on a message turned into what the reading view shows: for each
// attachment its link-check state and its file warning, for each message its link warnings.
//
// The verdicts (`api::PartSafety`, `api::FileSafety`, `api::MessageSafety`) are the service's
// raw records; these functions make the decisions once, so the front end only words them. File
// warnings are not sentences but keys of the front end's texts ("fileSafety.…") with named
// arguments and named sub-texts, so they can be translated. Every function here is pure (only
// `attachment_view` looks at the disk, for whether a cached part is still there) and none fails:
// an absent or incomplete verdict gives no state, no note or an empty list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail_api/messages.hpp"

namespace kw::safety {

// ---- Records

// A text for the front end: a key of its texts, values put in as they are (`args`: "ext",
// "entry") and values that are themselves keys of its texts (`phrases`: "what", "runs").
struct SafetySentence {
  std::string key;
  std::map<std::string, std::string> args;
  std::map<std::string, std::string> phrases;
  bool operator==(const SafetySentence&) const = default;
};

// The file-type check of an attachment as the front end words it. `finding` is one of
// "type_mismatch", "double_extension", "runnable", "archive_runnable", "archive_locked"; without
// a finding only `note` is set.
struct FileSafetyNote {
  bool flagged = false;
  std::optional<std::string> finding;
  std::optional<SafetySentence> label;
  std::vector<SafetySentence> sentences;
  std::optional<SafetySentence> note;
  bool operator==(const FileSafetyNote&) const = default;
};

// The link check of an attachment's content (the service checks PDF files). `state` is
// "flagged", "links", "partial" or "unchecked"; `reason` is set only for "unchecked".
struct PartCheckView {
  std::string state;
  bool flagged = false;
  std::optional<std::string> reason;
  std::uint32_t link_count = 0;
  std::vector<std::string> hosts;
  std::optional<std::string> ip_host;
  bool full_page_link = false;
  bool picture_with_link = false;
  std::vector<std::string> active_content;
  std::uint32_t pages = 0;
  std::uint32_t pages_read = 0;
  bool operator==(const PartCheckView&) const = default;
};

// One attachment of a displayed message.
struct AttachmentSafetyView {
  std::string id;
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  bool cached = false;
  std::optional<PartCheckView> safety;
  std::optional<FileSafetyNote> file;
  bool operator==(const AttachmentSafetyView&) const = default;
};

// A link whose text shows one site while it opens another. `key` is the address as a browser
// writes it back (`url::href`), or the address itself when it is not an absolute URL: the front
// end recognises an opened link by its href or its key.
struct LinkWarning {
  std::string href;
  std::string key;
  std::string shown;
  std::string target;
  bool capped = false;  // href is 2048 UTF-16 code units or longer
  bool operator==(const LinkWarning&) const = default;
};

// The link warnings of a message, one per distinct address; `more_links` counts what the service
// found beyond what it listed.
struct LinkSafetyView {
  std::string level;
  std::vector<LinkWarning> links;
  std::uint32_t more_links = 0;
  bool operator==(const LinkSafetyView&) const = default;
};

// The columns of one parts row that a view needs.
struct PartRow {
  std::string part_id;
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> cached_path;
};

// The writers of the records as the front end receives them: every key sorted; an attachment's
// `safety` and `file` left out when absent, every other absent value null; `args` and `phrases`
// always objects.
void to_json(nlohmann::json& out, const SafetySentence& sentence);
void to_json(nlohmann::json& out, const FileSafetyNote& note);
void to_json(nlohmann::json& out, const PartCheckView& view);
void to_json(nlohmann::json& out, const AttachmentSafetyView& view);
void to_json(nlohmann::json& out, const LinkWarning& warning);
void to_json(nlohmann::json& out, const LinkSafetyView& view);

// ---- Views

// A detail's attachments by id (the first one of an id given twice), made once for all the rows
// of a message: looking each row's id up in the list would cost the square of the attachments.
class AttachmentsById {
 public:
  explicit AttachmentsById(const api::MessageDetail* detail);
  const api::AttachmentView* find(std::string_view part_id) const;

 private:
  std::unordered_map<std::string_view, const api::AttachmentView*> by_id_;
};

// One attachment as shown: its row, whether its cached file is there, and the verdicts of the
// detail's attachment with the row's part id. `check` is false for a message the user sent, whose
// attachments carry no warnings.
AttachmentSafetyView attachment_view(const PartRow& row, const AttachmentsById& attachments, bool check);
AttachmentSafetyView attachment_view(const PartRow& row, const api::MessageDetail* detail, bool check);

// The file warning of a file-type check; none when `check` is false, there is no check, its kind
// is not "file", or it found nothing worth a note.
std::optional<FileSafetyNote> file_findings(const std::optional<api::FileSafety>& verdict, bool check);

// The link warnings of a message's safety summary; none without one (also when it lists no
// mismatch: then the view has no links and `more_links` 0).
std::optional<LinkSafetyView> link_warnings(const std::optional<api::MessageSafety>& verdict);

// ---- Building blocks

// The twelve file kinds the front end names; any other word, or none, is "program".
inline constexpr std::string_view FILE_KINDS[] = {
    "windows_program", "installer",   "script",   "shortcut",  "disk_image",     "java_program",
    "mac_program",     "android_app", "web_page", "svg_image", "macro_document", "program",
};
std::string_view file_kind_name(std::optional<std::string_view> kind);

// "fileSafety.runs.web_page", "….svg_image", "….macro_document" for those kinds, else
// "fileSafety.runs.default".
std::string runs_key(std::string_view kind);

// What a link of a part's content shows as its site: its host when the check gave one, else its
// href; none when that is empty (a link with an empty host is left out, never shown by href).
std::optional<std::string_view> first_link_host(const api::PartLink& link);

// The longest href the front end shows whole, in UTF-16 code units; one this long or longer is
// `capped`.
inline constexpr std::size_t LINK_CAP_UNITS = 2048;
// The most further links counted.
inline constexpr std::uint32_t MAX_MORE_LINKS = 10000;

}  // namespace kw::safety
