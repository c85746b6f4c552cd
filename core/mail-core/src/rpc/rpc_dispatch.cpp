#include <algorithm>
#include <chrono>

#include "auth/auth.hpp"
#include "kw_base/log.hpp"
#include "mail_core/rpc.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc {
namespace {

// Ordered by name length, then name, so selection looks only at names of the caller's length.
constexpr Arm ARMS[] = {
    {"", nullptr},  // sentinel, never selected (no method has an empty name)
    {"list", arm::list, arm::list_text},
    {"send", arm::send},
    {"draft", arm::draft},
    {"attach", arm::attach},
    {"drafts", arm::drafts},
    {"outbox", arm::outbox},
    {"search", arm::search, arm::search_text},
    {"signIn", arm::sign_in},
    {"snooze", arm::snooze},
    {"unlock", arm::unlock},
    {"company", arm::company},
    {"devices", arm::devices},
    {"inboxes", arm::inboxes},
    {"refresh", arm::refresh},
    {"setView", arm::set_view},
    {"signOut", arm::sign_out},
    {"accounts", arm::accounts},
    {"contacts", arm::contacts},
    {"download", arm::download},
    {"newDraft", arm::new_draft},
    {"saveLogs", arm::save_logs},
    {"setFlags", arm::set_flags},
    {"settings", arm::settings},
    {"template", arm::template_},
    {"appUpdate", arm::app_update},
    {"companies", arm::companies},
    {"filesList", arm::files_list},
    {"filesOpen", arm::files_open},
    {"loadOlder", arm::load_older},
    {"retrySend", arm::retry_send},
    {"saveDraft", arm::save_draft},
    {"setNotify", arm::set_notify},
    {"signInAny", arm::sign_in_any},
    {"templates", arm::templates},
    {"unsentFor", arm::unsent_for},
    {"appleStart", arm::apple_start},
    {"cancelSend", arm::cancel_send},
    {"emptyTrash", arm::empty_trash},
    {"filesTable", arm::files_table},
    {"googleWake", arm::google_wake},
    {"setSetting", arm::set_setting},
    {"allowImages", arm::allow_images},
    {"attachBytes", arm::attach_bytes},
    {"createAlias", arm::create_alias},
    {"createInbox", arm::create_inbox},
    {"deleteDraft", arm::delete_draft},
    {"diagnostics", arm::diagnostics},
    {"fromOptions", arm::from_options},
    {"googleStart", arm::google_start},
    {"openMessage", arm::open_message},
    {"removeAlias", arm::remove_alias},
    {"reportError", arm::report_error},
    {"googleCancel", arm::google_cancel},
    {"googleFinish", arm::google_finish},
    {"pushReceived", arm::push_received},
    {"recurringGet", arm::recurring_get},
    {"recurringRun", arm::recurring_run},
    {"revokeDevice", arm::revoke_device},
    {"searchRemote", arm::search_remote},
    {"setPushToken", arm::set_push_token},
    {"continueDraft", arm::continue_draft},
    {"deleteAddress", arm::delete_address},
    {"deleteForever", arm::delete_forever},
    {"recurringList", arm::recurring_list},
    {"recurringSkip", arm::recurring_skip},
    {"allowedSenders", arm::allowed_senders},
    {"clearPushToken", arm::clear_push_token},
    {"setAskPassword", arm::set_ask_password},
    {"addressSettings", arm::address_settings},
    {"attachFromFiles", arm::attach_from_files},
    {"cancelScheduled", arm::cancel_scheduled},
    {"contactsAccount", arm::contacts_account},
    {"filesAttachable", arm::files_attachable},
    {"recurringCreate", arm::recurring_create},
    {"recurringDelete", arm::recurring_delete},
    {"recurringUpdate", arm::recurring_update},
    {"signInWorkspace", arm::sign_in_workspace},
    {"templatePreview", arm::template_preview},
    {"contactAudiences", arm::contact_audiences},
    {"recurringPreview", arm::recurring_preview},
    {"removeAttachment", arm::remove_attachment},
    {"setDraftTemplate", arm::set_draft_template},
    {"signaturePreview", arm::signature_preview},
    {"workspaceRequest", arm::workspace_request},
    {"downloadAppUpdate", arm::download_app_update},
    {"validateRecipients", arm::validate_recipients},
    {"removeAllowedSender", arm::remove_allowed_sender},
};

constexpr bool arm_before(const Arm& a, const Arm& b) {
  return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}
static_assert(std::is_sorted(std::begin(ARMS), std::end(ARMS), arm_before), "arms must stay ordered");

}  // namespace

