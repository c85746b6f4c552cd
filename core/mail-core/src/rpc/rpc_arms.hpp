// The dispatcher of engine methods and its arms.
//
// An arm reads its method's arguments in the method's order (the first bad one refuses the call,
// with the readers of rpc_args.hpp), runs the one operation of its owning module and writes the
// result. To add a method: write its arm in rpc_arms_<owning module>.cpp, declare it below with
// its group, and add its row to the table in rpc_dispatch.cpp (the table's order is checked at
// compile time).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "mail_core/rpc.hpp"

namespace kw::rpc {

inline constexpr std::string_view LOG_TARGET = "mail_core::rpc";

// One engine method: reads its arguments from `args`, runs its operation, writes its result.
using ArmFn = Result<Json> (*)(Engine& engine, const Json& args);
// The same method writing its result straight to JSON text (the bytes of `run`'s value dumped as
// `call_text` dumps it), for the methods whose answers are long.
using TextArmFn = Result<std::string> (*)(Engine& engine, const Json& args);
struct Arm {
  std::string_view name;
  ArmFn run;
  TextArmFn text = nullptr;
};

// The arms the dispatcher serves, ordered by name length, then name.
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

// Accounts and sign-in (rpc_arms_accounts.cpp).
Result<Json> accounts(Engine& engine, const Json& args);
Result<Json> sign_in(Engine& engine, const Json& args);
Result<Json> sign_in_any(Engine& engine, const Json& args);
Result<Json> sign_in_workspace(Engine& engine, const Json& args);
Result<Json> unsent_for(Engine& engine, const Json& args);
Result<Json> set_ask_password(Engine& engine, const Json& args);
Result<Json> set_notify(Engine& engine, const Json& args);
Result<Json> unlock(Engine& engine, const Json& args);
Result<Json> sign_out(Engine& engine, const Json& args);
Result<Json> devices(Engine& engine, const Json& args);
Result<Json> revoke_device(Engine& engine, const Json& args);
Result<Json> google_start(Engine& engine, const Json& args);
Result<Json> apple_start(Engine& engine, const Json& args);
Result<Json> google_finish(Engine& engine, const Json& args);
Result<Json> google_cancel(Engine& engine, const Json& args);
Result<Json> google_wake(Engine& engine, const Json& args);

// Push registration (rpc_arms_accounts.cpp).
Result<Json> set_push_token(Engine& engine, const Json& args);
Result<Json> clear_push_token(Engine& engine, const Json& args);
Result<Json> push_received(Engine& engine, const Json& args);

// The list views and the local search (rpc_arms_list.cpp).
Result<Json> list(Engine& engine, const Json& args);
Result<Json> search(Engine& engine, const Json& args);
Result<std::string> list_text(Engine& engine, const Json& args);
Result<std::string> search_text(Engine& engine, const Json& args);

// The view, refresh and older pages (rpc_arms_sync.cpp).
Result<Json> set_view(Engine& engine, const Json& args);
Result<Json> refresh(Engine& engine, const Json& args);
Result<Json> load_older(Engine& engine, const Json& args);

// Addresses and aliases (rpc_arms_addresses.cpp).
Result<Json> from_options(Engine& engine, const Json& args);
Result<Json> address_settings(Engine& engine, const Json& args);
Result<Json> create_alias(Engine& engine, const Json& args);
Result<Json> remove_alias(Engine& engine, const Json& args);

// Inboxes of the domain (rpc_arms_inboxes.cpp).
Result<Json> inboxes(Engine& engine, const Json& args);
Result<Json> create_inbox(Engine& engine, const Json& args);
Result<Json> delete_address(Engine& engine, const Json& args);

// The workspace directory and request proxy (rpc_arms_contacts.cpp).
Result<Json> contacts_account(Engine& engine, const Json& args);
Result<Json> contact_audiences(Engine& engine, const Json& args);
Result<Json> contacts(Engine& engine, const Json& args);
Result<Json> companies(Engine& engine, const Json& args);
Result<Json> company(Engine& engine, const Json& args);
Result<Json> workspace_request(Engine& engine, const Json& args);

// Local message changes and scheduled sends (rpc_arms_changes.cpp).
Result<Json> set_flags(Engine& engine, const Json& args);
Result<Json> snooze(Engine& engine, const Json& args);
Result<Json> delete_forever(Engine& engine, const Json& args);
Result<Json> empty_trash(Engine& engine, const Json& args);
Result<Json> cancel_scheduled(Engine& engine, const Json& args);

// Templates and signatures (rpc_arms_templates.cpp).
Result<Json> templates(Engine& engine, const Json& args);
Result<Json> template_(Engine& engine, const Json& args);
Result<Json> template_preview(Engine& engine, const Json& args);
Result<Json> signature_preview(Engine& engine, const Json& args);
Result<Json> set_draft_template(Engine& engine, const Json& args);

// Recurring sends (rpc_arms_recurring.cpp).
Result<Json> recurring_list(Engine& engine, const Json& args);
Result<Json> recurring_get(Engine& engine, const Json& args);
Result<Json> recurring_preview(Engine& engine, const Json& args);
Result<Json> recurring_create(Engine& engine, const Json& args);
Result<Json> recurring_update(Engine& engine, const Json& args);
Result<Json> recurring_delete(Engine& engine, const Json& args);
Result<Json> recurring_skip(Engine& engine, const Json& args);
Result<Json> recurring_run(Engine& engine, const Json& args);

// Drafts on the device (rpc_arms_compose.cpp).
Result<Json> drafts(Engine& engine, const Json& args);
Result<Json> draft(Engine& engine, const Json& args);
Result<Json> save_draft(Engine& engine, const Json& args);
Result<Json> delete_draft(Engine& engine, const Json& args);
// New drafts, continued service drafts, files of the Files view (rpc_arms_compose_new.cpp).
Result<Json> new_draft(Engine& engine, const Json& args);
Result<Json> continue_draft(Engine& engine, const Json& args);
Result<Json> files_attachable(Engine& engine, const Json& args);
Result<Json> attach_from_files(Engine& engine, const Json& args);
// A draft's files from the device (rpc_arms_compose_attach.cpp).
Result<Json> attach(Engine& engine, const Json& args);
Result<Json> attach_bytes(Engine& engine, const Json& args);
Result<Json> remove_attachment(Engine& engine, const Json& args);
// The outbox (rpc_arms_outbox.cpp).
Result<Json> send(Engine& engine, const Json& args);
Result<Json> cancel_send(Engine& engine, const Json& args);
Result<Json> retry_send(Engine& engine, const Json& args);
Result<Json> outbox(Engine& engine, const Json& args);
Result<Json> validate_recipients(Engine& engine, const Json& args);
// Opening messages, parts, remote search and the image allow lists (rpc_arms_reading.cpp).
Result<Json> open_message(Engine& engine, const Json& args);
Result<Json> search_remote(Engine& engine, const Json& args);
Result<Json> allow_images(Engine& engine, const Json& args);
Result<Json> allowed_senders(Engine& engine, const Json& args);
Result<Json> remove_allowed_sender(Engine& engine, const Json& args);
Result<Json> download(Engine& engine, const Json& args);

// The files view (rpc_arms_files.cpp).
Result<Json> files_list(Engine& engine, const Json& args);
Result<Json> files_open(Engine& engine, const Json& args);
Result<Json> files_table(Engine& engine, const Json& args);

// The engine core: settings and diagnostics.
Result<Json> settings(Engine& engine, const Json& args);
Result<Json> set_setting(Engine& engine, const Json& args);
Result<Json> diagnostics(Engine& engine, const Json& args);
Result<Json> save_logs(Engine& engine, const Json& args);
Result<Json> report_error(Engine& engine, const Json& args);

// The mobile update feed (rpc_arms_app_update.cpp).
Result<Json> app_update(Engine& engine, const Json& args);
Result<Json> download_app_update(Engine& engine, const Json& args);

}  // namespace kw::rpc::arm
