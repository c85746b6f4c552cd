// Reading the arguments of engine methods.
//
// Every call carries one JSON value of arguments. A key is found only when that value is an
// object holding exactly the key (case-sensitive); anything else reads every key as missing.
// Required readers treat a missing key like null; optional readers give none for both. Texts are
// passed on unchanged. The typed conversions and the record reader are the base library's
// (kw_base/json.hpp); argument records judge their members in the object's key order. A reader
// that refuses gives code "bad_argument" and the message "<key>: <reason>", where the reason
// names the found and the expected type but never the found value (a password or a code sent
// with the wrong type must not reach a message or a log line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"

namespace kw {

// The "query" argument of `list`.
struct ListQuery {
  std::optional<std::string> account_id;
  std::string folder;
  std::optional<std::string> filter;
  std::optional<std::string> label;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;

  static Result<ListQuery> deserialize(const Json& args);
};

// What the front end shows (the "view" argument of `setView`).
struct ViewState {
  bool focused = true;
  std::optional<std::string> account_id;
  std::string folder = "inbox";

  static Result<ViewState> deserialize(const Json& args);
};

// The "change" argument of `setFlags`.
struct FlagChange {
  std::optional<bool> unread;
  std::optional<bool> starred;
  std::optional<std::string> folder;
  bool conversation = false;

  static Result<FlagChange> deserialize(const Json& args);
};

// The "inbox" argument of `createInbox`.
struct NewInbox {
  std::string local_part;
  std::optional<std::string> display_name;
  std::optional<std::string> password;
  bool add_to_app = false;

  static Result<NewInbox> deserialize(const Json& args);
};

// The "request" argument of `workspaceRequest`; the body stays base64 text here.
struct WorkspaceRequest {
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> body;

  static Result<WorkspaceRequest> deserialize(const Json& args);
};

// The "query" argument of `contacts`; absent or null gives none.
struct ContactsQuery {
  std::optional<std::string> audience_id;
  std::optional<std::string> q;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;

  static Result<std::optional<ContactsQuery>> deserialize(const Json& args);
};

// One element of the "files" argument of `attachFromFiles`.
struct PickedFile {
  std::string id;
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;

  static Result<std::vector<PickedFile>> deserialize(const Json& args);
};

}  // namespace kw

namespace kw::rpc {

Result<std::string> arg_string(const Json& args, std::string_view key);
Result<std::optional<std::string>> arg_opt_string(const Json& args, std::string_view key);
Result<bool> arg_bool(const Json& args, std::string_view key);
Result<std::optional<bool>> arg_opt_bool(const Json& args, std::string_view key);
// Any value; JSON null when missing. Never refuses.
Json arg_value(const Json& args, std::string_view key);
Result<std::vector<std::string>> arg_string_list(const Json& args, std::string_view key);
// The same with at most `max_items` texts; a longer list is refused (`too_many`) before any
// element is read.
Result<std::vector<std::string>> arg_string_list(const Json& args, std::string_view key, std::size_t max_items);
Result<std::optional<std::vector<std::string>>> arg_opt_string_list(const Json& args, std::string_view key);
Result<std::optional<std::int64_t>> arg_opt_i64(const Json& args, std::string_view key);

Result<std::uint64_t> arg_index(const Json& args);                                          // "index"
Result<std::uint64_t> arg_build(const Json& args);                                          // "build"
Result<std::optional<std::map<std::string, std::string>>> arg_variables(const Json& args);  // "variables"
std::optional<Json> arg_data(const Json& args);                                             // "data"
Result<std::optional<std::uint32_t>> arg_limit(const Json& args);                           // "limit"
Result<std::optional<std::uint64_t>> arg_undo_ms(const Json& args);                         // "undoMs"

// The refusals of an argument past the bound a method sets on it, so that no call holds the
// store for long: "bad_argument" "<key>: longer than N bytes", "<key>: more than N <items>".
ApiError too_long(std::string_view key, std::size_t max_bytes);
ApiError too_many(std::string_view key, std::size_t max_items, std::string_view items = "items");

// The base64 step of `attachBytes`: strict standard base64 with padding; the decoder's
// description becomes the whole message of a "bad_argument" refusal.
Result<std::string> decode_attach_bytes(std::string_view text);

}  // namespace kw::rpc
