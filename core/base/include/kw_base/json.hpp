// JSON: the one parse entry for text from outside the program, the strict reader of records,
// and the small pieces shared by the writers of records.
//
// Writers: a record's writer is `void to_json(Json& out, const Record& r)` in the record's own
// namespace, so `Json(record)` and `Json(std::vector<Record>)` both write (nlohmann finds it by
// argument-dependent lookup), and a list of records needs no writer of its own. Results are
// nlohmann::json (keys in byte order); absent optionals are written as null (`or_null`).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kw_base/time.hpp"

namespace kw {
using Json = nlohmann::json;
}  // namespace kw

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
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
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

// An integer beyond its member's width: "invalid value: found an integer out of range, expected
// <expected>".
std::string range_reason(std::string_view expected);
// The same refusal naming the member it was found in, as argument records give it ("... out of
// range in field `page`, expected u32"); any other reason, or one that names a member already (an
// inner record's), unchanged.
std::string range_reason_in(std::string reason, std::string_view member);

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
//
// `max_values` bounds what the value holds: every scalar, array and object counts one, and a
// text of more is refused with "more than <max_values> JSON values" as soon as the parse reaches
// it. A value takes a hundred bytes and more in memory where its text may take two, so a reader
// of a large answer states the bound its record needs.
std::expected<nlohmann::json, std::string> parse(std::string_view text, Repeats repeats = Repeats::LastWins,
                                                 std::size_t max_values = SIZE_MAX);

// The value under `key` when `value` is an object holding exactly that key (case-sensitive);
// nullptr for anything else.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// Whether member `name` was given more than once in `object`, as parsed with Repeats::Noted.
// False for anything else, a value parsed without noting among them.
bool repeated(const nlohmann::json& object, std::string_view name);

// A copy of `value` without the marks that Repeats::Noted adds, at every depth: what a record
// that passes part of an answer through unread (a JSON member of any shape) keeps, so that it
// can be written again.
nlohmann::json without_repeat_marks(const nlohmann::json& value);

// ---- Reading records strictly
//
// The one reader of records from JSON: the engine methods' argument records, the service's
// answer records and the records the program stores all read through `read_record`. Members
// match by exact name; undeclared members are skipped; a declared member given twice (seen in
// values parsed with Repeats::Noted) refuses the record with "duplicate field `x`" unless the
// record's rules let the last value win; a member of the wrong type with "invalid type: found
// <found type>, expected <expected>"; an integer beyond its member's width with "invalid value:
// found an integer out of range, expected u32" (u64, i64); a required member missing with
// "missing field `x`", only once no member present was refused; in argument records (Order::Keys)
// an integer out of range names its member (`range_reason_in`). Null is a wrong type for every
// member but an optional one, where it counts as absent. Integers must be written without a
// fraction or an exponent. No refusal names a value: a secret sent with the wrong type must not
// reach a message or a log line.
//
// A record whose rules allow it may also come as an array of its members in declared order
// (Arrays::Positional): missing trailing members are treated as absent, except that a missing
// required one fails the record with "invalid length <its position>, expected <record> with
// <count> elements", and one element too many fails it with "invalid length <elements given>,
// expected fewer elements in array".

// The value read, or the reason it was refused (without the member's name).
template <class T>
using Read = std::expected<T, std::string>;

// Typed conversions of one value, shared by the record readers and the readers of single
// arguments.
namespace convert {
Read<std::string> to_string(const nlohmann::json& v);
Read<bool> to_bool(const nlohmann::json& v);
Read<std::uint32_t> to_u32(const nlohmann::json& v);
Read<std::uint64_t> to_u64(const nlohmann::json& v);
Read<std::int64_t> to_i64(const nlohmann::json& v);
Read<std::vector<std::string>> to_string_list(const nlohmann::json& v);
Read<std::map<std::string, std::string>> to_string_map(const nlohmann::json& v);
// An RFC 3339 date-time text as Unix milliseconds; the refusal is the time reader's description.
Read<std::int64_t> to_unix_ms(const nlohmann::json& v);
// An RFC 3339 date-time text as a UTC instant. Anything but a string is refused against "an RFC
// 3339 formatted date and time string"; a malformed text with the time reader's description.
// `years` as `time::parse_rfc3339` takes them.
Read<time::UtcInstant> to_instant(const nlohmann::json& v, time::Years years = time::Years::FourDigits);
}  // namespace convert

