// Messages, the change feed and bulk changes: the service's answer records and the endpoint
// functions that read a mailbox's messages.
//
//   auto page = api::list_messages(client, token, {.folder = "inbox"}, stop);
//   if (!page) return ...;                      // a ServiceError: status, code, message
//   for (const api::MessageRow& row : page->items) ...
//
// Records are read by the base library's strict reader (json::read_record), in declared order:
// members match by exact name, unknown members (the replay mark among them) are skipped, the
// first required member missing (in declared order) fails with "missing field `x`", a member of
// the wrong JSON type with "invalid type: found <kind>, expected <what>", an integer out of its
// width with "invalid value: found an integer out of range, expected u32" (or u64). Optional
// members take null as absent; defaulted members refuse null like any other wrong form. Unlike the
// account records, a member repeated in one object never fails these records: the last value
// wins. Times are RFC 3339 texts with an offset, held as UTC instants.
//
// Records nested in a message detail (thread, thread messages, attachments, authentication and
// the safety verdicts) may also come as a JSON array of their members in declared order; missing
// trailing members take their defaults, a missing required one fails, one element too many fails
// ("invalid length 5, expected struct ThreadView with 4 elements"). The safety verdicts are read
// leniently where they sit in a detail: a verdict that does not read is left out, and the
// message or attachment reads without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "mail_api/client.hpp"

namespace kw::api {

// ---- Message rows

// Why a scheduled send failed, as the service reports it. "struct ScheduleError"; both members
// required.
struct ScheduleError {
  std::string code;
  std::string message;

  static Decoded<ScheduleError> deserialize(const nlohmann::json& value);
  bool operator==(const ScheduleError&) const = default;
};

// The service's description of one message: the members a message list shows. Rows reach the
// engine in list pages, change-feed entries, message details and send answers, and are written
// to the store by `store::apply_message_rows`. "struct MessageRow"; required: id, folder, from,
// unread, starred, receivedAt; fromName, to, subject and snippet default to the empty text.
struct MessageRow {
  std::string id;
  std::string folder;
  std::string from;
  std::string from_name;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string snippet;
  std::optional<std::string> label;
  std::optional<std::string> avatar_color;
  bool unread = false;
  bool starred = false;
  time::UtcInstant received_at;
  std::optional<std::string> mailbox_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> status;
  std::optional<time::UtcInstant> scheduled_at;
  std::optional<ScheduleError> schedule_error;
  std::optional<time::UtcInstant> snoozed_until;
  std::optional<time::UtcInstant> resurfaced_at;
  std::optional<std::uint32_t> thread_count;
  std::optional<bool> thread_has_me;

  // One row from a JSON object.
  static Decoded<MessageRow> deserialize(const nlohmann::json& value);
  // The row's 23 members out of an enclosing object (a message detail): every other member is
  // the enclosing record's and none of them is an error here. Equal to `deserialize` on an
  // object holding only those members.
  static Decoded<MessageRow> deserialize_flattened(const nlohmann::json& object);
  bool operator==(const MessageRow&) const = default;
};

// ---- List pages, the change feed and bulk changes

// Where the next page of a listing starts. "struct PageInfo"; hasMore required.
struct PageInfo {
  std::optional<std::string> cursor;
  bool has_more = false;

  static Decoded<PageInfo> deserialize(const nlohmann::json& value);
  bool operator==(const PageInfo&) const = default;
};

// One of the account's labels; a row's `label` names one by `name`. All three required.
struct LabelView {
  std::string id;
  std::string name;
  std::string color;

  static Decoded<LabelView> deserialize(const nlohmann::json& value);
  bool operator==(const LabelView&) const = default;
};

// The service's counters of three folders. All three required.
struct FolderCounts {
  std::uint64_t inbox = 0;
  std::uint64_t drafts = 0;
  std::uint64_t spam = 0;

  static Decoded<FolderCounts> deserialize(const nlohmann::json& value);
  bool operator==(const FolderCounts&) const = default;
};

// The service's limits for attachments. All three required. Also the form of the setting
// "attachment_limits", which the folder pass writes and the compose code reads back with the same
// member table.
struct AttachmentLimits {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_message_bytes = 0;
  std::uint32_t max_count = 0;

  static Decoded<AttachmentLimits> deserialize(const nlohmann::json& value);
  // The member matcher: "maxBytes", "maxMessageBytes", "maxCount" (anything else skipped), as
  // the table both readers of these limits use.
  static std::span<const json::Field<AttachmentLimits>> field();
  // The setting's text: {"maxBytes":…,"maxMessageBytes":…,"maxCount":…}, compact, in that order.
  static std::string serialize(const AttachmentLimits& limits);
  bool operator==(const AttachmentLimits&) const = default;
};

// One page of a folder listing or a search. "struct ListResponse"; only `items` is required.
struct ListResponse {
  std::vector<MessageRow> items;
  std::uint64_t total = 0;
  std::uint64_t unread = 0;
  std::optional<FolderCounts> counts;
  std::vector<LabelView> labels;
  std::optional<PageInfo> page;
  std::optional<AttachmentLimits> attachment_limits;

