// The message detail and the records nested in it, the safety verdicts among them.
#include <utility>

#include "mail_api/messages.hpp"
#include "messages_internal.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::Field;
using json::field;
using json::lenient;

// Nested records go through here to get nested_rules, which accept an array of members as well as
// an object. In an array the position picks the member, so the order of a field table is part of
// the format: moving or inserting an entry changes what such an array means. S has to be named by
// the caller, because nothing in the arguments reveals the source.
template <Source S, class T>
Decoded<T> read_nested(const Json& value, std::string_view record, std::span<const Field<T>> fields) {
  return read_message_record<T>(value, record, fields, nested_rules<S>());
}

}  // namespace

// ---- Safety verdicts: no member is required. Read leniently wherever they sit, by the service's
// rules from either source: a verdict repeating a member keeps its last value.

Decoded<SafetyFinding> SafetyFinding::deserialize(const Json& value) {
  // A missing code falls back to its default, and the remaining members may be missing as well.
  // The first array position is code, the last is count.
  static constexpr Field<SafetyFinding> fields[] = {
      field<&SafetyFinding::code>("code", Absent::Default),
      field<&SafetyFinding::href>("href"),
      field<&SafetyFinding::shown>("shown"),
      field<&SafetyFinding::target>("target"),
      field<&SafetyFinding::filename>("filename"),
      field<&SafetyFinding::position>("position"),
      field<&SafetyFinding::count>("count"),
  };
  return read_nested<Source::Service, SafetyFinding>(value, "struct SafetyFinding", fields);
}

// The strict reader: a value that doesn't fit the table comes back as an error. Where a bad
// verdict must not spoil the record around it, deserialize_lenient is the one to use.
Decoded<MessageSafety> MessageSafety::deserialize(const Json& value) {
  static constexpr Field<MessageSafety> fields[] = {
      field<&MessageSafety::level>("level", Absent::Default),
      field<&MessageSafety::findings>("findings", Absent::Default),
      field<&MessageSafety::total>("total", Absent::Default),
      field<&MessageSafety::truncated>("truncated", Absent::Default),
  };
  return read_nested<Source::Service, MessageSafety>(value, "struct MessageSafety", fields);
}

// The reason for a failed read is dropped, so a caller can't tell a malformed verdict from one
// that was never given.
std::optional<MessageSafety> MessageSafety::deserialize_lenient(const Json& value) {
  return json::read_lenient<MessageSafety>(value);
}

Decoded<PartLink> PartLink::deserialize(const Json& value) {
  // The table is constexpr and static, so it is built at compile time and the span handed to
  // read_nested points at storage that outlives the call.
  static constexpr Field<PartLink> fields[] = {
      field<&PartLink::href>("href", Absent::Default),
      field<&PartLink::host>("host"),
  };
  return read_nested<Source::Service, PartLink>(value, "struct PartLink", fields);
}

Decoded<PartSafety> PartSafety::deserialize(const Json& value) {
  // Apart from reason, the members take their defaults when missing, so a verdict from {} is a
  // valid PartSafety and not an error.
  static constexpr Field<PartSafety> fields[] = {
      field<&PartSafety::kind>("kind", Absent::Default),
      field<&PartSafety::examined>("examined", Absent::Default),
      field<&PartSafety::reason>("reason"),
      field<&PartSafety::pages>("pages", Absent::Default),
      field<&PartSafety::pages_read>("pagesRead", Absent::Default),
      field<&PartSafety::link_count>("linkCount", Absent::Default),
      field<&PartSafety::links>("links", Absent::Default),
      field<&PartSafety::full_page_link>("fullPageLink", Absent::Default),
      field<&PartSafety::picture_with_link>("pictureWithLink", Absent::Default),
      field<&PartSafety::raw_ip_link>("rawIpLink", Absent::Default),
      field<&PartSafety::active_content>("activeContent", Absent::Default),
  };
  return read_nested<Source::Service, PartSafety>(value, "struct PartSafety", fields);
}

std::optional<PartSafety> PartSafety::deserialize_lenient(const Json& value) {
  // Same contract as the message verdict: a value that can't be read gives an empty optional.
  return json::read_lenient<PartSafety>(value);
}