// What an absent member does: refuse the record, or leave the member as the record starts.
// Optional members are never required.
enum class Absent : std::uint8_t { Refused, Default };

// The order in which present members are judged; the first refusal wins.
enum class Order : std::uint8_t {
  Keys,      // the object's own order (byte order of the names): argument records
  Declared,  // the order of the field table: service and stored records
};

// What a declared member given twice in one object does (seen only in values parsed with
// Repeats::Noted): refuse the record, or keep the last value as a plain parse does.
enum class Repeated : std::uint8_t { Refused, LastWins };

// Whether a record may also come as an array of its members in declared order.
enum class Arrays : std::uint8_t { Refused, Positional };

// How one record is read. An Order alone gives the strict rules of the argument and account
// records.
struct Rules {
  Order order = Order::Declared;
  Repeated repeated = Repeated::Refused;
  Arrays arrays = Arrays::Refused;

  constexpr Rules(Order order_, Repeated repeated_ = Repeated::Refused, Arrays arrays_ = Arrays::Refused)
      : order(order_), repeated(repeated_), arrays(arrays_) {}
};

// One member of a record R: its name, whether it is required, and how it is read into R.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  Read<void> (*read)(const nlohmann::json& value, R& record);
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The type a member holds under its optional and list: the one a field's own reader reads.
template <class T>
struct leaf {
  using type = T;
};
template <class T>
struct leaf<std::optional<T>> : leaf<T> {};
template <class T>
struct leaf<std::vector<T>> : leaf<T> {};

// Whether `Reader` (a function of one JSON value, or nullptr for none) reads values of type T.
template <class T, auto Reader>
concept reads_as = requires(const nlohmann::json& v) {
  { Reader(v) } -> std::same_as<Read<T>>;
};

