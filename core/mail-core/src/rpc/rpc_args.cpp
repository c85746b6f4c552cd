/*
 * Turns the JSON arguments of a mail call into typed values and records. The single-value readers
 * go through `required` or `optional`, which differ in what an absent or null key means, and hand
 * the value to a converter. The record readers each keep a static table that ties members to JSON
 * keys and let `json::read_record` walk it. Failures come back as "bad_argument", in nearly every
 * case with the key in front of the reason.
 */
#include "rpc/rpc_args.hpp"

#include <fmt/format.h>

#include "changes/changes.hpp"
#include "compose/compose_files.hpp"
#include "contacts/contacts.hpp"
#include "inboxes/inboxes.hpp"
#include "kw_base/base64.hpp"
#include "list/list.hpp"
#include "mail_core/rpc.hpp"
#include "view/view.hpp"

namespace kw::rpc {

namespace {

// One shared null with static lifetime, so an absent key can be passed on by reference like a real
// value.
const Json& null_value() {
  static const Json null;
  return null;
}

// An absent key is read as null, so the converter alone decides whether that is acceptable and
// words the refusal. `T` is deduced from the converter passed in.
template <class T>
Result<T> required(const Json& args, std::string_view key, json::Read<T> (*conv)(const Json&)) {
  const Json* v = json::member(args, key);
  auto out = conv(v ? *v : null_value());
  if (!out) return fail(bad_argument(key, out.error()));
  return std::move(*out);
}

// Absent and null both succeed with an empty optional and the converter isn't called. A value of
// the wrong type is still refused, not treated as absent.
template <class T>
Result<std::optional<T>> optional(const Json& args, std::string_view key, json::Read<T> (*conv)(const Json&)) {
  const Json* v = json::member(args, key);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto out = conv(*v);
  if (!out) return fail(bad_argument(key, out.error()));
  return std::optional<T>(std::move(*out));
}

}  // namespace

Result<std::string> arg_string(const Json& args, std::string_view key) {
  return required(args, key, json::convert::to_string);
}
Result<std::optional<std::string>> arg_opt_string(const Json& args, std::string_view key) {
  return optional(args, key, json::convert::to_string);
}
Result<bool> arg_bool(const Json& args, std::string_view key) { return required(args, key, json::convert::to_bool); }
Result<std::optional<bool>> arg_opt_bool(const Json& args, std::string_view key) {
  return optional(args, key, json::convert::to_bool);
}
// Can't fail: an absent key and an explicit null both come back as null, so the caller can't tell
// them apart.
Json arg_value(const Json& args, std::string_view key) {
  const Json* v = json::member(args, key);
  return v ? *v : Json();
}
Result<std::vector<std::string>> arg_string_list(const Json& args, std::string_view key) {
  return required(args, key, json::convert::to_string_list);
}
// The count is tested on the raw array, before any element is converted. Exactly `max_items`
// elements still pass.
Result<std::vector<std::string>> arg_string_list(const Json& args, std::string_view key, std::size_t max_items) {
  const Json* v = json::member(args, key);
  // Anything but an array skips the limit and gets its answer from the plain overload below.
  if (v && v->is_array() && v->size() > max_items) return fail(too_many(key, max_items));
  return arg_string_list(args, key);
}
Result<std::optional<std::vector<std::string>>> arg_opt_string_list(const Json& args, std::string_view key) {
  return optional(args, key, json::convert::to_string_list);
}
Result<std::optional<std::int64_t>> arg_opt_i64(const Json& args, std::string_view key) {
  return optional(args, key, json::convert::to_i64);
}
// The key is fixed, so a refusal always names "index".
Result<std::uint64_t> arg_index(const Json& args) { return required(args, "index", json::convert::to_u64); }
Result<std::uint64_t> arg_build(const Json& args) { return required(args, "build", json::convert::to_u64); }
Result<std::optional<std::map<std::string, std::string>>> arg_variables(const Json& args) {
  return optional(args, "variables", json::convert::to_string_map);
}
// Takes any JSON type except null, which counts as absent. With nothing to convert there is
// nothing to refuse, hence no `Result`.
std::optional<Json> arg_data(const Json& args) {
  const Json* v = json::member(args, "data");
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}
// No default is chosen here: without a limit the caller gets an empty optional and has to decide.
Result<std::optional<std::uint32_t>> arg_limit(const Json& args) {
  return optional(args, "limit", json::convert::to_u32);
}
Result<std::optional<std::uint64_t>> arg_undo_ms(const Json& args) {
  return optional(args, "undoMs", json::convert::to_u64);
}

// Only words the refusal; the caller does the measuring. Key "subject" with 100 gives "subject:
// longer than 100 bytes".
ApiError too_long(std::string_view key, std::size_t max_bytes) {
  return bad_argument(key, fmt::format("longer than {} bytes", max_bytes));
}

// `items` is the noun that ends the message: "to", 50 and "addresses" give "to: more than 50
// addresses".
ApiError too_many(std::string_view key, std::size_t max_items, std::string_view items) {
  return bad_argument(key, fmt::format("more than {} {}", max_items, items));
}

// The message is the decoder's own text with no key in front, so it doesn't go through
// `bad_argument`.
Result<std::string> decode_attach_bytes(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(ApiError::new_("bad_argument", bytes.error()));
  return std::move(*bytes);
}

}  // namespace kw::rpc

// ---------------------------------------------------------------------------------------------
// Record readers: a table of fields per record.

