// The door from the front end into the engine: the `mail` command's allow-list, its request
// reading, and the JSON conventions of results.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "mail_core/rpc_args.hpp"

namespace kw {
class Engine;
}

namespace kw::shell {

// Every engine method the front end may call, in a fixed order; built in, not configurable.
inline constexpr std::array<std::string_view, 87> MAIL_METHODS = {
    "accounts",        "signIn",           "signInAny",          "signInWorkspace",   "googleStart",
    "appleStart",      "googleFinish",     "googleCancel",       "googleWake",        "unlock",
    "signOut",         "unsentFor",        "setAskPassword",     "setNotify",         "devices",
    "revokeDevice",    "setPushToken",     "clearPushToken",     "pushReceived",      "fromOptions",
    "addressSettings", "createAlias",      "removeAlias",        "list",              "openMessage",
    "refresh",         "loadOlder",        "setView",            "search",            "searchRemote",
    "setFlags",        "snooze",           "deleteForever",      "emptyTrash",        "allowImages",
    "allowedSenders",  "removeAllowedSender", "download",        "drafts",            "draft",
    "newDraft",        "saveDraft",        "deleteDraft",        "continueDraft",     "attach",
    "attachBytes",     "removeAttachment", "send",               "cancelSend",        "cancelScheduled",
    "retrySend",       "outbox",           "settings",           "setSetting",        "validateRecipients",
    "inboxes",         "createInbox",      "deleteAddress",      "templates",         "template",
    "templatePreview", "signaturePreview", "contactsAccount",    "contactAudiences",  "contacts",
    "companies",       "company",          "workspaceRequest",   "setDraftTemplate",  "recurringList",
    "recurringGet",    "recurringPreview", "recurringCreate",    "recurringUpdate",   "recurringDelete",
    "recurringSkip",   "recurringRun",     "filesList",          "filesOpen",         "filesTable",
    "filesAttachable", "attachFromFiles",  "diagnostics",        "saveLogs",          "reportError",
    "appUpdate",       "downloadAppUpdate",
};

}  // namespace kw::shell

namespace kw::rpc {

// Exact, case-sensitive membership of the allow-list (no trimming, no normalisation).
bool is_mail_method(std::string_view method);

// The refusal of a name that is not on the allow-list: "No such call: <name>".
ApiError unknown_method(std::string_view method);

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

// One engine method: reads its arguments from `args`, runs its operation, writes its result.
using ArmFn = Result<Json> (*)(Engine& engine, const Json& args);
struct Arm {
  std::string_view name;
  ArmFn run;
};

// The arms the dispatcher serves, ordered by name length, then name.
std::span<const Arm> arms();

// Runs one engine method: an exact whole-name match selects the arm, which reads its arguments
// in order (the first bad one refuses the call), runs its one operation and writes the result.
// A name without an arm is refused with "unknown_method".
Result<Json> dispatch(Engine& engine, std::string_view method, const Json& args);

// Times and logs one call (target "mail_core::rpc": "call" at debug, "call failed" at warn for
// Network and Server failures, "call refused" at info for the others), then returns the
// dispatcher's result unchanged. Notification actions call this directly. It is the last guard
// of the door: an exception that escapes the method becomes error::internal() (its type logged,
// never its text), so one bad call never ends the program.
Result<Json> call(Engine& engine, std::string_view method, Json args);

// The one log line of a finished call (what `call` writes).
void log_call(std::string_view method, std::uint64_t ms, const Result<Json>& result);

// Whole milliseconds of a duration, the remainder dropped.
std::uint64_t whole_ms(std::chrono::nanoseconds elapsed);

// The answer of the `mail` command: a result, an error envelope (both JSON), or the framework's
// plain-text rejection of a payload that does not fit.
struct MailAnswer {
  enum class Kind { Ok, Err, Rejected } kind;
  Json value;         // the result (Ok) or the envelope (Err)
  std::string text;   // the rejection (Rejected)
};
// The body of the `mail` command: payload {"method", "args"}; the allow-list check (a refused
// name is neither timed nor logged), then `call`, then the envelope of a failure. Pass the
// payload with std::move: its arguments move on into the call.
MailAnswer mail(Engine& engine, Json payload);

// Strict RFC 4648 base64 (standard alphabet, canonical padding; no blanks or line breaks). On
// failure the description: "Invalid symbol {byte}, offset {pos}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {pos}." or "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// The base64 step of `attachBytes`: the decoder's description becomes the whole message of a
// "bad_argument" refusal.
Result<std::string> decode_attach_bytes(std::string_view text);

// RFC 3339 text in UTC of a time value: 2025-03-01T10:00:00Z, with a fraction of 3, 6 or 9 digits
// only as the sub-second part needs (.120, .000005, .000000001).
std::string rfc3339_text(std::int64_t unix_seconds, std::uint32_t nanoseconds);

}  // namespace kw::rpc
