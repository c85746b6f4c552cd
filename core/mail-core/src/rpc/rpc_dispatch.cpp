/*
 * Turns a method name and JSON arguments into a call on the engine, driven by one table fixed at
 * compile time. Each row joins a name, its argument readers and its arm; the allow-list, the
 * lookup and the method description are all derived from the rows. A payload enters through mail,
 * which checks it and the name, then passes through call_text, page_call and dispatch_text. There
 * find_arm picks the row, and the row's invoke reads the arguments in order before running the
 * arm. Failures come back as ApiError values, and page_call logs the outcome of each call it runs.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <tuple>
#include <type_traits>

#include "auth/auth.hpp"
#include "changes/changes.hpp"
#include "compose/compose.hpp"
#include "compose/compose_files.hpp"
#include "contacts/contacts.hpp"
#include "inboxes/inboxes.hpp"
#include "kw_base/log.hpp"
#include "list/list.hpp"
#include "mail_core/rpc.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc {
namespace {

// The table and its pieces have a namespace of their own: this file is compiled in a batch with
// others, which must not see the readers' short names.
namespace method_table {

// ---- The readers of the method table's arguments
//
// Each kind of argument is a reader of rpc_args.hpp behind a type: `type` is what the arm
// receives, `read` reads it under the row's key.

template <class T, Result<T> (*Read)(const Json& args, std::string_view key)>
struct Kind {
  using type = T;
  // Only this part of a kind is stored in a row; the reader itself lives in the type, where invoke
  // picks it up.
  ArgSpec spec;
  static Result<T> read(const Json& args, std::string_view key) { return Read(args, key); }
};

// Runs a reader for its refusal alone and drops the value. Without T in its signature, each
// instance has the same function type, so ArgSpec can point to the check of any reader.
template <class T, Result<T> (*Read)(const Json&, std::string_view)>
Result<void> check(const Json& args, std::string_view key) {
  auto read = Read(args, key);
  if (!read) return fail(std::move(read.error()));
  return {};
}

// `type` and `required` only describe the argument. Whether a missing or null value is refused is
// decided by Read alone, so a row's description stays true only while the two agree.
template <class T, Result<T> (*Read)(const Json&, std::string_view)>
constexpr Kind<T, Read> kind(std::string_view key, std::string_view type, bool required) {
  // The spec keeps views of the key and type, not copies, so both must be string literals or other
  // text that lives as long as the table.
  return {{key, type, required, &check<T, Read>}};
}

// Readers whose key is part of their name in rpc_args.hpp, and readers that never refuse.
Result<std::uint64_t> read_index(const Json& args, std::string_view) { return arg_index(args); }
Result<std::uint64_t> read_build(const Json& args, std::string_view) { return arg_build(args); }
Result<std::optional<std::map<std::string, std::string>>> read_variables(const Json& args, std::string_view) {
  return arg_variables(args);
}
// arg_data returns a plain optional and cannot refuse; the wrapper gives it the Result signature
// that Kind asks for. read_value does the same for arg_value.
Result<std::optional<Json>> read_data(const Json& args, std::string_view) { return arg_data(args); }
Result<std::optional<std::uint32_t>> read_limit(const Json& args, std::string_view) { return arg_limit(args); }
Result<std::optional<std::uint64_t>> read_undo_ms(const Json& args, std::string_view) { return arg_undo_ms(args); }
Result<Json> read_value(const Json& args, std::string_view key) { return arg_value(args, key); }
Result<std::vector<std::string>> read_texts(const Json& args, std::string_view key) {
  return arg_string_list(args, key);
}
// The limit has to be built into a function of its own, since a reader is given only the arguments
// and the key.
Result<std::vector<std::string>> read_ids(const Json& args, std::string_view key) {
  return arg_string_list(args, key, changes::MAX_IDS);
}
// Either step can refuse: first a value that is missing or not a string, then text that does not
// decode. The result is still a std::string, but it holds raw bytes, which may include zero bytes.
Result<std::string> read_base64(const Json& args, std::string_view key) {
  auto text = arg_string(args, key);
  if (!text) return fail(std::move(text.error()));
  return decode_attach_bytes(*text);
}
// The record readers name their own key ("query", "view", ...): the table test checks that each
// row's key is the one its reader reads.
template <class T, Result<T> (*Read)(const Json& args)>
Result<T> read_record(const Json& args, std::string_view) {
  return Read(args);
}

namespace arg {
constexpr auto text(std::string_view key) { return kind<std::string, &arg_string>(key, "text", true); }
// A missing key and an explicit null both read as no value; any other value that is not a string
// is still refused.
constexpr auto opt_text(std::string_view key) {
  return kind<std::optional<std::string>, &arg_opt_string>(key, "text?", false);
}
constexpr auto flag(std::string_view key) { return kind<bool, &arg_bool>(key, "bool", true); }
constexpr auto opt_flag(std::string_view key) { return kind<std::optional<bool>, &arg_opt_bool>(key, "bool?", false); }
constexpr auto json(std::string_view key) { return kind<Json, &read_value>(key, "JSON", false); }
constexpr auto texts(std::string_view key) { return kind<std::vector<std::string>, &read_texts>(key, "texts", true); }
// A list of message ids, at most changes::MAX_IDS of them.
constexpr auto ids(std::string_view key) { return kind<std::vector<std::string>, &read_ids>(key, "texts", true); }
constexpr auto opt_texts(std::string_view key) {
  return kind<std::optional<std::vector<std::string>>, &arg_opt_string_list>(key, "texts?", false);
}
constexpr auto opt_i64(std::string_view key) {
  return kind<std::optional<std::int64_t>, &arg_opt_i64>(key, "int64?", false);
}
// The text under `key`, decoded as strict base64: the arm receives the bytes.
constexpr auto base64(std::string_view key) { return kind<std::string, &read_base64>(key, "text", true); }
// This and the constants below take no key because their readers look up a fixed one. The key
// written here is what the description shows, so it must be the same word.
constexpr auto index = kind<std::uint64_t, &read_index>("index", "index", true);
constexpr auto build = kind<std::uint64_t, &read_build>("build", "build", true);
constexpr auto variables =
    kind<std::optional<std::map<std::string, std::string>>, &read_variables>("variables", "variables", false);
constexpr auto data = kind<std::optional<Json>, &read_data>("data", "data", false);
constexpr auto limit = kind<std::optional<std::uint32_t>, &read_limit>("limit", "limit", false);
constexpr auto undo_ms = kind<std::optional<std::uint64_t>, &read_undo_ms>("undoMs", "undoMs", false);
// `required` is false only for the contacts row, whose reader accepts a missing query and gives an
// empty optional.
template <class T, Result<T> (*Read)(const Json&)>
constexpr auto record(std::string_view key, std::string_view type, bool required = true) {
  return kind<T, &read_record<T, Read>>(key, type, required);
}
}  // namespace arg

// ---- Rows

// Reads the arguments of kinds K under the row's keys, in order (the first refusal ends the call),
// and runs `Fn` with them.
template <auto Fn, class... K>
auto invoke(Engine& engine, const Json& args, std::span<const ArgSpec> specs)
    -> decltype(Fn(engine, std::declval<typename K::type>()...)) {
  // The index sequence pairs each kind with its place in the row. For snooze, index 0 reads "ids"
  // as a list and index 1 reads "until" as an optional integer.
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(Fn(engine, std::declval<typename K::type>()...)) {
    // The optionals let the values arrive one at a time without a default constructor. The tuple
    // also keeps them alive until Fn returns, which matters to an arm that only refers to its
    // arguments.
    std::tuple<std::optional<typename K::type>...> read;
    std::optional<ApiError> refused;
    // The attribute is for rows without arguments, where the fold below is empty and the lambda is
    // not used.
    [[maybe_unused]] auto one = [&]<std::size_t J>() {
      // `specs` must be the list of the same row as K..., or the index could run past its end or a
      // value be read under the wrong key. Both dispatch functions pass arm->args() for this
      // reason.
      auto value = std::tuple_element_t<J, std::tuple<K...>>::read(args, specs[J].key);
      if (!value) {
        refused.emplace(std::move(value.error()));
        return false;
      }
      std::get<J>(read).emplace(std::move(*value));
      return true;
    };
    // The fold runs from left to right and stops at the first false. For signIn, a bad "address"
    // is reported and "password" is not read. With no arguments the fold is true and the arm runs
    // at once. `refused` is set whenever the fold is false, so the dereference holds.
    if (!(one.template operator()<I>() && ...)) return fail(std::move(*refused));
    // Every optional is filled by now, because every reader returned true.
    return Fn(engine, std::move(*std::get<I>(read))...);
  }(std::index_sequence_for<K...>{});
}

// The row of method `name`: its arm `Run` (and `Text`, the arm writing its answer as text) takes
// the engine, then one parameter per argument, of the type the argument's reader gives.
template <auto Run, auto Text = nullptr, class... K>
constexpr Arm method(std::string_view name, K... args) {
  static_assert(sizeof...(K) <= MAX_ARGS, "raise MAX_ARGS");
  // The specs fill the slots from the front in the order written, and the count says how many are
  // in use: 3 for send, 0 for drafts.
  Arm arm{name, {args.spec...}, sizeof...(K), &invoke<Run, K...>, nullptr};
  // The test must be made at compile time, as invoke cannot be instantiated with a null pointer in
  // place of a function. Rows without a text arm keep the null set above, which dispatch_text
  // looks for.
  if constexpr (!std::is_null_pointer_v<decltype(Text)>) arm.text = &invoke<Text, K...>;
  return arm;
}

using namespace arg;

// Every method the door serves, in the allow-list's order, with its arguments in reading order.
constexpr Arm METHODS[] = {
    method<arm::accounts>("accounts"),
    method<arm::sign_in>("signIn", text("address"), text("password"), opt_flag("askPassword")),
    method<arm::sign_in_any>("signInAny", opt_text("email"), opt_text("password"), opt_text("code"),
                             opt_flag("askPassword")),
    method<arm::sign_in_workspace>("signInWorkspace", text("email"), opt_text("password"), opt_text("code"),
                                   opt_flag("askPassword")),
    method<arm::google_start>("googleStart"),
    method<arm::apple_start>("appleStart"),
    method<arm::google_finish>("googleFinish", opt_flag("askPassword")),
    method<arm::google_cancel>("googleCancel"),
    method<arm::google_wake>("googleWake"),
    method<arm::unlock>("unlock", text("accountId"), text("password")),
    method<arm::sign_out>("signOut", text("accountId")),
    method<arm::unsent_for>("unsentFor", text("accountId")),
    method<arm::set_ask_password>("setAskPassword", text("accountId"), flag("ask")),
    method<arm::set_notify>("setNotify", text("accountId"), flag("on")),
    method<arm::devices>("devices", text("accountId")),
    method<arm::revoke_device>("revokeDevice", text("accountId"), text("deviceId")),
    method<arm::set_push_token>("setPushToken", text("platform"), text("token")),
    method<arm::clear_push_token>("clearPushToken"),
    method<arm::push_received>("pushReceived", data),
    method<arm::from_options>("fromOptions"),
    method<arm::address_settings>("addressSettings", text("accountId")),
    method<arm::create_alias>("createAlias", text("accountId"), text("localPart")),
    method<arm::remove_alias>("removeAlias", text("accountId"), text("aliasId")),
    method<arm::list, arm::list_text>("list", record<ListQuery, &ListQuery::deserialize>("query", "ListQuery")),
    method<arm::open_message>("openMessage", text("id"), opt_flag("embedParts")),
    method<arm::refresh>("refresh", opt_text("accountId"), opt_text("folder")),
    method<arm::load_older>("loadOlder", opt_text("accountId"), text("folder")),
    method<arm::set_view>("setView", record<ViewState, &ViewState::deserialize>("view", "ViewState")),
    method<arm::search, arm::search_text>("search", text("text"), opt_text("accountId"), opt_text("folder")),
    method<arm::search_remote>("searchRemote", text("text"), opt_text("accountId"), opt_text("folder")),
    method<arm::set_flags>("setFlags", ids("ids"),
                           record<FlagChange, &FlagChange::deserialize>("change", "FlagChange")),
    method<arm::snooze>("snooze", ids("ids"), opt_i64("until")),
    method<arm::delete_forever>("deleteForever", text("id"), opt_flag("conversation")),
    method<arm::empty_trash>("emptyTrash", text("accountId")),
    method<arm::allow_images>("allowImages", text("id"), opt_flag("alwaysForSender")),
    method<arm::allowed_senders>("allowedSenders"),
    method<arm::remove_allowed_sender>("removeAllowedSender", text("sender")),
    method<arm::download>("download", text("messageId"), text("partId")),
    method<arm::drafts>("drafts"),
    method<arm::draft>("draft", text("id")),
    method<arm::new_draft>("newDraft", opt_text("accountId"), opt_text("mode"), opt_text("sourceId")),
    method<arm::save_draft>("saveDraft", record<compose::Draft, &compose::Draft::from_args>("draft", "Draft")),
    method<arm::delete_draft>("deleteDraft", text("id")),
    method<arm::continue_draft>("continueDraft", text("id")),
    method<arm::attach>("attach", text("draftId"), text("path")),
    method<arm::attach_bytes>("attachBytes", base64("base64"), text("draftId"), text("filename")),
    method<arm::remove_attachment>("removeAttachment", text("draftId"), index),
    method<arm::send>("send", text("draftId"), undo_ms, opt_i64("sendAt")),
    method<arm::cancel_send>("cancelSend", text("outboxId")),
    method<arm::cancel_scheduled>("cancelScheduled", text("messageId")),
    method<arm::retry_send>("retrySend", text("outboxId")),
    method<arm::outbox>("outbox"),
    method<arm::settings>("settings"),
    method<arm::set_setting>("setSetting", text("key"), text("value")),
    method<arm::validate_recipients>("validateRecipients", texts("to"), opt_texts("cc"), opt_texts("bcc")),
    method<arm::inboxes>("inboxes", text("accountId")),
    method<arm::create_inbox>("createInbox", text("accountId"),
                              record<NewInbox, &NewInbox::deserialize>("inbox", "NewInbox")),
    method<arm::delete_address>("deleteAddress", text("accountId"), text("confirm")),
    method<arm::templates>("templates", text("accountId")),
    method<arm::template_>("template", text("accountId"), text("id")),
    method<arm::template_preview>("templatePreview", text("accountId"), text("id"), variables, opt_text("subject")),
    method<arm::signature_preview>("signaturePreview", text("accountId"), text("address")),
    method<arm::contacts_account>("contactsAccount", opt_text("accountId")),
    method<arm::contact_audiences>("contactAudiences", opt_text("accountId")),
    method<arm::contacts>(
        "contacts", opt_text("accountId"),
        record<std::optional<ContactsQuery>, &ContactsQuery::deserialize>("query", "ContactsQuery", false)),
    method<arm::companies>("companies", opt_text("accountId"), opt_text("q")),
    method<arm::company>("company", opt_text("accountId"), text("id")),
    method<arm::workspace_request>(
        "workspaceRequest", opt_text("accountId"),
        record<WorkspaceRequest, &WorkspaceRequest::deserialize>("request", "WorkspaceRequest")),
    method<arm::set_draft_template>("setDraftTemplate", text("draftId"), opt_text("templateId")),
    method<arm::recurring_list>("recurringList", text("accountId")),
    method<arm::recurring_get>("recurringGet", text("accountId"), text("id")),
    method<arm::recurring_preview>("recurringPreview", text("accountId"), json("rule")),
    method<arm::recurring_create>("recurringCreate", text("accountId"), json("input")),
    method<arm::recurring_update>("recurringUpdate", text("accountId"), text("id"), json("patch")),
    method<arm::recurring_delete>("recurringDelete", text("accountId"), text("id")),
    method<arm::recurring_skip>("recurringSkip", text("accountId"), text("id")),
    method<arm::recurring_run>("recurringRun", text("accountId"), text("id")),
    method<arm::files_list>("filesList", text("accountId"), opt_text("kind"), opt_text("q"), opt_text("cursor"), limit),
    method<arm::files_open>("filesOpen", text("accountId"), text("partId"), opt_text("filename")),
    method<arm::files_table>("filesTable", text("accountId"), text("partId"), opt_text("filename")),
    method<arm::files_attachable>("filesAttachable", text("accountId")),
    method<arm::attach_from_files>("attachFromFiles", text("draftId"),
                                   record<std::vector<PickedFile>, &PickedFile::deserialize>("files", "PickedFile[]")),
    method<arm::diagnostics>("diagnostics"),
    method<arm::save_logs>("saveLogs", opt_text("path")),
    method<arm::report_error>("reportError", opt_text("source"), text("message"), opt_text("stack")),
    method<arm::app_update>("appUpdate", text("platform"), build, opt_text("channel"), opt_text("feed")),
    method<arm::download_app_update>("downloadAppUpdate", build, opt_text("channel"), opt_text("feed")),
};

}  // namespace method_table

using method_table::METHODS;
constexpr std::size_t METHOD_COUNT = std::size(METHODS);

// The allow-list: the table's names in its order.
constexpr auto NAMES = [] {
  // Copying the names from the rows keeps the allow-list in step: a new row is listed without a
  // second edit.
  std::array<std::string_view, METHOD_COUNT> names{};
  for (std::size_t i = 0; i < METHOD_COUNT; ++i) names[i] = METHODS[i].name;
  return names;
}();

// Length decides first and the alphabet only breaks ties, so "list" comes before "draft" although
// d sorts before l.
constexpr bool name_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The lookup: the rows ordered by name length, then name, so selection looks only at names of the
// caller's length.
constexpr auto BY_LENGTH = [] {
  // Holds row numbers, not names. They start as 0, 1, 2 and so on and are then sorted by the names
  // they stand for, which puts "list" first, "send" second and "draft" third.
  std::array<std::uint8_t, METHOD_COUNT> order{};
  std::iota(order.begin(), order.end(), std::uint8_t{0});
  std::sort(order.begin(), order.end(), [](std::uint8_t a, std::uint8_t b) { return name_before(NAMES[a], NAMES[b]); });
  return order;
}();
// With at most 255 rows the highest number is 254, which fits in a byte. Past 256 rows the
// numbering would wrap to 0 and some rows could no longer be found.
static_assert(METHOD_COUNT <= 0xFF, "the lookup holds row numbers as bytes");
static_assert(
    [] {
      for (std::size_t i = 1; i < METHOD_COUNT; ++i) {
        // Comparing neighbours is enough, because sorting puts equal names next to each other.
        // Without this check a doubled name would compile, and one of its rows would not be
        // reached.
        if (NAMES[BY_LENGTH[i - 1]] == NAMES[BY_LENGTH[i]]) return false;
      }
      // The shortest name is first, so if it is not empty, none is.
      return NAMES[BY_LENGTH[0]].size() > 0;
    }(),
    "method names are unique and not empty");

// Returns a pointer into the constant table, valid for the whole run, or null for an unknown name.
// For "send" the search lands on "list", the first name of length 4, and the loop finds the match
// one step later.
const Arm* find_arm(std::string_view method) {
  // Compares lengths only, which works because length is the main sort key. If name_before
  // changes, this search must change with it.
  auto it = std::lower_bound(BY_LENGTH.begin(), BY_LENGTH.end(), method.size(),
                             [](std::uint8_t row, std::size_t size) { return NAMES[row].size() < size; });
  // The end test comes first: a name longer than all the others leaves `it` at the end, where it
  // must not be dereferenced.
  for (; it != BY_LENGTH.end() && NAMES[*it].size() == method.size(); ++it) {
    if (NAMES[*it] == method) return &METHODS[*it];
  }
  return nullptr;
}

}  // namespace

// constinit guarantees that the span is set up at compile time, so static initialisers in other
// source files can already use it.
constinit const std::span<const std::string_view> MAIL_METHODS{NAMES};

std::span<const Arm> arms() { return METHODS; }

// Built from the rows that serve the calls, so names, argument order and types are those of the
// table itself.
Json describe_methods() {
  Json methods = Json::array();
  for (const Arm& arm : METHODS) {
    Json args = Json::array();
    for (const ArgSpec& spec : arm.args()) {
      args.push_back(Json{{"name", spec.key}, {"type", spec.type}, {"required", spec.required}});
    }
    methods.push_back(Json{{"name", arm.name}, {"args", std::move(args)}});
  }
  return methods;
}

// Looks up and runs the arm without the guard, timing or log line that call adds. An unknown name
// is refused before any argument is read.
Result<Json> dispatch(Engine& engine, std::string_view method, const Json& args) {
  const Arm* arm = find_arm(method);
  if (arm == nullptr) return fail(unknown_method(method));
  return arm->run(engine, args, arm->args());
}

Result<std::string> dispatch_text(Engine& engine, std::string_view method, const Json& args) {
  const Arm* arm = find_arm(method);
  if (arm == nullptr) return fail(unknown_method(method));
  // Only the list and search rows have a text arm. The other methods run their normal arm, and its
  // JSON is written out below.
  if (arm->text != nullptr) return arm->text(engine, args, arm->args());
  auto value = arm->run(engine, args, arm->args());
  if (!value) return fail(std::move(value.error()));
  // An indent of -1 gives compact output on one line. The replace handler writes U+FFFD for bytes
  // that are not valid UTF-8, where the library's default would throw and lose the whole answer.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Rounds down: 1,999,999 ns gives 1 and 999,999 ns gives 0. Zero and negative times give 0 before
// the cast, which would turn a negative count into a huge number.
std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) {
  return elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(elapsed.count() / 1'000'000);
}

namespace {

// One call from the page, timed, logged and guarded.
template <class Dispatch>
auto page_call(std::string_view method, Dispatch&& dispatched) -> decltype(dispatched()) {
  // Declared first and so destroyed last: the mark covers the dispatch and the log line alike. It
  // must stay a named variable, since a temporary would end on this line.
  const auth::PageCall from_page;
  // The steady clock is not moved by changes to the system time, so a clock adjustment during a
  // call does not distort the measured time.
  const auto start = std::chrono::steady_clock::now();
  auto result = error::guard("rpc", method, dispatched);
  // Logging comes after the guard, so failures get a line as well as successes. Passing a pointer
  // to the error lets JSON and text results share one log function; the pointer stays valid
  // because `result` outlives the call.
  log_call(method, whole_ms(std::chrono::steady_clock::now() - start), result ? nullptr : &result.error());
  return result;
}

}  // namespace

// The lambda refers to the parameters instead of copying them, which holds because page_call has
// its result before this function returns.
Result<Json> call(Engine& engine, std::string_view method, Json args) {
  return page_call(method, [&] { return dispatch(engine, method, args); });
}

Result<std::string> call_text(Engine& engine, std::string_view method, Json args) {
  return page_call(method, [&] { return dispatch_text(engine, method, args); });
}

void log_call(std::string_view method, std::uint64_t ms, const Result<Json>& result) {
  log_call(method, ms, result ? nullptr : &result.error());
}

// A null `failure` means the call succeeded. Success is logged at debug level, network and server
// errors as warnings and every other refusal as information, so ordinary refusals do not raise
// warnings.
void log_call(std::string_view method, std::uint64_t ms, const ApiError* failure) {
  if (failure == nullptr) {
    KW_DEBUG(LOG_TARGET, "call", {"method", method}, {"ms", ms});
  } else if (const ApiError& e = *failure; e.kind == ErrorKind::Network || e.kind == ErrorKind::Server) {
    KW_WARN(LOG_TARGET, "call failed", {"method", method}, {"ms", ms}, {"code", e.code}, {"reason", e.message});
  } else {
    // `e` is declared in the condition of the else-if and is still in scope in this branch.
    KW_INFO(LOG_TARGET, "call refused", {"method", method}, {"ms", ms}, {"code", e.code}, {"reason", e.message});
  }
}

// Gives one of three outcomes. Rejected means that the payload could not be read as a request and
// carries a reason; Err carries an error envelope as JSON; Ok carries the answer as finished text,
// with the JSON slot left null.
MailAnswer mail(Engine& engine, Json payload) {
  auto request = read_mail_request(std::move(payload));
  if (!request) return MailAnswer{MailAnswer::Kind::Rejected, Json(), std::move(request.error())};
  // The name is tested before call_text, so an unknown method gets its envelope here without being
  // timed or logged as a call.
  if (!is_mail_method(request->method)) {
    return MailAnswer{MailAnswer::Kind::Err, error::envelope(unknown_method(request->method)), {}};
  }
  // Only the arguments are moved out; the method name is still needed by reference during the
  // call.
  auto result = call_text(engine, request->method, std::move(request->args));
  if (!result) return MailAnswer{MailAnswer::Kind::Err, error::envelope(result.error()), {}};
  return MailAnswer{MailAnswer::Kind::Ok, Json(), std::move(*result)};
}

}  // namespace kw::rpc
