// The door from the front end into the engine: the `mail` command's allow-list, its request
// reading, the call that every engine method goes through, and the command's answer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"

namespace kw {
class Engine;
}

namespace kw::rpc {

// Every engine method the front end may call, in a fixed order; built in, not configurable. The
// names of the dispatcher's method table (rpc_dispatch.cpp), in its order.
extern const std::span<const std::string_view> MAIL_METHODS;

// The method table as JSON, for the front end's contract check (`kw-engine-cli --describe`): an
// array of {"name", "args"} in the allow-list's order, each argument {"name", "type", "required"}
// in reading order, its type as the method tables write it ("text", "text?", "bool?", "index", a
// record's name, ...). A required argument refuses a call that leaves it out.
Json describe_methods();

// Exact, case-sensitive membership of the allow-list (no trimming, no normalisation).
bool is_mail_method(std::string_view method);

// The refusal of a name that is not on the allow-list: "No such call: <name>".
ApiError unknown_method(std::string_view method);

// The refusal of an argument that does not fit: code "bad_argument", "<key>: <reason>".
ApiError bad_argument(std::string_view key, std::string_view reason);

// The refusals of an argument past the bound a method sets on it, so that no call holds the
// store for long: "bad_argument" "<key>: longer than N bytes", "<key>: more than N <items>".
ApiError too_long(std::string_view key, std::size_t max_bytes);
ApiError too_many(std::string_view key, std::size_t max_items, std::string_view items = "items");

// The plain-text rejection of a front-end command whose arguments do not fit, before its body
// runs: "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// The reason for a missing required key: "command <command> missing required key <key>".
std::string missing_key_reason(std::string_view command, std::string_view key);

// What the page sends to `mail`: {"method": text, "args": any JSON value}.
struct MailRequest {
  std::string method;
  Json args;
};
// Reads the command's payload, moving "args" out of it (arguments may be large: attachments);
// a missing "method", a "method" that is not text or a missing "args" key gives the plain-text
// rejection.
std::expected<MailRequest, std::string> read_mail_request(Json payload);

// Times and logs one call (target "mail_core::rpc": "call" at debug, "call failed" at warn for
// Network and Server failures, "call refused" at info for the others), then returns the
// dispatcher's result unchanged. Notification actions call this directly. It is the last guard
// of the door: an exception that escapes the method becomes error::internal() (its type logged,
// never its text), so one bad call never ends the program.
Result<Json> call(Engine& engine, std::string_view method, Json args);

// `call` as the page receives it: the result as JSON text, the bytes of `call`'s value dumped
// with no spaces and ill-formed UTF-8 replaced. The methods with long answers (list, search)
// write theirs straight to text without building the value.
Result<std::string> call_text(Engine& engine, std::string_view method, Json args);

// The answer of the `mail` command: a result (JSON text), an error envelope (JSON), or the
// framework's plain-text rejection of a payload that does not fit.
struct MailAnswer {
  enum class Kind { Ok, Err, Rejected } kind;
  Json value;        // the envelope (Err)
  std::string text;  // the result as JSON text (Ok) or the rejection (Rejected)
};
// The body of the `mail` command: payload {"method", "args"}; the allow-list check (a refused
// name is neither timed nor logged), then `call_text`, then the envelope of a failure. Pass the
// payload with std::move: its arguments move on into the call.
MailAnswer mail(Engine& engine, Json payload);

}  // namespace kw::rpc
