// Small pieces shared by the JSON writers and readers of records.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kw::json {

// An optional field as records write it: its value, or null when absent. `J` is nlohmann::json
// for results (keys sorted) or nlohmann::ordered_json where declared order is the format.
template <class J = nlohmann::json, class T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

// The kind of a value as the readers' refusals name it: "null", "a boolean", "a string",
// "an integer", "a negative integer", "a floating-point number", "a sequence", "a map". Never
// the value itself: a secret sent with the wrong type must not reach a message or a log line.
inline std::string_view found_type(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating-point number";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "a value";
  }
}

// "invalid type: found <found type>, expected <expected>"
inline std::string type_reason(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: found {}, expected {}", found_type(found), expected);
}

// What a parse does with a member name given twice in one object. Either way the value is the
// one nlohmann::json::parse gives: the last of the repeated members wins.
enum class Repeats {
  LastWins,  // nothing more: the value can be passed on as it is
  Noted,     // each object also remembers its repeated names, for `repeated`; for readers only
};

// The deepest nesting of arrays and objects a parse accepts. Copying, comparing and writing a
// value recurse once per level, so a text nested deeper (a hostile answer, a page payload, a
// damaged record) is refused at reading, before any of that can run out of stack.
inline constexpr std::size_t MAX_DEPTH = 256;

// The one reader of JSON text from outside the program: service answers (error bodies among
// them), token payloads, page payloads and stored records all pass here.
//
// The value of a JSON text, or the parser's reason why it is not one: nlohmann's own text without
// its "[json.exception.…] " tag, e.g. "parse error at line 1, column 1: syntax error while
// parsing value - invalid literal; last read: '<'". Both ways give the same texts. A text that
// nests arrays and objects deeper than MAX_DEPTH levels is refused with "nesting deeper than 256
// levels". Strings and member values are moved into the result as they are read, never copied.
//
// With Repeats::Noted an object that had a repeated name carries one extra member whose name is
// not UTF-8 (so no parsed text can give or fake it, and dumping the value throws): hand such a
// value to record readers, never to a writer or to the page.
std::expected<nlohmann::json, std::string> parse(std::string_view text, Repeats repeats = Repeats::LastWins);

// Whether member `name` was given more than once in `object`, as parsed with Repeats::Noted.
// False for anything else, a value parsed without noting among them.
bool repeated(const nlohmann::json& object, std::string_view name);

}  // namespace kw::json
