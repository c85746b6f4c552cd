/*
 * Decodes the service's message lists, change pages and bulk results, and fetches lists, changes
 * and single messages. An endpoint function builds a request with its query and passes client.send
 * a decoder; the decoder runs the JSON through a constant field table that pairs member names with
 * struct fields. The row table serves two paths: a row standing alone, and a row whose members are
 * spread among those of a message detail. The row and schedule error readers are templates over
 * the source, so that stored copies share the tables with service answers.
 */
#include "mail_api/messages.hpp"

#include <utility>

#include <fmt/format.h>

#include "messages_internal.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::Field;
using json::field;

// The row's members; times and the schedule error read by the rules of the source.
template <Source S>
constexpr Field<MessageRow> MESSAGE_ROW[] = {
    field<&MessageRow::id>("id"),
    field<&MessageRow::folder>("folder"),
    field<&MessageRow::from>("from"),
    field<&MessageRow::from_name>("fromName", Absent::Default),
    field<&MessageRow::to>("to", Absent::Default),
    field<&MessageRow::cc>("cc"),
    field<&MessageRow::bcc>("bcc"),
    field<&MessageRow::subject>("subject", Absent::Default),
    field<&MessageRow::snippet>("snippet", Absent::Default),
    field<&MessageRow::label>("label"),
    field<&MessageRow::avatar_color>("avatarColor"),
    field<&MessageRow::unread>("unread"),
    field<&MessageRow::starred>("starred"),
    field<&MessageRow::received_at, &read_instant<S>>("receivedAt"),
    field<&MessageRow::mailbox_id>("mailboxId"),
    field<&MessageRow::thread_id>("threadId"),
    field<&MessageRow::status>("status"),
    field<&MessageRow::scheduled_at, &read_instant<S>>("scheduledAt"),
    field<&MessageRow::schedule_error, &read_schedule_error<S>>("scheduleError"),
    field<&MessageRow::snoozed_until, &read_instant<S>>("snoozedUntil"),
    field<&MessageRow::resurfaced_at, &read_instant<S>>("resurfacedAt"),
    field<&MessageRow::thread_count>("threadCount"),
    field<&MessageRow::thread_has_me>("threadHasMe"),
};

// Kept at namespace scope because two functions need the same table: deserialize reads with it and
// field() hands it out.
constexpr Field<AttachmentLimits> ATTACHMENT_LIMITS[] = {
    field<&AttachmentLimits::max_bytes>("maxBytes"),
    field<&AttachmentLimits::max_message_bytes>("maxMessageBytes"),
    field<&AttachmentLimits::max_count>("maxCount"),
};

}  // namespace

template <Source S>
Decoded<ScheduleError> read_schedule_error(const Json& value) {
  // The error is itself an object with a code and a message. It uses message_rules, so unlike the
  // records nested in a detail it isn't accepted as an array.
  static constexpr Field<ScheduleError> fields[] = {
      field<&ScheduleError::code>("code"),
      field<&ScheduleError::message>("message"),
  };
  return read_message_record<ScheduleError>(value, "struct ScheduleError", fields, message_rules<S>());
}

template <Source S>
Decoded<MessageRow> read_row_flattened(const Json& object) {
  // read_members is used here without the record reader that would name the type, so the check for
  // an object is made first and its reason mentions MessageRow.
  if (!object.is_object()) return std::unexpected(json::type_reason(object, "struct MessageRow"));
  // Members that aren't in the row table are skipped, which is what lets a whole message detail be
  // passed in.
  return json::read_members<MessageRow>(object, MESSAGE_ROW<S>, message_rules<S>());
}

// message_detail.cpp calls the row reader for both sources but sees just its declaration, so the
// bodies are instantiated here.
template Decoded<ScheduleError> read_schedule_error<Source::Service>(const Json&);
template Decoded<ScheduleError> read_schedule_error<Source::Stored>(const Json&);
template Decoded<MessageRow> read_row_flattened<Source::Service>(const Json&);
template Decoded<MessageRow> read_row_flattened<Source::Stored>(const Json&);

