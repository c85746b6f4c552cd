// The stored copy of a message detail read back from its text: the detail's own readers with the
// stored source's rules (messages_internal.hpp).
#include <utility>

#include "mail_api/messages.hpp"
#include "messages_internal.hpp"

namespace kw::api {
namespace {

// The text parsed with repeated names noted, then read by `read`.
template <class T>
Decoded<T> read_text(std::string_view text, Decoded<T> (*read)(const Json&)) {
  auto value = json::parse(text, json::Repeats::Noted);
  if (!value) return std::unexpected(std::move(value.error()));
  return read(*value);
}

// A lenient member's text: it must be well-formed JSON; a value that does not read as the record
// gives none.
template <class T>
Decoded<std::optional<T>> read_lenient_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::read_lenient<T>(*value);
}

}  // namespace

Decoded<MessageDetail> MessageDetail::deserialize_text(std::string_view text) {
  return read_text<MessageDetail>(text, &read_message_detail<Source::Stored>);
}

Decoded<ThreadMessage> ThreadMessage::deserialize_text(std::string_view text) {
  return read_text<ThreadMessage>(text, &read_thread_message<Source::Stored>);
}

Decoded<std::optional<MessageSafety>> MessageSafety::deserialize_lenient_text(std::string_view text) {
  return read_lenient_text<MessageSafety>(text);
}

Decoded<std::optional<PartSafety>> PartSafety::deserialize_lenient_text(std::string_view text) {
  return read_lenient_text<PartSafety>(text);
}

Decoded<std::optional<FileSafety>> FileSafety::deserialize_lenient_text(std::string_view text) {
  return read_lenient_text<FileSafety>(text);
}

}  // namespace kw::api
