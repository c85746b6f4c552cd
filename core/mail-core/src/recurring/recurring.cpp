// Recurring sends: argument checks, then one authenticated request each.
#include "recurring/recurring.hpp"

#include <algorithm>
#include <utility>

#include "auth/auth.hpp"
#include "kw_base/utf8.hpp"
#include "mail_core/rpc.hpp"

namespace kw::recurring {
namespace {

// Hex digits of either case and "-", compared as plain byte ranges, so the locale plays no part.
// Characters with a meaning in a path, such as "/", "?" and "%", fail.
bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Success passes through untouched; a failure goes through `adopt_missing_variables`. Create and
// update wrap their requests in it, the other calls don't.
template <class T>
Result<T> with_missing_variables(Result<T> result) {
  if (!result) return fail(adopt_missing_variables(std::move(result.error())));
  return result;
}

}  // namespace

// The length is measured after trimming, so a 64-byte id with blanks around it still passes. "
// 4f-A " gives "4f-A"; "4g" is refused for its "g". The result owns its bytes and doesn't depend
// on the caller's view.
Result<std::string> check_send_id(std::string_view id) {
  const std::string_view trimmed = utf8::trim_white_space(id);
  // The test for emptiness is needed: `all_of` is true for an empty range, so a blank id would
  // pass without it.
  const bool ok = !trimmed.empty() && trimmed.size() <= MAX_SEND_ID_BYTES &&
                  std::all_of(trimmed.begin(), trimmed.end(), is_id_char);
  if (!ok) return fail(rpc::bad_argument("id", "not a recurring send id"));
  return std::string(trimmed);
}

Result<Json> object_argument(const Json& value, std::string_view name) {
  if (!value.is_object()) return fail(rpc::bad_argument(name, "expected an object"));
  Json body = value;
  // Works on the copy, so the caller's value keeps its key. Erasing a key that isn't there does
  // nothing.
  body.erase("mailboxId");
  return body;
}

// Fields that are already set win over the detail. With no fields and a detail of {"missing":
// ["name", 3, "city"]}, the fields become "name" and "city".
ApiError adopt_missing_variables(ApiError failure) {
  // The last test guards the dereference of `detail` just below, so it has to come first.
  if (failure.code != "template_variables_missing" || !failure.fields.empty() || !failure.detail) return failure;
  // Points into `failure.detail`. The loop appends to `failure.fields` only, so the pointer stays
  // valid.
  const Json* missing = json::member(*failure.detail, "missing");
  if (missing == nullptr || !missing->is_array()) return failure;
  for (const auto& name : *missing) {
    if (name.is_string()) failure.fields.push_back(name.get<std::string>());
  }
  return failure;
}

// The token comes from `authed_send`, which may call the lambda a second time with a renewed one;
// the lambda must therefore not keep a token or use up what it captures.
Result<std::vector<api::RecurringSend>> recurring_list(Engine& engine, std::string_view account_id) {
  return auth::authed_send(engine, account_id,
                           [&](const std::string& token) { return api::recurring_sends(engine.api(), token); });
}

// A refused id returns before any request. The lambda holds `checked` by reference, which is fine
// because the call ends before this function does.
Result<api::RecurringSendDetail> recurring_get(Engine& engine, std::string_view account_id, std::string_view id) {
  auto checked = check_send_id(id);
  if (!checked) return fail(std::move(checked.error()));
  return auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::recurring_send(engine.api(), token, *checked); });
}

// Only the outer shape of the rule is tested here; its content goes to the service as given.
Result<api::RecurrencePreview> recurring_preview(Engine& engine, std::string_view account_id, const Json& rule) {
  auto body = object_argument(rule, "rule");
  if (!body) return fail(std::move(body.error()));
  return auth::authed_send(
      engine, account_id, [&](const std::string& token) { return api::recurring_preview(engine.api(), token, *body); });
}

// An "input" that isn't an object is refused locally. A refusal by the service may come back with
// its fields filled in from the detail.
Result<api::RecurringSend> recurring_create(Engine& engine, std::string_view account_id, const Json& input) {
  auto body = object_argument(input, "input");
  if (!body) return fail(std::move(body.error()));
  return with_missing_variables(auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::create_recurring_send(engine.api(), token, *body);
  }));
}

// The id is tested before the patch, so when both are bad the caller hears about the id.
Result<api::RecurringSend> recurring_update(Engine& engine, std::string_view account_id, std::string_view id,
                                            const Json& patch) {
  auto checked = check_send_id(id);
  if (!checked) return fail(std::move(checked.error()));
  auto body = object_argument(patch, "patch");
  if (!body) return fail(std::move(body.error()));
  return with_missing_variables(auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::update_recurring_send(engine.api(), token, *checked, *body);
  }));
}

// The request gets the trimmed id from `checked`, not the raw argument.
Result<api::RecurringDeleted> recurring_delete(Engine& engine, std::string_view account_id, std::string_view id) {
  auto checked = check_send_id(id);
  if (!checked) return fail(std::move(checked.error()));
  return auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::delete_recurring_send(engine.api(), token, *checked);
  });
}

// Answers with the recurring send as the service returns it, so the caller need not ask for it
// again.
Result<api::RecurringSend> recurring_skip(Engine& engine, std::string_view account_id, std::string_view id) {
  auto checked = check_send_id(id);
  if (!checked) return fail(std::move(checked.error()));
  return auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::skip_recurring_send(engine.api(), token, *checked);
  });
}

// The same id check as the other calls; the answer is a record of the started run, not the
// recurring send itself.
Result<api::RecurringRunStarted> recurring_run(Engine& engine, std::string_view account_id, std::string_view id) {
  auto checked = check_send_id(id);
  if (!checked) return fail(std::move(checked.error()));
  return auth::authed_send(engine, account_id, [&](const std::string& token) {
    return api::run_recurring_send(engine.api(), token, *checked);
  });
}

}  // namespace kw::recurring