Decoded<ScheduleError> ScheduleError::deserialize(const Json& value) {
  return read_schedule_error<Source::Service>(value);
}

Decoded<MessageRow> MessageRow::deserialize(const Json& value) {
  // The default rules equal message_rules<Source::Service>(): declared order, last value wins.
  // Table and rules therefore agree on the source.
  return read_message_record<MessageRow>(value, "struct MessageRow", MESSAGE_ROW<Source::Service>);
}

Decoded<MessageRow> MessageRow::deserialize_flattened(const Json& object) {
  // For a row whose members share an object with those of another record; a row standing alone
  // goes through deserialize.
  return read_row_flattened<Source::Service>(object);
}

Decoded<PageInfo> PageInfo::deserialize(const Json& value) {
  static constexpr Field<PageInfo> fields[] = {
      field<&PageInfo::cursor>("cursor"),
      field<&PageInfo::has_more>("hasMore"),
  };
  return read_message_record<PageInfo>(value, "struct PageInfo", fields);
}

Decoded<LabelView> LabelView::deserialize(const Json& value) {
  // These readers share one pattern: a constant table in the function, then read_message_record
  // with the default rules. With declared order, the table's order also decides which of several
  // bad members is reported.
  static constexpr Field<LabelView> fields[] = {
      field<&LabelView::id>("id"),
      field<&LabelView::name>("name"),
      field<&LabelView::color>("color"),
  };
  return read_message_record<LabelView>(value, "struct LabelView", fields);
}

Decoded<FolderCounts> FolderCounts::deserialize(const Json& value) {
  static constexpr Field<FolderCounts> fields[] = {
      field<&FolderCounts::inbox>("inbox"),
      field<&FolderCounts::drafts>("drafts"),
      field<&FolderCounts::spam>("spam"),
  };
  return read_message_record<FolderCounts>(value, "struct FolderCounts", fields);
}

Decoded<AttachmentLimits> AttachmentLimits::deserialize(const Json& value) {
  return read_message_record<AttachmentLimits>(value, "struct AttachmentLimits", ATTACHMENT_LIMITS);
}

// The span points at a table with static storage, so it stays valid after the call.
std::span<const json::Field<AttachmentLimits>> AttachmentLimits::field() { return ATTACHMENT_LIMITS; }

std::string AttachmentLimits::serialize(const AttachmentLimits& limits) {
  // Doubled braces are literal braces in fmt. Limits of 10, 20 and 3 give
  // {"maxBytes":10,"maxMessageBytes":20,"maxCount":3}. The names are spelled out a second time
  // here, so a change to ATTACHMENT_LIMITS must be made in this text too, or a written value no
  // longer reads back.
  return fmt::format(R"({{"maxBytes":{},"maxMessageBytes":{},"maxCount":{}}})", limits.max_bytes,
                     limits.max_message_bytes, limits.max_count);
}

Decoded<ListResponse> ListResponse::deserialize(const Json& value) {
  // A missing total, unread or labels takes its default, so a caller can't tell a total that was
  // left out from one sent with the default value.
  static constexpr Field<ListResponse> fields[] = {
      field<&ListResponse::items>("items"),
      field<&ListResponse::total>("total", Absent::Default),
      field<&ListResponse::unread>("unread", Absent::Default),
      field<&ListResponse::counts>("counts"),
      field<&ListResponse::labels>("labels", Absent::Default),
      field<&ListResponse::page>("page"),
      field<&ListResponse::attachment_limits>("attachmentLimits"),
  };
  return read_message_record<ListResponse>(value, "struct ListResponse", fields);
}

Decoded<ChangeEntry> ChangeEntry::deserialize(const Json& value) {
  static constexpr Field<ChangeEntry> fields[] = {
      field<&ChangeEntry::id>("id"),
      field<&ChangeEntry::kind>("kind"),
      field<&ChangeEntry::message>("message"),
  };
  return read_message_record<ChangeEntry>(value, "struct ChangeEntry", fields);
}

