// Shared by the readers of the message records (messages.cpp, message_detail.cpp).
#pragma once

#include <span>
#include <string_view>

#include "kw_base/json.hpp"
#include "mail_api/client.hpp"

namespace kw::api {

// The service's message records: members judged in declared order, a repeated member keeping
// its last value, objects only.
inline constexpr json::Rules MESSAGE_RULES{json::Order::Declared, json::Repeated::LastWins};
// The records nested in a message detail, which may also come as arrays of their members.
inline constexpr json::Rules NESTED_RULES{json::Order::Declared, json::Repeated::LastWins, json::Arrays::Positional};

template <class T>
Decoded<T> read_message_record(const nlohmann::json& value, std::string_view record,
                               std::span<const json::Field<T>> fields, json::Rules rules = MESSAGE_RULES) {
  return json::read_record(value, record, fields, rules);
}

}  // namespace kw::api
