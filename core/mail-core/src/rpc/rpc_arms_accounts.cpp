// Arms of the account and sign-in methods.
#include "auth/auth.hpp"
#include "push/push.hpp"
#include "rpc/rpc_arms.hpp"
#include "store/store.hpp"
#include "workspace/workspace.hpp"

namespace kw::rpc::arm {

// Passes account, sign-in and push calls to the auth, workspace, store and push modules and turns
// each outcome into the call's answer. Arguments arrive already read and typed, so the arms mainly
// fill in defaults for optional ones and shape the result. A failed Result is handed on with its
// error unchanged; success gives the value as JSON, or null where there is none.
Result<Json> accounts(Engine& engine) { return as_json(auth::accounts(engine)); }

Result<Json> sign_in(Engine& engine, Text address, Text password, std::optional<bool> ask_password) {
  return as_json(auth::sign_in(engine, address, password, ask_password.value_or(false)));
}

Result<Json> sign_in_any(Engine& engine, OptText email, OptText password, OptText code,
                         std::optional<bool> ask_password) {
  // A missing email or password becomes empty text, so the operation cannot tell it from one sent
  // as "". The code stays optional and keeps that difference.
  return as_json(
      auth::sign_in_any(engine, email.value_or(""), password.value_or(""), code, ask_password.value_or(false)));
}

Result<Json> sign_in_workspace(Engine& engine, Text email, OptText password, OptText code,
                               std::optional<bool> ask_password) {
  return as_json(
      workspace::sign_in_workspace(engine, email, password.value_or(""), code, ask_password.value_or(false)));
}

// The value is written directly, without a failure branch, so this arm itself never answers with
// an error.
Result<Json> google_start(Engine& engine) { return Json(workspace::google_start(engine)); }

Result<Json> apple_start(Engine& engine) { return Json(workspace::apple_start(engine)); }

Result<Json> google_finish(Engine& engine, std::optional<bool> ask_password) {
  return as_json(workspace::google_finish(engine, ask_password.value_or(false)));
}

Result<Json> google_cancel(Engine& engine) {
  // Nothing is read back from the call, so the answer is null whatever it found to cancel.
  workspace::google_cancel(engine);
  return Json();
}

Result<Json> google_wake(Engine& engine) {
  workspace::google_wake(engine);
  return Json();
}

Result<Json> unsent_for(Engine& engine, Text account_id) {
  auto subjects = store::unsent_for(engine, account_id);
  if (!subjects) return fail(std::move(subjects.error()));
  return Json(*subjects);
}

Result<Json> set_ask_password(Engine& engine, Text account_id, bool ask) {
  return as_null(auth::set_ask_password(engine, account_id, ask));
}

Result<Json> set_notify(Engine& engine, Text account_id, bool on) {
  return as_null(store::set_notify(engine, account_id, on));
}

Result<Json> unlock(Engine& engine, Text account_id, Text password) {
  return as_json(auth::unlock(engine, account_id, password));
}

Result<Json> sign_out(Engine& engine, Text account_id) { return as_null(auth::sign_out(engine, account_id)); }

Result<Json> devices(Engine& engine, Text account_id) { return as_json(auth::devices(engine, account_id)); }

Result<Json> revoke_device(Engine& engine, Text account_id, Text device_id) {
  return as_null(auth::revoke_device(engine, account_id, device_id));
}

Result<Json> set_push_token(Engine& engine, Text platform, Text token) {
  auto registered = push::set_push_token(engine, platform, token);
  if (!registered) return fail(std::move(registered.error()));
  return Json{{"registered", *registered}};
}

Result<Json> clear_push_token(Engine& engine) { return as_null(push::clear_push_token(engine)); }

Result<Json> push_received(Engine& engine, std::optional<Json> data) {
  auto picked = push::push_received(engine, std::move(data));
  if (!picked) return fail(std::move(picked.error()));
  // The first dereference opens the Result, the second the optional inside it. With nothing picked
  // the key is still present, as {"accountId": null}.
  return Json{{"accountId", *picked ? Json(**picked) : Json()}};
}

}  // namespace kw::rpc::arm