Decoded<ChangesResponse> ChangesResponse::deserialize(const Json& value) {
  // A page without hasMore or reset is accepted with their defaults, whereas changes and cursor
  // have no such fallback in the table.
  static constexpr Field<ChangesResponse> fields[] = {
      field<&ChangesResponse::changes>("changes"),
      field<&ChangesResponse::cursor>("cursor"),
      field<&ChangesResponse::has_more>("hasMore", Absent::Default),
      field<&ChangesResponse::reset>("reset", Absent::Default),
  };
  // Counted before any entry is read: a page past the bound is refused whole, nothing of it kept.
  if (const Json* changes = json::member(value, "changes"); changes && changes->is_array()) {
    // A page exactly at the bound passes. A missing or non-array value isn't judged here but left
    // to the record reader below, which gives the reason.
    if (changes->size() > MAX_CHANGES_PAGE_ENTRIES) {
      return std::unexpected(
          fmt::format("invalid length {}, expected at most {} changes", changes->size(), MAX_CHANGES_PAGE_ENTRIES));
    }
  }
  return read_message_record<ChangesResponse>(value, "struct ChangesResponse", fields);
}

Decoded<BulkFailure> BulkFailure::deserialize(const Json& value) {
  static constexpr Field<BulkFailure> fields[] = {
      field<&BulkFailure::id>("id"),
      field<&BulkFailure::code>("code"),
      field<&BulkFailure::message>("message"),
  };
  return read_message_record<BulkFailure>(value, "struct BulkFailure", fields);
}

Decoded<BulkResult> BulkResult::deserialize(const Json& value) {
  // Failures arrive as data inside a decoded result and not as a ServiceError, so a caller has to
  // look at failed even when the call succeeded.
  static constexpr Field<BulkResult> fields[] = {
      field<&BulkResult::done>("done"),
      field<&BulkResult::failed>("failed"),
  };
  return read_message_record<BulkResult>(value, "struct BulkResult", fields);
}

// ---- Endpoint functions

ServiceResult<ListResponse> list_messages(const ApiClient& client, std::string_view token,
                                          const MessageListParams& params, std::stop_token stop) {
  QueryWriter query;
  // folder and limit are sent on every call, with a limit of 50 when the caller gives none.
  // search, label and cursor are left out when not set.
  query.add("folder", params.folder)
      .add_if("search", params.search, "text")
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
  // The limit is widened from 32 to 64 bits for the writer, and both branches are spelled as
  // optionals so the conditional has one type. No default is filled in here, unlike in
  // list_messages.
  query.add_if("cursor", cursor).add_if("limit", limit ? std::optional<std::uint64_t>(*limit) : std::nullopt);
  auto req = client.request(Method::Get, "/mailbox/changes", token);
  // This request carries its own bound on the values in the answer, in addition to the entry count
  // that ChangesResponse::deserialize checks.
  req.query(query).max_answer_values(MAX_CHANGES_PAGE_VALUES);
  return client.send(std::move(req), ChangesResponse::deserialize, stop);
}

ServiceResult<MessageDetail> message(const ApiClient& client, std::string_view token, std::string_view message_id,
                                     std::stop_token stop) {
  auto req = client.request(Method::Get, fill_path("/mailbox/messages/{}", {message_id}), token);
  // The detail of another message would be stored over that message's own copy.
  const auto asked = [message_id](const Json& value) -> Decoded<MessageDetail> {
    auto detail = MessageDetail::deserialize(value);
    // The id is compared only after a successful decode; a decoding error passes through
    // unchanged. Asking for "a1" and getting a row with id "b2" gives an error, although the JSON
    // itself was well formed.
    if (detail && detail->row.id != message_id) return std::unexpected(std::string("the detail of another message"));
    return detail;
  };
  // The checking lambda takes the place of MessageDetail::deserialize. It holds just a view of
  // message_id, so it must not be kept beyond this call.
  return client.send(std::move(req), asked, stop);
}

}  // namespace kw::api