std::span<const Arm> arms() { return std::span<const Arm>(ARMS).subspan(1); }

namespace {

const Arm* find_arm(std::string_view method) {
  const auto table = arms();
  auto it = std::lower_bound(table.begin(), table.end(), method.size(),
                             [](const Arm& arm, std::size_t size) { return arm.name.size() < size; });
  for (; it != table.end() && it->name.size() == method.size(); ++it) {
    if (it->name == method) return &*it;
  }
  return nullptr;
}

}  // namespace

Result<Json> dispatch(Engine& engine, std::string_view method, const Json& args) {
  const Arm* arm = find_arm(method);
  if (arm == nullptr) return fail(unknown_method(method));
  return arm->run(engine, args);
}

Result<std::string> dispatch_text(Engine& engine, std::string_view method, const Json& args) {
  const Arm* arm = find_arm(method);
  if (arm == nullptr) return fail(unknown_method(method));
  if (arm->text != nullptr) return arm->text(engine, args);
  auto value = arm->run(engine, args);
  if (!value) return fail(std::move(value.error()));
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) {
  return elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(elapsed.count() / 1'000'000);
}

namespace {

// One call from the page, timed, logged and guarded.
template <class Dispatch>
auto page_call(std::string_view method, Dispatch&& dispatched) -> decltype(dispatched()) {
  const auth::PageCall from_page;
  const auto start = std::chrono::steady_clock::now();
  auto result = error::guard("rpc", method, dispatched);
  log_call(method, whole_ms(std::chrono::steady_clock::now() - start), result ? nullptr : &result.error());
  return result;
}

}  // namespace

Result<Json> call(Engine& engine, std::string_view method, Json args) {
  return page_call(method, [&] { return dispatch(engine, method, args); });
}

Result<std::string> call_text(Engine& engine, std::string_view method, Json args) {
  return page_call(method, [&] { return dispatch_text(engine, method, args); });
}

void log_call(std::string_view method, std::uint64_t ms, const Result<Json>& result) {
  log_call(method, ms, result ? nullptr : &result.error());
}

void log_call(std::string_view method, std::uint64_t ms, const ApiError* failure) {
  if (failure == nullptr) {
    KW_DEBUG(LOG_TARGET, "call", {"method", method}, {"ms", ms});
  } else if (const ApiError& e = *failure; e.kind == ErrorKind::Network || e.kind == ErrorKind::Server) {
    KW_WARN(LOG_TARGET, "call failed", {"method", method}, {"ms", ms}, {"code", e.code}, {"reason", e.message});
  } else {
    KW_INFO(LOG_TARGET, "call refused", {"method", method}, {"ms", ms}, {"code", e.code}, {"reason", e.message});
  }
}

MailAnswer mail(Engine& engine, Json payload) {
  auto request = read_mail_request(std::move(payload));
  if (!request) return MailAnswer{MailAnswer::Kind::Rejected, Json(), std::move(request.error())};
  if (!is_mail_method(request->method)) {
    return MailAnswer{MailAnswer::Kind::Err, error::envelope(unknown_method(request->method)), {}};
  }
  auto result = call_text(engine, request->method, std::move(request->args));
  if (!result) return MailAnswer{MailAnswer::Kind::Err, error::envelope(result.error()), {}};
  return MailAnswer{MailAnswer::Kind::Ok, Json(), std::move(*result)};
}

}  // namespace kw::rpc