  static Decoded<ListResponse> deserialize(const nlohmann::json& value);
  bool operator==(const ListResponse&) const = default;
};

// One change of the feed: the message it is about, the service's word for the change, and the
// message's current row when the service sends one. id and kind required.
struct ChangeEntry {
  std::string id;
  std::string kind;
  std::optional<MessageRow> message;

  static Decoded<ChangeEntry> deserialize(const nlohmann::json& value);
  bool operator==(const ChangeEntry&) const = default;
};

// The most entries one page of the change feed may hold (the engine asks for 200): a longer page
// is refused whole ("invalid length N, expected at most 1000 changes").
inline constexpr std::size_t MAX_CHANGES_PAGE_ENTRIES = 1000;
// The most JSON values a feed page's answer may hold (about 30 make one entry with its row): the
// ceiling of what decoding a page holds in memory, whatever its size in bytes.
inline constexpr std::size_t MAX_CHANGES_PAGE_VALUES = MAX_CHANGES_PAGE_ENTRIES * 64;

// One page of the change feed. "struct ChangesResponse"; changes and cursor required (cursor even
// when the page is empty); at most MAX_CHANGES_PAGE_ENTRIES changes.
struct ChangesResponse {
  std::vector<ChangeEntry> changes;
  std::string cursor;
  bool has_more = false;
  bool reset = false;

  static Decoded<ChangesResponse> deserialize(const nlohmann::json& value);
  bool operator==(const ChangesResponse&) const = default;
};

// A message a bulk change did not reach. All three required.
struct BulkFailure {
  std::string id;
  std::string code;
  std::string message;

  static Decoded<BulkFailure> deserialize(const nlohmann::json& value);
  bool operator==(const BulkFailure&) const = default;
};

// The answer of a bulk change: how many messages changed, and those that did not. Both required.
struct BulkResult {
  std::uint32_t done = 0;
  std::vector<BulkFailure> failed;

  static Decoded<BulkResult> deserialize(const nlohmann::json& value);
  bool operator==(const BulkResult&) const = default;
};

// ---- Safety verdicts
//
// None of these records has a required member: a missing one takes its default (empty text,
// false, 0, an empty list, absent). Each is read only leniently where it sits in a detail, so
// its reading errors never reach a user. `deserialize_lenient` gives the record, or nothing for
// any value that does not read as it (null, a text, a wrongly typed member, a bad nested record).
// `deserialize_lenient_text` does the same for a member's text in a stored detail, and fails only
// on text that is not one well-formed JSON value.

// One finding of a message's safety summary. "link_text_mismatch" is the one code the engine
// acts on; the other members are carried unchanged.
struct SafetyFinding {
  std::string code;
  std::optional<std::string> href;
  std::optional<std::string> shown;
  std::optional<std::string> target;
  std::optional<std::string> filename;
  std::optional<std::int64_t> position;
  std::optional<std::uint32_t> count;

  static Decoded<SafetyFinding> deserialize(const nlohmann::json& value);
  bool operator==(const SafetyFinding&) const = default;
};

// The service's safety summary of a message.
struct MessageSafety {
  std::string level;
  std::vector<SafetyFinding> findings;
  std::uint32_t total = 0;
  bool truncated = false;

  static Decoded<MessageSafety> deserialize(const nlohmann::json& value);
  static std::optional<MessageSafety> deserialize_lenient(const nlohmann::json& value);
  static Decoded<std::optional<MessageSafety>> deserialize_lenient_text(std::string_view text);
  bool operator==(const MessageSafety&) const = default;
};

// One link found in an attachment's content.
struct PartLink {
  std::string href;
  std::optional<std::string> host;

  static Decoded<PartLink> deserialize(const nlohmann::json& value);
  bool operator==(const PartLink&) const = default;
};

// The link check of an attachment's content.
struct PartSafety {
  std::string kind;
  bool examined = false;
  std::optional<std::string> reason;
  std::uint32_t pages = 0;
  std::uint32_t pages_read = 0;
  std::uint32_t link_count = 0;
  std::vector<PartLink> links;
  bool full_page_link = false;
  bool picture_with_link = false;
  bool raw_ip_link = false;
  std::vector<std::string> active_content;

  static Decoded<PartSafety> deserialize(const nlohmann::json& value);
  static std::optional<PartSafety> deserialize_lenient(const nlohmann::json& value);
  static Decoded<std::optional<PartSafety>> deserialize_lenient_text(std::string_view text);
  bool operator==(const PartSafety&) const = default;
};

// What the file-type check found inside an archive.
struct FileArchive {
  bool listed = false;
  std::uint32_t entries = 0;
  std::optional<std::string> runnable;
  std::optional<std::string> runnable_kind;
  bool encrypted = false;