Decoded<FileArchive> FileArchive::deserialize(const Json& value) {
  // A missing runnable or runnableKind is accepted like the defaulted members, so {} reads as an
  // archive record too.
  static constexpr Field<FileArchive> fields[] = {
      field<&FileArchive::listed>("listed", Absent::Default),
      field<&FileArchive::entries>("entries", Absent::Default),
      field<&FileArchive::runnable>("runnable"),
      field<&FileArchive::runnable_kind>("runnableKind"),
      field<&FileArchive::encrypted>("encrypted", Absent::Default),
  };
  return read_nested<Source::Service, FileArchive>(value, "struct FileArchive", fields);
}

Decoded<FileSafety> FileSafety::deserialize(const Json& value) {
  // The members without Absent::Default may be missing too; the archive record then simply isn't
  // there. New members belong at the end, so that the positions of the existing ones in an array
  // stay as they are.
  static constexpr Field<FileSafety> fields[] = {
      field<&FileSafety::kind>("kind", Absent::Default),
      field<&FileSafety::examined>("examined", Absent::Default),
      field<&FileSafety::reason>("reason"),
      field<&FileSafety::detected>("detected"),
      field<&FileSafety::extension>("extension"),
      field<&FileSafety::runnable>("runnable"),
      field<&FileSafety::double_extension>("doubleExtension", Absent::Default),
      field<&FileSafety::name_trick>("nameTrick", Absent::Default),
      field<&FileSafety::type_mismatch>("typeMismatch", Absent::Default),
      field<&FileSafety::archive>("archive"),
  };
  return read_nested<Source::Service, FileSafety>(value, "struct FileSafety", fields);
}

std::optional<FileSafety> FileSafety::deserialize_lenient(const Json& value) {
  return json::read_lenient<FileSafety>(value);
}

// ---- The detail and its nested records, by the rules of their source

namespace {

// The messages name their reader explicitly so that S is carried down to them.
// ThreadMessage::deserialize is fixed to the service's rules, and going through it would let a
// stored thread with a repeated member pass.
template <Source S>
Decoded<ThreadView> read_thread_view(const Json& value) {
  static constexpr Field<ThreadView> fields[] = {
      field<&ThreadView::id>("id"),
      field<&ThreadView::subject>("subject"),
      field<&ThreadView::message_count>("messageCount"),
      field<&ThreadView::messages, &read_thread_message<S>>("messages"),
  };
  return read_nested<S, ThreadView>(value, "struct ThreadView", fields);
}

template <Source S>
Decoded<AttachmentView> read_attachment(const Json& value) {
  // The two verdicts are lenient members: if one can't be read, the attachment keeps its id, name,
  // type and size and merely lacks that verdict. The other members are strict, and a bad one fails
  // the attachment.
  static constexpr Field<AttachmentView> fields[] = {
      field<&AttachmentView::id>("id"),
      field<&AttachmentView::filename>("filename"),
      field<&AttachmentView::content_type>("contentType"),
      field<&AttachmentView::size_bytes>("sizeBytes"),
      lenient<&AttachmentView::safety>("safety"),
      lenient<&AttachmentView::file_safety>("fileSafety"),
  };
  return read_nested<S, AttachmentView>(value, "struct AttachmentView", fields);
}

// Holds no times and no records of its own, so S changes one thing here: whether a repeated member
// keeps its last value or refuses the record.
template <Source S>
Decoded<Authentication> read_authentication(const Json& value) {
  static constexpr Field<Authentication> fields[] = {
      field<&Authentication::spf>("spf"),
      field<&Authentication::dkim>("dkim"),
      field<&Authentication::dmarc>("dmarc"),
      field<&Authentication::spam>("spam"),
      field<&Authentication::dmarc_policy>("dmarcPolicy"),
      field<&Authentication::summary>("summary"),
      field<&Authentication::routing_reason>("routingReason"),
  };
  return read_nested<S, Authentication>(value, "struct Authentication", fields);
}

}  // namespace

