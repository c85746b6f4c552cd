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

// The base64 step of `attachBytes`: strict standard base64 with padding; the decoder's
// description becomes the whole message of a "bad_argument" refusal.
Result<std::string> decode_attach_bytes(std::string_view text);

}  // namespace kw::rpc