// Reads one value into a member: text, booleans, unsigned and signed integers, UTC instants (RFC
// 3339 text), records with a static `deserialize` (JSON -> Read<T>), lists of any of these, and
// optional ones. A `Reader` given for the member's leaf type reads each leaf value in place of
// the rule above.
template <auto Reader = nullptr, class T>
Read<void> read_into(const nlohmann::json& v, T& out) {
  auto assign = [&](auto&& read) -> Read<void> {
    if (!read) return std::unexpected(std::move(read.error()));
    out = std::move(*read);
    return {};
  };
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto r = read_into<Reader>(v, value); !r) return r;
    out = std::move(value);
    return {};
  } else if constexpr (reads_as<T, Reader>) {
    return assign(Reader(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(convert::to_string(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return assign(convert::to_bool(v));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return assign(convert::to_u32(v));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return assign(convert::to_u64(v));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return assign(convert::to_i64(v));
  } else if constexpr (std::is_same_v<T, time::UtcInstant>) {
    return assign(convert::to_instant(v));
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(type_reason(v, "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
      typename T::value_type item{};
      if (auto r = read_into<Reader>(element, item); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  } else {
    return assign(T::deserialize(v));
  }
}

template <class R, class T>
R record_of(T R::*);
template <class R, class T>
T member_of(T R::*);

template <auto Member>
using record_t = decltype(record_of(Member));
template <auto Member>
using member_t = decltype(member_of(Member));

}  // namespace detail

// The field of member `Member` under `key`. With a `Reader` (JSON -> Read<leaf>), the member's
// values (the elements of a list, the value of an optional) are read by it rather than by their
// own rule: one table then serves readers of the same record that differ in their rules, as the
// stored copy of a record and the service's answer do.
template <auto Member, auto Reader = nullptr>
constexpr Field<detail::record_t<Member>> field(std::string_view key, Absent absent = Absent::Refused) {
  using R = detail::record_t<Member>;
  using T = detail::member_t<Member>;
  static_assert(std::is_null_pointer_v<decltype(Reader)> || detail::reads_as<typename detail::leaf<T>::type, Reader>,
                "the reader reads the member's values");
  return {key, !detail::is_optional<T>::value && absent == Absent::Refused,
          [](const nlohmann::json& v, R& record) { return detail::read_into<Reader>(v, record.*Member); }};
}

// The field of a date-time member (Unix milliseconds, or an optional of them) under `key`, read
// from RFC 3339 text.
template <auto Member>
constexpr Field<detail::record_t<Member>> date_time(std::string_view key, Absent absent = Absent::Refused) {
  using R = detail::record_t<Member>;
  using T = detail::member_t<Member>;
  return {key, !detail::is_optional<T>::value && absent == Absent::Refused,
          [](const nlohmann::json& v, R& record) -> Read<void> {
            if constexpr (detail::is_optional<T>::value) {
              if (v.is_null()) {
                (record.*Member).reset();
                return {};
              }
            }
            auto ms = convert::to_unix_ms(v);
            if (!ms) return std::unexpected(std::move(ms.error()));
            record.*Member = *ms;
            return {};
          }};
}

// The field of an optional record member read leniently: whatever does not read as the record
// (null, another kind of value, a wrongly typed member, a bad nested record) leaves the member
// absent, and the enclosing record reads on. Never refuses.
template <auto Member>
constexpr Field<detail::record_t<Member>> lenient(std::string_view key) {
  using R = detail::record_t<Member>;
  using T = detail::member_t<Member>;
  static_assert(detail::is_optional<T>::value, "a lenient member is optional");
  return {key, false, [](const nlohmann::json& v, R& record) -> Read<void> {
            auto read = T::value_type::deserialize(v);
            record.*Member = read ? T(std::move(*read)) : T();
            return {};
          }};
}

// A record read leniently on its own: the record, or nothing for a value that does not read.
template <class T>
std::optional<T> read_lenient(const nlohmann::json& value) {
  auto read = T::deserialize(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Reads the fields of `record` from the members of `object`, which must be an object (tagged
// records read their variant's fields from the one object they were told apart by; a record
// flattened into an enclosing one reads its fields from the enclosing object, whose other
// members it skips).
template <class R>
Read<R> read_members(const nlohmann::json& object, std::span<const Field<R>> fields, Rules rules, R record = R{}) {
  std::vector<bool> seen(fields.size(), false);
  auto judge = [&](std::size_t i, const nlohmann::json& value) -> Read<void> {
    seen[i] = true;
    if (rules.repeated == Repeated::Refused && repeated(object, fields[i].key)) {
      return std::unexpected(fmt::format("duplicate field `{}`", fields[i].key));
    }
    auto read = fields[i].read(value, record);
    if (!read && rules.order == Order::Keys)
      return std::unexpected(range_reason_in(std::move(read.error()), fields[i].key));
    return read;
  };
  if (rules.order == Order::Keys) {
    for (const auto& [key, value] : object.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (auto r = judge(i, value); !r) return std::unexpected(std::move(r.error()));
        break;
      }
    }
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto it = object.find(fields[i].key);
      if (it == object.end()) continue;
      if (auto r = judge(i, *it); !r) return std::unexpected(std::move(r.error()));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
  }
  return record;
}

// Reads the fields of `record` from the elements of `array`, one element per field in declared
// order. Elements are judged in order, the first refusal wins; then an element beyond the last
// field, or a missing required field (named by its 0-based position), refuses the record as an
// invalid length.
template <class R>
Read<R> read_elements(const nlohmann::json& array, std::string_view record_name, std::span<const Field<R>> fields,
                      R record = R{}) {
  const std::size_t given = array.size();
  for (std::size_t i = 0; i < fields.size() && i < given; ++i) {
    if (auto r = fields[i].read(array[i], record); !r) return std::unexpected(std::move(r.error()));
  }
  if (given > fields.size()) {
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", given));
  }
  for (std::size_t i = given; i < fields.size(); ++i) {
    if (fields[i].required) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", i, record_name, fields.size()));
    }
  }
  return record;
}

// A list read element by element by the members' rules (records with a static `deserialize`,
// texts, numbers...): anything but an array is refused with "invalid type: found <found type>,
// expected a sequence", and the first element that does not read refuses the whole list.
template <class T>
Read<std::vector<T>> read_list(const nlohmann::json& value) {
  std::vector<T> out;
  if (auto r = detail::read_into(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads one record; anything but an object (or, where the rules allow, an array) is refused as
// "invalid type: found <found type>, expected <record_name>" (for example "struct ListQuery").
template <class R>
Read<R> read_record(const nlohmann::json& value, std::string_view record_name, std::span<const Field<R>> fields,
                    Rules rules, R record = R{}) {
  if (rules.arrays == Arrays::Positional && value.is_array()) {
    return read_elements(value, record_name, fields, std::move(record));
  }
  if (!value.is_object()) return std::unexpected(type_reason(value, record_name));
  return read_members(value, fields, rules, std::move(record));
}

}  // namespace kw::json
