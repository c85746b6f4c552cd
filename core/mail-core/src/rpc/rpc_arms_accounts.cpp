// Arms of the account and sign-in methods.
#include "auth/auth.hpp"
#include "push/push.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"
#include "store/store.hpp"
#include "workspace/workspace.hpp"

namespace kw::rpc::arm {
namespace {

// The arguments beside the email of the sign-ins that may take a six-digit code.
struct CodeSignInArgs {
  std::string password;
  std::optional<std::string> code;
  bool ask_password = false;
};

Result<CodeSignInArgs> code_sign_in_args(const Json& args) {
  auto password = arg_opt_string(args, "password");
  if (!password) return fail(password.error());
  auto code = arg_opt_string(args, "code");
  if (!code) return fail(code.error());
  auto ask = arg_opt_bool(args, "askPassword");
  if (!ask) return fail(ask.error());
  return CodeSignInArgs{password->value_or(""), std::move(*code), ask->value_or(false)};
}

}  // namespace

Result<Json> accounts(Engine& engine, const Json&) { return as_json(auth::accounts(engine)); }

Result<Json> sign_in(Engine& engine, const Json& args) {
  auto address = arg_string(args, "address");
  if (!address) return fail(address.error());
  auto password = arg_string(args, "password");
  if (!password) return fail(password.error());
  auto ask = arg_opt_bool(args, "askPassword");
  if (!ask) return fail(ask.error());
  return as_json(auth::sign_in(engine, *address, *password, ask->value_or(false)));
}

Result<Json> sign_in_any(Engine& engine, const Json& args) {
  auto email = arg_opt_string(args, "email");
  if (!email) return fail(email.error());
  auto rest = code_sign_in_args(args);
  if (!rest) return fail(rest.error());
  return as_json(auth::sign_in_any(engine, email->value_or(""), rest->password, rest->code, rest->ask_password));
}

Result<Json> sign_in_workspace(Engine& engine, const Json& args) {
  auto email = arg_string(args, "email");
  if (!email) return fail(email.error());
  auto rest = code_sign_in_args(args);
  if (!rest) return fail(rest.error());
  return as_json(workspace::sign_in_workspace(engine, *email, rest->password, rest->code, rest->ask_password));
}

Result<Json> google_start(Engine& engine, const Json&) { return Json(workspace::google_start(engine)); }

Result<Json> apple_start(Engine& engine, const Json&) { return Json(workspace::apple_start(engine)); }

Result<Json> google_finish(Engine& engine, const Json& args) {
  auto ask = arg_opt_bool(args, "askPassword");
  if (!ask) return fail(ask.error());
  return as_json(workspace::google_finish(engine, ask->value_or(false)));
}

Result<Json> google_cancel(Engine& engine, const Json&) {
  workspace::google_cancel(engine);
  return Json();
}

Result<Json> google_wake(Engine& engine, const Json&) {
  workspace::google_wake(engine);
  return Json();
}

Result<Json> unsent_for(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto subjects = store::unsent_for(engine, *account);
  if (!subjects) return fail(std::move(subjects.error()));
  return Json(*subjects);
}

Result<Json> set_ask_password(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto ask = arg_bool(args, "ask");
  if (!ask) return fail(ask.error());
  return as_null(auth::set_ask_password(engine, *account, *ask));
}

Result<Json> set_notify(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto on = arg_bool(args, "on");
  if (!on) return fail(on.error());
  return as_null(store::set_notify(engine, *account, *on));
}

Result<Json> unlock(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto password = arg_string(args, "password");
  if (!password) return fail(password.error());
  return as_json(auth::unlock(engine, *account, *password));
}

Result<Json> sign_out(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_null(auth::sign_out(engine, *account));
}

Result<Json> devices(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  return as_json(auth::devices(engine, *account));
}

Result<Json> revoke_device(Engine& engine, const Json& args) {
  auto account = arg_string(args, "accountId");
  if (!account) return fail(account.error());
  auto device = arg_string(args, "deviceId");
  if (!device) return fail(device.error());
  return as_null(auth::revoke_device(engine, *account, *device));
}

Result<Json> set_push_token(Engine& engine, const Json& args) {
  auto platform = arg_string(args, "platform");
  if (!platform) return fail(platform.error());
  auto token = arg_string(args, "token");
  if (!token) return fail(token.error());
  auto registered = push::set_push_token(engine, *platform, *token);
  if (!registered) return fail(std::move(registered.error()));
  return Json{{"registered", *registered}};
}

Result<Json> clear_push_token(Engine& engine, const Json&) { return as_null(push::clear_push_token(engine)); }

Result<Json> push_received(Engine& engine, const Json& args) {
  auto picked = push::push_received(engine, arg_data(args));
  if (!picked) return fail(std::move(picked.error()));
  return Json{{"accountId", *picked ? Json(**picked) : Json()}};
}

}  // namespace kw::rpc::arm