  static Decoded<FileArchive> deserialize(const nlohmann::json& value);
  bool operator==(const FileArchive&) const = default;
};

// The file-type check of an attachment.
struct FileSafety {
  std::string kind;
  bool examined = false;
  std::optional<std::string> reason;
  std::optional<std::string> detected;
  std::optional<std::string> extension;
  std::optional<std::string> runnable;
  bool double_extension = false;
  bool name_trick = false;
  bool type_mismatch = false;
  std::optional<FileArchive> archive;

  static Decoded<FileSafety> deserialize(const nlohmann::json& value);
  static std::optional<FileSafety> deserialize_lenient(const nlohmann::json& value);
  static Decoded<std::optional<FileSafety>> deserialize_lenient_text(std::string_view text);
  bool operator==(const FileSafety&) const = default;
};

// ---- Message details

// One message of a thread. Required: id, direction, from, occurredAt. `to` is one text while `cc`
// is a list of addresses.
struct ThreadMessage {
  std::string id;
  std::string direction;  // "outbound" for the mailbox's own messages
  std::string from;
  std::string from_name;
  std::string to;
  std::optional<std::vector<std::string>> cc;
  std::string subject;
  std::string snippet;
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
  time::UtcInstant occurred_at;
  std::optional<std::string> folder;
  std::optional<std::string> status;
  std::optional<std::string> avatar_color;
  bool unread = false;
  std::optional<MessageSafety> safety;  // lenient

  static Decoded<ThreadMessage> deserialize(const nlohmann::json& value);
  // One thread message of a stored detail's text (see `MessageDetail::deserialize_text`).
  static Decoded<ThreadMessage> deserialize_text(std::string_view text);
  bool operator==(const ThreadMessage&) const = default;
};

// The thread a message belongs to. All four members required.
struct ThreadView {
  std::string id;
  std::string subject;
  std::uint32_t message_count = 0;
  std::vector<ThreadMessage> messages;

  static Decoded<ThreadView> deserialize(const nlohmann::json& value);
  bool operator==(const ThreadView&) const = default;
};

// One attachment of a message (also the answer of an attachment upload). Required: id, filename,
// contentType, sizeBytes.
struct AttachmentView {
  std::string id;  // the part id
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::optional<PartSafety> safety;       // lenient
  std::optional<FileSafety> file_safety;  // lenient

  static Decoded<AttachmentView> deserialize(const nlohmann::json& value);
  bool operator==(const AttachmentView&) const = default;
};

// The sender authentication results. Only `summary` is required.
struct Authentication {
  std::optional<std::string> spf;
  std::optional<std::string> dkim;
  std::optional<std::string> dmarc;
  std::optional<std::string> spam;
  std::optional<std::string> dmarc_policy;
  std::string summary;
  std::optional<std::string> routing_reason;

  static Decoded<Authentication> deserialize(const nlohmann::json& value);
  bool operator==(const Authentication&) const = default;
};

// One message in full: its row (the 23 row members sit at the top level of the same object) and
// its own members. Read only from an object. `attachments` defaults to an empty list and refuses
// null; the other own members take null as absent.
struct MessageDetail {
  MessageRow row;
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
  std::optional<time::UtcInstant> body_expired_at;
  std::optional<ThreadView> thread;
  std::vector<AttachmentView> attachments;
  std::optional<Authentication> authentication;
  std::optional<MessageSafety> safety;  // lenient

  static Decoded<MessageDetail> deserialize(const nlohmann::json& value);
  // The engine's stored copy of a detail (its writer is the reading module's), read by the same
  // member rules from the text itself: exactly one JSON value, white space around it allowed; a
  // member repeated in one object of the detail, its row or its thread, thread messages,
  // attachments or authentication refuses the text ("duplicate field `subject`"), while the safety
  // verdicts, taken up as generic values, keep their last value; a date-time may carry the signed
  // year the writer gives an instant outside years 0000 to 9999.
  static Decoded<MessageDetail> deserialize_text(std::string_view text);
  bool operator==(const MessageDetail&) const = default;
};

// ---- Endpoint functions

// One list request. `limit` is 50 when absent.
struct MessageListParams {
  std::string folder;
  std::optional<std::string> search;
  std::optional<std::string> label;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};

// GET /mailbox/messages?folder=…&search=…&label=…&cursor=…&limit=… (folder and limit always
// sent; search, label and cursor only when present, also when empty).
ServiceResult<ListResponse> list_messages(const ApiClient& client, std::string_view token,
                                          const MessageListParams& params, std::stop_token stop = {});

// GET /mailbox/changes?cursor=…&limit=…, each pair only when present. An answer of more than
// MAX_CHANGES_PAGE_VALUES JSON values is "unexpected_response" before it is decoded.
ServiceResult<ChangesResponse> changes(const ApiClient& client, std::string_view token,
                                       const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit,
                                       std::stop_token stop = {});

// GET /mailbox/messages/{id}: one message with its thread. An empty id is refused before sending;
// a detail whose `id` is not the one asked for is "unexpected_response" ("… (the detail of
// another message).").
ServiceResult<MessageDetail> message(const ApiClient& client, std::string_view token, std::string_view message_id,
                                     std::stop_token stop = {});

}  // namespace kw::api