// Sits outside the unnamed namespace because the readers of stored text call it from another
// source file. It uses the nested rules even when called directly, so a thread message given as an
// array is accepted there as well. occurredAt goes through read_instant<S>, which allows signed
// years for the stored source alone.
template <Source S>
Decoded<ThreadMessage> read_thread_message(const Json& value) {
  static constexpr Field<ThreadMessage> fields[] = {
      field<&ThreadMessage::id>("id"),
      field<&ThreadMessage::direction>("direction"),
      field<&ThreadMessage::from>("from"),
      field<&ThreadMessage::from_name>("fromName", Absent::Default),
      field<&ThreadMessage::to>("to", Absent::Default),
      field<&ThreadMessage::cc>("cc"),
      field<&ThreadMessage::subject>("subject", Absent::Default),
      field<&ThreadMessage::snippet>("snippet", Absent::Default),
      field<&ThreadMessage::body_text>("bodyText"),
      field<&ThreadMessage::body_html>("bodyHtml"),
      field<&ThreadMessage::occurred_at, &read_instant<S>>("occurredAt"),
      field<&ThreadMessage::folder>("folder"),
      field<&ThreadMessage::status>("status"),
      field<&ThreadMessage::avatar_color>("avatarColor"),
      field<&ThreadMessage::unread>("unread", Absent::Default),
      lenient<&ThreadMessage::safety>("safety"),
  };
  return read_nested<S, ThreadMessage>(value, "struct ThreadMessage", fields);
}

// The detail's own members are read first, then the row from the same object: the row's members
// sit beside the detail's, and each reader skips the other's.
template <Source S>
Decoded<MessageDetail> read_message_detail(const Json& value) {
  // Nested records and times name a reader for S, so one choice at the top governs the thread, its
  // messages, the attachments and the authentication. The safety verdict stays lenient and doesn't
  // follow S.
  static constexpr Field<MessageDetail> fields[] = {
      field<&MessageDetail::body_text>("bodyText"),
      field<&MessageDetail::body_html>("bodyHtml"),
      field<&MessageDetail::body_expired_at, &read_instant<S>>("bodyExpiredAt"),
      field<&MessageDetail::thread, &read_thread_view<S>>("thread"),
      field<&MessageDetail::attachments, &read_attachment<S>>("attachments", Absent::Default),
      field<&MessageDetail::authentication, &read_authentication<S>>("authentication"),
      lenient<&MessageDetail::safety>("safety"),
  };
  // message_rules, not nested_rules: the detail must be an object, because the row is picked by
  // name out of the same value and an array has no names to look up.
  auto detail = read_message_record<MessageDetail>(value, "struct MessageDetail", fields, message_rules<S>());
  if (!detail) return detail;
  // Reached only when the detail's own members were good, so with errors in both halves the caller
  // sees the detail's.
  auto row = read_row_flattened<S>(value);
  // The row's result has another type than this function's, so its error is moved into a new
  // unexpected.
  if (!row) return std::unexpected(std::move(row.error()));
  detail->row = std::move(*row);
  return detail;
}

// The template bodies live in this file, so both sources are instantiated here for callers
// elsewhere; without these lines the stored readers wouldn't link. A further Source value needs
// its own lines here and beside the row's readers in messages.cpp.
template Decoded<ThreadMessage> read_thread_message<Source::Service>(const Json&);
template Decoded<ThreadMessage> read_thread_message<Source::Stored>(const Json&);
template Decoded<MessageDetail> read_message_detail<Source::Service>(const Json&);
template Decoded<MessageDetail> read_message_detail<Source::Stored>(const Json&);

// The public entry points fix the source to Service. Stored text has to come in through
// deserialize_text, which also parses with repeated names noted.
Decoded<ThreadMessage> ThreadMessage::deserialize(const Json& value) {
  return read_thread_message<Source::Service>(value);
}

Decoded<ThreadView> ThreadView::deserialize(const Json& value) { return read_thread_view<Source::Service>(value); }

Decoded<AttachmentView> AttachmentView::deserialize(const Json& value) {
  return read_attachment<Source::Service>(value);
}

Decoded<Authentication> Authentication::deserialize(const Json& value) {
  return read_authentication<Source::Service>(value);
}

// Yields the detail with its row filled in; a failure in either half gives an error and no partial
// detail.
Decoded<MessageDetail> MessageDetail::deserialize(const Json& value) {
  return read_message_detail<Source::Service>(value);
}

}  // namespace kw::api
