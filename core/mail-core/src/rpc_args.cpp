/*
 * Reads typed values out of a call's JSON arguments and refuses wrong ones with a reason. The
 * convert functions test a single value and give either the typed value or a text; `required` and
 * `optional` look up the key and turn that text into a bad_argument error. Records go one step
 * further: a static table ties JSON keys to members, and read_record walks the object against it.
 * The readers keep no state between calls apart from constant tables and a shared null.
 */
#include "mail_core/rpc_args.hpp"

#include "kw_base/json.hpp"

#include <functional>
#include <span>
#include <type_traits>

#include <fmt/format.h>

namespace kw::rpc {
namespace convert {
namespace {

std::string range_reason(std::string_view expected) {
  return fmt::format("invalid value: found an integer out of range, expected {}", expected);
}

}  // namespace

std::string type_reason(const Json& found, std::string_view expected) { return json::type_reason(found, expected); }

Conv<std::string> to_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(type_reason(v, "a string"));
  return v.get<std::string>();
}

Conv<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(type_reason(v, "a boolean"));
  return v.get<bool>();
}

// Relies on the JSON library storing parsed non-negative integers as unsigned and negative ones as
// signed. A fractional number such as 3.0 is neither, so it is refused as a wrong type even though
// its value is whole.
Conv<std::uint64_t> to_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::unexpected(range_reason("u64"));  // negative
  return std::unexpected(type_reason(v, "u64"));
}

Conv<std::uint32_t> to_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // The test must come before the narrowing cast: 4294967295 passes, while 4294967296 would be
    // cut down to 0.
    if (n > UINT32_MAX) return std::unexpected(range_reason("u32"));
    return static_cast<std::uint32_t>(n);
  }
  // is_number_integer is also true for unsigned values, but those have returned above, so only
  // signed ones get here.
  if (v.is_number_integer()) return std::unexpected(range_reason("u32"));
  return std::unexpected(type_reason(v, "u32"));
}

Conv<std::int64_t> to_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // 9223372036854775807 is the largest value accepted. One more still fits in the unsigned type
    // but would turn negative in the cast.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(range_reason("i64"));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(type_reason(v, "i64"));
}