namespace kw {
namespace {

using json::Absent;
using json::Field;
using json::field;

// Shared by the readers whose record must be there: an absent key is handed to `read_record` as
// null and refused or accepted on its terms. `R` has to be spelled out by callers, because it
// can't be deduced from an array that converts to a span.
template <class R>
Result<R> read_record_arg(const Json& args, std::string_view key, std::string_view record_name,
                          std::span<const Field<R>> fields) {
  const Json* v = json::member(args, key);
  static const Json null;
  auto out = json::read_record(v ? *v : null, record_name, fields, json::Order::Keys);
  if (!out) return fail(rpc::bad_argument(key, out.error()));
  return std::move(*out);
}

}  // namespace

// The table is built on the first call and reused afterwards. The quoted names are the JSON keys
// and must match what callers send; the members beside them can be renamed freely.
Result<ListQuery> ListQuery::deserialize(const Json& args) {
  static const Field<ListQuery> fields[] = {
      field<&ListQuery::account_id>("accountId"), field<&ListQuery::folder>("folder"),
      field<&ListQuery::filter>("filter"),        field<&ListQuery::label>("label"),
      field<&ListQuery::limit>("limit"),          field<&ListQuery::offset>("offset"),
  };
  return read_record_arg<ListQuery>(args, "query", "struct ListQuery", fields);
}

Result<ViewState> ViewState::deserialize(const Json& args) {
  static const Field<ViewState> fields[] = {
      field<&ViewState::focused>("focused"),
      field<&ViewState::account_id>("accountId"),
      field<&ViewState::folder>("folder"),
  };
  return read_record_arg<ViewState>(args, "view", "struct ViewState", fields);
}

// "conversation" is the one field marked `Absent::Default`; the other three get the table's
// ordinary treatment when their key is missing.
Result<FlagChange> FlagChange::deserialize(const Json& args) {
  static const Field<FlagChange> fields[] = {
      field<&FlagChange::unread>("unread"),
      field<&FlagChange::starred>("starred"),
      field<&FlagChange::folder>("folder"),
      field<&FlagChange::conversation>("conversation", Absent::Default),
  };
  return read_record_arg<FlagChange>(args, "change", "struct FlagChange", fields);
}

// Of the four fields only "addToApp" is marked `Absent::Default`. The record sits under "inbox",
// and refusals carry that key.
Result<NewInbox> NewInbox::deserialize(const Json& args) {
  static const Field<NewInbox> fields[] = {
      field<&NewInbox::local_part>("localPart"),
      field<&NewInbox::display_name>("displayName"),
      field<&NewInbox::password>("password"),
      field<&NewInbox::add_to_app>("addToApp", Absent::Default),
  };
  return read_record_arg<NewInbox>(args, "inbox", "struct NewInbox", fields);
}

Result<WorkspaceRequest> WorkspaceRequest::deserialize(const Json& args) {
  static const Field<WorkspaceRequest> fields[] = {
      field<&WorkspaceRequest::method>("method"),
      field<&WorkspaceRequest::path>("path"),
      field<&WorkspaceRequest::content_type>("contentType"),
      field<&WorkspaceRequest::accept>("accept"),
      field<&WorkspaceRequest::idempotency_key>("idempotencyKey"),
      field<&WorkspaceRequest::body>("body"),
  };
  return read_record_arg<WorkspaceRequest>(args, "request", "struct WorkspaceRequest", fields);
}

// The query as a whole may be left out, so this doesn't use `read_record_arg`, which would pass an
// absent key on as a null record.
Result<std::optional<ContactsQuery>> ContactsQuery::deserialize(const Json& args) {
  static const Field<ContactsQuery> fields[] = {
      field<&ContactsQuery::audience_id>("audienceId"),
      field<&ContactsQuery::q>("q"),
      field<&ContactsQuery::page>("page"),
      field<&ContactsQuery::page_size>("pageSize"),
  };
  const Json* v = json::member(args, "query");
  // A success holding nothing, which differs from a query object that has no keys: that one still
  // goes through `read_record`.
  if (v == nullptr || v->is_null()) return std::optional<ContactsQuery>();
  auto out = json::read_record<ContactsQuery>(*v, "struct ContactsQuery", fields, json::Order::Keys);
  if (!out) return fail(rpc::bad_argument("query", out.error()));
  return std::optional<ContactsQuery>(std::move(*out));
}

// Reads a list of records, all or nothing: the first bad element ends the call and the files read
// so far are dropped. An empty array gives an empty list.
Result<std::vector<PickedFile>> PickedFile::deserialize(const Json& args) {
  static const Field<PickedFile> fields[] = {
      field<&PickedFile::id>("id"),
      field<&PickedFile::filename>("filename"),
      field<&PickedFile::content_type>("contentType", Absent::Default),
      field<&PickedFile::size_bytes>("sizeBytes"),
  };
  const Json* v = json::member(args, "files");
  static const Json null;
  // Both branches are lvalues of the same type, so this binds to the caller's array without
  // copying it.
  const Json& list = v ? *v : null;
  if (!list.is_array()) return fail(rpc::bad_argument("files", json::type_reason(list, "a sequence")));
  std::vector<PickedFile> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto file = json::read_record<PickedFile>(item, "struct PickedFile", fields, json::Order::Keys);
    if (!file) return fail(rpc::bad_argument("files", file.error()));
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace kw
