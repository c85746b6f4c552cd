// Shared by the readers of the message records (messages.cpp, message_detail.cpp,
// message_detail_text.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "mail_api/client.hpp"
#include "mail_api/messages.hpp"

namespace kw::api {

// The service's message records: members judged in declared order, a repeated member keeping
// its last value, objects only.
inline constexpr json::Rules MESSAGE_RULES{json::Order::Declared, json::Repeated::LastWins};

template <class T>
Decoded<T> read_message_record(const nlohmann::json& value, std::string_view record,
                               std::span<const json::Field<T>> fields, json::Rules rules = MESSAGE_RULES) {
  return json::read_record(value, record, fields, rules);
}

// Where a detail's records are read from. The two differ in two rules only, so one set of field
// tables serves both, each table instantiated per source:
// - Service: a service answer, a generic value in which a member repeated in one object kept its
//   last value;
// - Stored: the engine's own copy of a detail (its text parsed with repeated names noted), where a
//   member repeated in one object refuses the record and a date-time may carry the signed year
//   that the copy's writer gives an instant outside years 0000 to 9999.
// The safety verdicts inside are read leniently and by the service's rules from either source.
enum class Source : std::uint8_t { Service, Stored };

template <Source S>
constexpr json::Rules message_rules() {
  return {json::Order::Declared, S == Source::Stored ? json::Repeated::Refused : json::Repeated::LastWins};
}
// The records nested in a message detail may also come as arrays of their members.
template <Source S>
constexpr json::Rules nested_rules() {
  return {json::Order::Declared, S == Source::Stored ? json::Repeated::Refused : json::Repeated::LastWins,
          json::Arrays::Positional};
}

template <Source S>
Decoded<time::UtcInstant> read_instant(const nlohmann::json& value) {
  return json::convert::to_instant(value, S == Source::Stored ? time::Years::Signed : time::Years::FourDigits);
}

// The readers with nested records, for both sources (instantiated in messages.cpp and
// message_detail.cpp).
template <Source S>
Decoded<ScheduleError> read_schedule_error(const nlohmann::json& value);
template <Source S>
Decoded<MessageRow> read_row_flattened(const nlohmann::json& object);
template <Source S>
Decoded<ThreadMessage> read_thread_message(const nlohmann::json& value);
template <Source S>
Decoded<MessageDetail> read_message_detail(const nlohmann::json& value);

}  // namespace kw::api
