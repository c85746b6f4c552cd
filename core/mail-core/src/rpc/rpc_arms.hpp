// The dispatcher of engine methods and its arms.
//
// One table in rpc_dispatch.cpp holds every method the door serves, in the allow-list's order: its
// name, its arguments in reading order (each a key and the reader of its type) and its arm. The
// allow-list, the dispatcher's lookup and `describe_methods` are derived from that table. The
// dispatcher reads a call's arguments in the table's order (the first bad one refuses the call,
// with the readers of rpc_args.hpp) and hands them to the arm, which runs the one operation of its
// owning module and writes the result. To add a method: write its arm in rpc_arms_<owning
// module>.cpp taking its arguments as typed parameters, declare it below with its group, and add
// its row to the table (the compiler checks that the row's readers give the arm's parameters).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail_core/rpc.hpp"

namespace kw {
struct ListQuery;
struct ViewState;
struct FlagChange;
struct NewInbox;
struct WorkspaceRequest;
struct ContactsQuery;
struct PickedFile;
namespace compose {
struct Draft;
}
}  // namespace kw

namespace kw::rpc {

inline constexpr std::string_view LOG_TARGET = "mail_core::rpc";

// One argument of a method as its row declares it: the key in `args`, its type as the method
// tables write it ("text", "text?", "bool?", "index", a record's name, ...), and whether a call
// without it (or with it null) is refused. `check` reads the argument alone and keeps nothing: the
// refusal the call would get for it, if any.
struct ArgSpec {
  std::string_view key;
  std::string_view type;
  bool required = false;
  Result<void> (*check)(const Json& args, std::string_view key) = nullptr;
};

// The most arguments a method reads.
inline constexpr std::size_t MAX_ARGS = 5;

// A method's arm behind its row: reads the arguments under the row's keys, in order, then runs
// the arm with them.
using ArmFn = Result<Json> (*)(Engine& engine, const Json& args, std::span<const ArgSpec> specs);
// The same method writing its result straight to JSON text (the bytes of `run`'s value dumped as
// `call_text` dumps it), for the methods whose answers are long.
using TextArmFn = Result<std::string> (*)(Engine& engine, const Json& args, std::span<const ArgSpec> specs);

// One row of the method table.
struct Arm {
  std::string_view name;
  std::array<ArgSpec, MAX_ARGS> arg_specs{};
  std::size_t arg_count = 0;
  ArmFn run = nullptr;
  TextArmFn text = nullptr;

  constexpr std::span<const ArgSpec> args() const { return {arg_specs.data(), arg_count}; }
};

// The method table, in the allow-list's order.
std::span<const Arm> arms();

// Runs one engine method: an exact whole-name match selects the arm, which reads its arguments
// in order (the first bad one refuses the call), runs its one operation and writes the result.
// A name without an arm is refused with "unknown_method".
Result<Json> dispatch(Engine& engine, std::string_view method, const Json& args);
// The same with the result as JSON text: the arm's own text where it writes one, else its value
// dumped.
Result<std::string> dispatch_text(Engine& engine, std::string_view method, const Json& args);

// The one log line of a finished call (what `call` writes).
void log_call(std::string_view method, std::uint64_t ms, const Result<Json>& result);
// The same for a call answered as text: `failure` is its error, none when it succeeded.
void log_call(std::string_view method, std::uint64_t ms, const ApiError* failure);

// Whole milliseconds of a duration, the remainder dropped.
std::uint64_t whole_ms(std::chrono::nanoseconds elapsed);

}  // namespace kw::rpc