// All or nothing: one item that is not a string refuses the whole list. An empty array gives an
// empty list.
Conv<std::vector<std::string>> to_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(type_reason(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(type_reason(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Null is not a string, so a key with a null value refuses the whole map instead of being skipped.
Conv<std::map<std::string, std::string>> to_string_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(type_reason(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return std::unexpected(type_reason(item, "a string"));
    out.emplace(k, item.get<std::string>());
  }
  return out;
}

}  // namespace convert

namespace {

// One constant null for the life of the program, so that a missing argument can be handed on by
// reference.
const Json& null_value() {
  static const Json null;
  return null;
}

template <class T>
Result<T> required(const Json& args, std::string_view key, convert::Conv<T> (*conv)(const Json&)) {
  const Json* v = arg_lookup(args, key);
  // A missing key is converted as if it were null. None of the converters accepts null, so the
  // caller gets an ordinary type error for that key.
  auto out = conv(v ? *v : null_value());
  if (!out) return fail(bad_argument(key, out.error()));
  return std::move(*out);
}

template <class T>
Result<std::optional<T>> optional(const Json& args, std::string_view key, convert::Conv<T> (*conv)(const Json&)) {
  const Json* v = arg_lookup(args, key);
  // Null counts as absent, but a present value of the wrong type is still refused below and not
  // treated as missing.
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto out = conv(*v);
  if (!out) return fail(bad_argument(key, out.error()));
  return std::optional<T>(std::move(*out));
}

}  // namespace

// Arguments that are not an object hold no keys, so a method without required arguments can be
// called with null. The pointer leads into `args` and is valid only while that value lives
// unchanged.
const Json* arg_lookup(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Puts the key before the reason. A limit of 4294967296 gives "limit: invalid value: found an
// integer out of range, expected u32".
ApiError bad_argument(std::string_view key, std::string_view reason) {
  return ApiError::new_("bad_argument", fmt::format("{}: {}", key, reason));
}

Result<std::string> arg_string(const Json& args, std::string_view key) { return required(args, key, convert::to_string); }
Result<std::optional<std::string>> arg_opt_string(const Json& args, std::string_view key) {
  return optional(args, key, convert::to_string);
}
Result<bool> arg_bool(const Json& args, std::string_view key) { return required(args, key, convert::to_bool); }
Result<std::optional<bool>> arg_opt_bool(const Json& args, std::string_view key) {
  return optional(args, key, convert::to_bool);
}
// Returns a copy, and cannot tell a missing key from an explicit null: both give null.
Json arg_value(const Json& args, std::string_view key) {
  const Json* v = arg_lookup(args, key);
  return v ? *v : Json();
}
Result<std::vector<std::string>> arg_string_list(const Json& args, std::string_view key) {
  return required(args, key, convert::to_string_list);
}
Result<std::optional<std::vector<std::string>>> arg_opt_string_list(const Json& args, std::string_view key) {
  return optional(args, key, convert::to_string_list);
}
Result<std::optional<std::int64_t>> arg_opt_i64(const Json& args, std::string_view key) {
  return optional(args, key, convert::to_i64);
}
Result<std::uint64_t> arg_index(const Json& args) { return required(args, "index", convert::to_u64); }
Result<std::uint64_t> arg_build(const Json& args) { return required(args, "build", convert::to_u64); }
Result<std::optional<std::map<std::string, std::string>>> arg_variables(const Json& args) {
  return optional(args, "variables", convert::to_string_map);
}
// Accepts any shape except null, which counts as absent, so checking the content is left to
// whoever receives it.
std::optional<Json> arg_data(const Json& args) {
  const Json* v = arg_lookup(args, "data");
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}
Result<std::optional<std::uint32_t>> arg_limit(const Json& args) { return optional(args, "limit", convert::to_u32); }
Result<std::optional<std::uint64_t>> arg_undo_ms(const Json& args) {
  return optional(args, "undoMs", convert::to_u64);
}

}  // namespace kw::rpc

// ---------------------------------------------------------------------------------------------
// Record readers: a table of fields per record.

namespace kw {
namespace {

using rpc::convert::Conv;

// Like the other overloads, assigns `out` only after the conversion has succeeded, so a refused
// value leaves the member as it was. A record member of a new type needs an overload of its own.
Conv<void> read_into(const Json& v, std::string& out) {
  auto r = rpc::convert::to_string(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}
Conv<void> read_into(const Json& v, bool& out) {
  auto r = rpc::convert::to_bool(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
Conv<void> read_into(const Json& v, std::uint32_t& out) {
  auto r = rpc::convert::to_u32(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
Conv<void> read_into(const Json& v, std::uint64_t& out) {
  auto r = rpc::convert::to_u64(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}
template <class T>
Conv<void> read_into(const Json& v, std::optional<T>& out) {
  // An explicit null clears the member, even if the record started with a value there.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  // Picks the overload for the inner type, so an optional follows the same rules as a plain member
  // once the value is not null.
  auto r = read_into(v, value);
  if (!r) return r;
  out = std::move(value);
  return {};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Fields without a default are required unless they are optional.
enum class Absent { Refused, Default };

template <class R>
struct FieldSpec {
  std::string_view key;
  bool required;
  // std::function hides the member's type, so fields of different types can share one table.
  std::function<Conv<void>(const Json&, R&)> read;
};

template <auto Member, class R = void>
struct field_of;
// Takes the record and the member type apart from the member pointer, so a table entry names only
// the member and its key.
template <class R, class T, T R::*Member>
struct field_of<Member> {
  static FieldSpec<R> make(std::string_view key, Absent absent) {
    constexpr bool optional_member = is_optional<T>::value;
    // An optional member is not required, whatever `absent` says. With Absent::Default a plain
    // member may be missing too and then keeps the value the record started with.
    return FieldSpec<R>{key, !optional_member && absent == Absent::Refused,
                        [](const Json& v, R& record) -> Conv<void> {
                          if constexpr (!is_optional<T>::value) {
                            // Null is refused for every non-optional field, defaulted ones too.
                            if (v.is_null()) return std::unexpected(rpc::convert::type_reason(v, expected_name<T>()));
                          }
                          return read_into(v, record.*Member);
                        }};
  }
  template <class U>
  static constexpr std::string_view expected_name() {
    // Names the type for the null refusal above. The last branch answers "u64" for whatever is
    // left, so a further member type needs its own branch here.
    if constexpr (std::is_same_v<U, std::string>) return "a string";
    else if constexpr (std::is_same_v<U, bool>) return "a boolean";
    else if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
    else return "u64";
  }
};

template <auto Member>
auto field(std::string_view key, Absent absent = Absent::Refused) {
  return field_of<Member>::make(key, absent);
}

// Reads one record from a value: keys visited in byte order (the object's own order), unknown
// keys skipped, the first bad field ends the reading, then missing required fields in declared
// order.
template <class R>
Conv<R> read_record(const Json& v, std::string_view record_name, std::span<const FieldSpec<R>> fields, R record = R{}) {
  // Null ends here as well, which is how a missing record is refused.
  if (!v.is_object()) return std::unexpected(rpc::convert::type_reason(v, record_name));
  // One mark for each table entry, by its position; the second loop needs it to find fields that
  // did not appear in the object.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      // The first bad value drops the partly filled record, so callers get a complete record or
      // none.
      if (auto r = fields[i].read(value, record); !r) return std::unexpected(r.error());
      seen[i] = true;
      break;
    }
  }
  // Runs only after all present keys have been read, so a wrong type is reported before a missing
  // field when a record has both.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
  }
  return record;
}

template <class R>
Result<R> read_record_arg(const Json& args, std::string_view key, std::string_view record_name,
                          std::span<const FieldSpec<R>> fields, R record = R{}) {
  // Turns a missing key into null so that read_record refuses it with the record's name.
  // ContactsQuery does its own lookup because its record may be absent.
  const Json* v = rpc::arg_lookup(args, key);
  static const Json null;
  auto out = read_record(v ? *v : null, record_name, fields, std::move(record));
  if (!out) return fail(rpc::bad_argument(key, out.error()));
  return std::move(*out);
}

}  // namespace

Result<ListQuery> ListQuery::deserialize(const Json& args) {
  // The table is static, so it is built once, on the first call, and shared by later ones; C++
  // makes that first build thread-safe.
  static const FieldSpec<ListQuery> fields[] = {
      field<&ListQuery::account_id>("accountId"), field<&ListQuery::folder>("folder"),
      field<&ListQuery::filter>("filter"),        field<&ListQuery::label>("label"),
      field<&ListQuery::limit>("limit"),          field<&ListQuery::offset>("offset"),
  };
  return read_record_arg<ListQuery>(args, "query", "struct ListQuery", fields);
}

Result<ViewState> ViewState::deserialize(const Json& args) {
  static const FieldSpec<ViewState> fields[] = {
      field<&ViewState::focused>("focused"),
      field<&ViewState::account_id>("accountId"),
      field<&ViewState::folder>("folder"),
  };
  return read_record_arg<ViewState>(args, "view", "struct ViewState", fields);
}

Result<FlagChange> FlagChange::deserialize(const Json& args) {
  static const FieldSpec<FlagChange> fields[] = {
      field<&FlagChange::unread>("unread"),
      field<&FlagChange::starred>("starred"),
      field<&FlagChange::folder>("folder"),
      field<&FlagChange::conversation>("conversation", Absent::Default),
  };
  return read_record_arg<FlagChange>(args, "change", "struct FlagChange", fields);
}

Result<NewInbox> NewInbox::deserialize(const Json& args) {
  static const FieldSpec<NewInbox> fields[] = {
      field<&NewInbox::local_part>("localPart"),
      field<&NewInbox::display_name>("displayName"),
      field<&NewInbox::password>("password"),
      field<&NewInbox::add_to_app>("addToApp", Absent::Default),
  };
  return read_record_arg<NewInbox>(args, "inbox", "struct NewInbox", fields);
}

Result<WorkspaceRequest> WorkspaceRequest::deserialize(const Json& args) {
  static const FieldSpec<WorkspaceRequest> fields[] = {
      field<&WorkspaceRequest::method>("method"),
      field<&WorkspaceRequest::path>("path"),
      field<&WorkspaceRequest::content_type>("contentType"),
      field<&WorkspaceRequest::accept>("accept"),
      field<&WorkspaceRequest::idempotency_key>("idempotencyKey"),
      field<&WorkspaceRequest::body>("body"),
  };
  return read_record_arg<WorkspaceRequest>(args, "request", "struct WorkspaceRequest", fields);
}

Result<std::optional<ContactsQuery>> ContactsQuery::deserialize(const Json& args) {
  static const FieldSpec<ContactsQuery> fields[] = {
      field<&ContactsQuery::audience_id>("audienceId"),
      field<&ContactsQuery::q>("q"),
      field<&ContactsQuery::page>("page"),
      field<&ContactsQuery::page_size>("pageSize"),
  };
  const Json* v = rpc::arg_lookup(args, "query");
  // No query at all is a valid answer here. An object, even an empty one, still goes through the
  // field table.
  if (v == nullptr || v->is_null()) return std::optional<ContactsQuery>();
  auto out = read_record<ContactsQuery>(*v, "struct ContactsQuery", fields);
  if (!out) return fail(rpc::bad_argument("query", out.error()));
  return std::optional<ContactsQuery>(std::move(*out));
}

Result<std::vector<PickedFile>> PickedFile::deserialize(const Json& args) {
  static const FieldSpec<PickedFile> fields[] = {
      field<&PickedFile::id>("id"),
      field<&PickedFile::filename>("filename"),
      field<&PickedFile::content_type>("contentType", Absent::Default),
      field<&PickedFile::size_bytes>("sizeBytes"),
  };
  const Json* v = rpc::arg_lookup(args, "files");
  static const Json null;
  // Both sides are constant objects of the same type, so the reference binds to one of them
  // without copying the list.
  const Json& list = v ? *v : null;
  if (!list.is_array()) return fail(rpc::bad_argument("files", rpc::convert::type_reason(list, "a sequence")));
  std::vector<PickedFile> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    // One bad item refuses the whole list, and the error names "files", not the item's position.
    // An empty array gives an empty list.
    auto file = read_record<PickedFile>(item, "struct PickedFile", fields);
    if (!file) return fail(rpc::bad_argument("files", file.error()));
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace kw
