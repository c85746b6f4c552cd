#include "kw_base/json.hpp"

#include <utility>
#include <vector>

#include "kw_base/time.hpp"

namespace kw::json {
namespace {

// The extra member of an object that had repeated names: a map of those names. Its name starts
// with a byte that never occurs in UTF-8, and the parser refuses ill-formed UTF-8 in every string
// (escapes included), so a service member can neither collide with it nor fake it.
constexpr std::string_view REPEATS_MEMBER = "\xff repeated";

std::string parser_text(const Json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Builds the value as the library's own DOM parser does (one map operation per member, the last
// of a repeated name overwriting the earlier ones), refusing nesting deeper than MAX_DEPTH, and
// with `note_repeats` marks the objects with repeated names. Keeps the parser's error text
// instead of throwing it.
class Builder {
 public:
  Builder(Json& root, bool note_repeats, std::size_t max_values)
      : root_(root), note_repeats_(note_repeats), max_values_(max_values), values_left_(max_values) {}

  bool null() { return counted() && (put(nullptr), true); }
  bool boolean(bool v) { return counted() && (put(v), true); }
  bool number_integer(Json::number_integer_t v) { return counted() && (put(v), true); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && (put(v), true); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return counted() && (put(v), true); }
  bool string(Json::string_t& v) { return counted() && (put(std::move(v)), true); }
  bool binary(Json::binary_t& v) { return counted() && (put(std::move(v)), true); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, fresh] = members.try_emplace(name);
    if (!fresh && note_repeats_) {
      auto& marks = members.try_emplace(std::string(REPEATS_MEMBER), Json::value_t::object).first->second;
      marks.get_ref<Json::object_t&>().try_emplace(it->first, true);
    }
    member_ = &it->second;
    return true;
  }
  bool end_object() { return open_.pop_back(), true; }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return open_.pop_back(), true; }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = parser_text(e);
    return false;
  }
  std::string take_error() { return std::move(error_); }

 private:
  // One more value, unless the bound is reached: the parse then stops where it stands.
  bool counted() {
    if (values_left_ == 0) {
      error_ = fmt::format("more than {} JSON values", max_values_);
      return false;
    }
    --values_left_;
    return true;
  }

  bool open(Json::value_t container) {
    if (!counted()) return false;
    if (open_.size() == MAX_DEPTH) {
      error_ = fmt::format("nesting deeper than {} levels", MAX_DEPTH);
      return false;
    }
    open_.push_back(put(container));
    return true;
  }

  // Places a value where the parse stands: the root, the next element of the open array, or the
  // member whose name was just read. The pointer stays valid while the value is open (array
  // elements only move when their array grows, which waits until the value is closed).
  template <class V>
  Json* put(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    if (Json& parent = *open_.back(); parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  Json& root_;
  const bool note_repeats_;
  const std::size_t max_values_;
  std::size_t values_left_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, Repeats repeats, std::size_t max_values) {
  Json root;
  Builder builder(root, repeats == Repeats::Noted, max_values);
  if (!Json::sax_parse(text, &builder)) return std::unexpected(builder.take_error());
  return root;
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool repeated(const Json& object, std::string_view name) {
  if (!object.is_object()) return false;
  const auto marks = object.find(REPEATS_MEMBER);
  return marks != object.end() && marks->contains(name);
}

Json without_repeat_marks(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(without_repeat_marks(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (key != REPEATS_MEMBER) out[key] = without_repeat_marks(member);
  }
  return out;
}

namespace {
constexpr std::string_view OUT_OF_RANGE = "invalid value: found an integer out of range";
}  // namespace

std::string range_reason(std::string_view expected) { return fmt::format("{}, expected {}", OUT_OF_RANGE, expected); }

std::string range_reason_in(std::string reason, std::string_view member) {
  if (!reason.starts_with(OUT_OF_RANGE) || std::string_view(reason).substr(OUT_OF_RANGE.size()).starts_with(" in ")) {
    return reason;
  }
  reason.insert(OUT_OF_RANGE.size(), fmt::format(" in field `{}`", member));
  return reason;
}

namespace convert {

Read<std::string> to_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(type_reason(v, "a string"));
  return v.get<std::string>();
}

Read<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(type_reason(v, "a boolean"));
  return v.get<bool>();
}

Read<std::uint64_t> to_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::unexpected(range_reason("u64"));  // negative
  return std::unexpected(type_reason(v, "u64"));
}

Read<std::uint32_t> to_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return std::unexpected(range_reason("u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) return std::unexpected(range_reason("u32"));
  return std::unexpected(type_reason(v, "u32"));
}

Read<std::int64_t> to_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(range_reason("i64"));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(type_reason(v, "i64"));
}

Read<std::vector<std::string>> to_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(type_reason(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(type_reason(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Read<std::map<std::string, std::string>> to_string_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(type_reason(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return std::unexpected(type_reason(item, "a string"));
    out.emplace(k, item.get<std::string>());
  }
  return out;
}

namespace {

std::string time_reason(const ApiError& error) {
  const auto& detail = error.detail;
  return detail && detail->is_string() ? detail->get<std::string>() : error.message;
}

}  // namespace

Read<std::int64_t> to_unix_ms(const Json& v) {
  if (!v.is_string()) return std::unexpected(type_reason(v, "a string"));
  auto ms = time::parse_rfc3339_ms(v.get_ref<const std::string&>());
  if (!ms) return std::unexpected(time_reason(ms.error()));
  return *ms;
}

Read<time::UtcInstant> to_instant(const Json& v, time::Years years) {
  if (!v.is_string()) return std::unexpected(type_reason(v, "an RFC 3339 formatted date and time string"));
  auto instant = time::parse_rfc3339(v.get_ref<const std::string&>(), years);
  if (!instant) return std::unexpected(time_reason(instant.error()));
  return *instant;
}

}  // namespace convert

}  // namespace kw::json