namespace kw::rpc::arm {

// An operation's result as the arm's answer: its value written as JSON, or its failure.
template <class T>
Result<Json> as_json(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  return Json(*result);
}

// An operation's result as the text arm's answer: its value written as JSON text by `write`.
template <class T, class Write>
Result<std::string> as_text(Result<T> result, Write write) {
  if (!result) return fail(std::move(result.error()));
  return write(*result);
}

// A result without a value answers null.
inline Result<Json> as_null(Result<void> result) {
  if (!result) return fail(std::move(result.error()));
  return Json();
}

// Each arm takes the engine, then its arguments in its row's order.
using Text = std::string;
using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;

// Accounts and sign-in (rpc_arms_accounts.cpp).
Result<Json> accounts(Engine& engine);
Result<Json> sign_in(Engine& engine, Text address, Text password, std::optional<bool> ask_password);
Result<Json> sign_in_any(Engine& engine, OptText email, OptText password, OptText code,
                         std::optional<bool> ask_password);
Result<Json> sign_in_workspace(Engine& engine, Text email, OptText password, OptText code,
                               std::optional<bool> ask_password);
Result<Json> unsent_for(Engine& engine, Text account_id);
Result<Json> set_ask_password(Engine& engine, Text account_id, bool ask);
Result<Json> set_notify(Engine& engine, Text account_id, bool on);
Result<Json> unlock(Engine& engine, Text account_id, Text password);
Result<Json> sign_out(Engine& engine, Text account_id);
Result<Json> devices(Engine& engine, Text account_id);
Result<Json> revoke_device(Engine& engine, Text account_id, Text device_id);
Result<Json> google_start(Engine& engine);
Result<Json> apple_start(Engine& engine);
Result<Json> google_finish(Engine& engine, std::optional<bool> ask_password);
Result<Json> google_cancel(Engine& engine);
Result<Json> google_wake(Engine& engine);

// Push registration (rpc_arms_accounts.cpp).
Result<Json> set_push_token(Engine& engine, Text platform, Text token);
Result<Json> clear_push_token(Engine& engine);
Result<Json> push_received(Engine& engine, std::optional<Json> data);

// The list views and the local search (rpc_arms_list.cpp).
Result<Json> list(Engine& engine, ListQuery query);
Result<Json> search(Engine& engine, Text text, OptText account_id, OptText folder);
Result<std::string> list_text(Engine& engine, ListQuery query);
Result<std::string> search_text(Engine& engine, Text text, OptText account_id, OptText folder);

// The view, refresh and older pages (rpc_arms_sync.cpp).
Result<Json> set_view(Engine& engine, ViewState view);
Result<Json> refresh(Engine& engine, OptText account_id, OptText folder);
Result<Json> load_older(Engine& engine, OptText account_id, Text folder);

// Addresses and aliases (rpc_arms_addresses.cpp).
Result<Json> from_options(Engine& engine);
Result<Json> address_settings(Engine& engine, Text account_id);
Result<Json> create_alias(Engine& engine, Text account_id, Text local_part);
Result<Json> remove_alias(Engine& engine, Text account_id, Text alias_id);

// Inboxes of the domain (rpc_arms_inboxes.cpp).
Result<Json> inboxes(Engine& engine, Text account_id);
Result<Json> create_inbox(Engine& engine, Text account_id, NewInbox inbox);
Result<Json> delete_address(Engine& engine, Text account_id, Text confirm);

// The workspace directory and request proxy (rpc_arms_contacts.cpp).
Result<Json> contacts_account(Engine& engine, OptText account_id);
Result<Json> contact_audiences(Engine& engine, OptText account_id);
Result<Json> contacts(Engine& engine, OptText account_id, std::optional<ContactsQuery> query);
Result<Json> companies(Engine& engine, OptText account_id, OptText q);
Result<Json> company(Engine& engine, OptText account_id, Text id);
Result<Json> workspace_request(Engine& engine, OptText account_id, WorkspaceRequest request);

// Local message changes and scheduled sends (rpc_arms_changes.cpp).
Result<Json> set_flags(Engine& engine, Texts ids, FlagChange change);
Result<Json> snooze(Engine& engine, Texts ids, std::optional<std::int64_t> until);
Result<Json> delete_forever(Engine& engine, Text id, std::optional<bool> conversation);
Result<Json> empty_trash(Engine& engine, Text account_id);
Result<Json> cancel_scheduled(Engine& engine, Text message_id);

// Templates and signatures (rpc_arms_templates.cpp).
Result<Json> templates(Engine& engine, Text account_id);
Result<Json> template_(Engine& engine, Text account_id, Text id);
Result<Json> template_preview(Engine& engine, Text account_id, Text id,
                              std::optional<std::map<std::string, std::string>> variables, OptText subject);
Result<Json> signature_preview(Engine& engine, Text account_id, Text address);
Result<Json> set_draft_template(Engine& engine, Text draft_id, OptText template_id);

// Recurring sends (rpc_arms_recurring.cpp).
Result<Json> recurring_list(Engine& engine, Text account_id);
Result<Json> recurring_get(Engine& engine, Text account_id, Text id);
Result<Json> recurring_preview(Engine& engine, Text account_id, Json rule);
Result<Json> recurring_create(Engine& engine, Text account_id, Json input);
Result<Json> recurring_update(Engine& engine, Text account_id, Text id, Json patch);
Result<Json> recurring_delete(Engine& engine, Text account_id, Text id);
Result<Json> recurring_skip(Engine& engine, Text account_id, Text id);
Result<Json> recurring_run(Engine& engine, Text account_id, Text id);

// Drafts on the device (rpc_arms_compose.cpp).
Result<Json> drafts(Engine& engine);
Result<Json> draft(Engine& engine, Text id);
Result<Json> save_draft(Engine& engine, compose::Draft draft);
Result<Json> delete_draft(Engine& engine, Text id);
// New drafts, continued service drafts, files of the Files view (rpc_arms_compose_new.cpp).
Result<Json> new_draft(Engine& engine, OptText account_id, OptText mode, OptText source_id);
Result<Json> continue_draft(Engine& engine, Text id);
Result<Json> files_attachable(Engine& engine, Text account_id);
Result<Json> attach_from_files(Engine& engine, Text draft_id, std::vector<PickedFile> files);
// A draft's files from the device (rpc_arms_compose_attach.cpp).
Result<Json> attach(Engine& engine, Text draft_id, Text path);
// `bytes` as decoded from the "base64" argument.
Result<Json> attach_bytes(Engine& engine, std::string bytes, Text draft_id, Text filename);
Result<Json> remove_attachment(Engine& engine, Text draft_id, std::uint64_t index);
// The outbox (rpc_arms_outbox.cpp).
Result<Json> send(Engine& engine, Text draft_id, std::optional<std::uint64_t> undo_ms,
                  std::optional<std::int64_t> send_at);
Result<Json> cancel_send(Engine& engine, Text outbox_id);
Result<Json> retry_send(Engine& engine, Text outbox_id);
Result<Json> outbox(Engine& engine);
Result<Json> validate_recipients(Engine& engine, Texts to, std::optional<Texts> cc, std::optional<Texts> bcc);
// Opening messages, parts, remote search and the image allow lists (rpc_arms_reading.cpp).
Result<Json> open_message(Engine& engine, Text id, std::optional<bool> embed_parts);
Result<Json> search_remote(Engine& engine, Text text, OptText account_id, OptText folder);
Result<Json> allow_images(Engine& engine, Text id, std::optional<bool> always_for_sender);
Result<Json> allowed_senders(Engine& engine);
Result<Json> remove_allowed_sender(Engine& engine, Text sender);
Result<Json> download(Engine& engine, Text message_id, Text part_id);

// The files view (rpc_arms_files.cpp).
Result<Json> files_list(Engine& engine, Text account_id, OptText kind, OptText q, OptText cursor,
                        std::optional<std::uint32_t> limit);
Result<Json> files_open(Engine& engine, Text account_id, Text part_id, OptText filename);
Result<Json> files_table(Engine& engine, Text account_id, Text part_id, OptText filename);

// The engine core: settings and diagnostics (rpc_arms_core.cpp).
Result<Json> settings(Engine& engine);
Result<Json> set_setting(Engine& engine, Text key, Text value);
Result<Json> diagnostics(Engine& engine);
Result<Json> save_logs(Engine& engine, OptText path);
Result<Json> report_error(Engine& engine, OptText source, Text message, OptText stack);

// The mobile update feed (rpc_arms_app_update.cpp).
Result<Json> app_update(Engine& engine, Text platform, std::uint64_t build, OptText channel, OptText feed);
Result<Json> download_app_update(Engine& engine, std::uint64_t build, OptText channel, OptText feed);

}  // namespace kw::rpc::arm
