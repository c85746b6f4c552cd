// Arms of the engine core: settings, the diagnostics summary, the support export and error
// reports. All run inline.
#include "diagnostics/diagnostics_internal.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"
#include "settings/settings.hpp"
#include "state/engine_internal.hpp"

namespace kw::rpc::arm {

Result<Json> settings(Engine& engine, const Json&) {
  auto all = settings::all(engine.store());
  if (!all) return fail(all.error());
  Json out = Json::object();
  for (auto& [key, value] : *all) out[key] = std::move(value);
  return out;
}

Result<Json> set_setting(Engine& engine, const Json& args) {
  auto key = arg_string(args, "key");
  if (!key) return fail(key.error());
  auto value = arg_string(args, "value");
  if (!value) return fail(value.error());
  if (auto r = settings::change(engine.store(), *key, *value); !r) return fail(r.error());
  return Json();
}

Result<Json> diagnostics(Engine& engine, const Json&) { return Json(diagnostics::summary(engine.data_dir())); }

Result<Json> save_logs(Engine& engine, const Json& args) {
  auto path = arg_opt_string(args, "path");
  if (!path) return fail(path.error());
  auto saved = diagnostics::save_logs(engine.data_dir(), *path);
  if (!saved) return fail(saved.error());
  return Json(*saved);
}

Result<Json> report_error(Engine& engine, const Json& args) {
  auto source = arg_opt_string(args, "source");
  if (!source) return fail(source.error());
  auto message = arg_string(args, "message");
  if (!message) return fail(message.error());
  auto stack = arg_opt_string(args, "stack");
  if (!stack) return fail(stack.error());
  if (auto r = diagnostics::report_error(engine.state().api, engine.data_dir(), source->value_or("ui"), *message,
                                         stack->value_or(""));
      !r) {
    return fail(r.error());
  }
  return Json();
}

}  // namespace kw::rpc::arm
