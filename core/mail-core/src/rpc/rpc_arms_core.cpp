// Arms of the engine core: settings, the diagnostics summary, the support export and error
// reports. All run inline.
#include "diagnostics/diagnostics_internal.hpp"
#include "rpc/rpc_arms.hpp"
#include "settings/settings.hpp"
#include "state/engine_internal.hpp"

namespace kw::rpc::arm {

// An empty store answers with an empty object, not null, because `out` starts as an object. Each
// value is moved out of the local result, which is not used afterwards.
Result<Json> settings(Engine& engine) {
  auto all = settings::all(engine.store());
  if (!all) return fail(all.error());
  Json out = Json::object();
  for (auto& [key, value] : *all) out[key] = std::move(value);
  return out;
}

// Success carries no data, so the page gets JSON null; a refusal from settings::change is passed
// on.
Result<Json> set_setting(Engine& engine, Text key, Text value) {
  if (auto r = settings::change(engine.store(), key, value); !r) return fail(r.error());
  return Json();
}

Result<Json> diagnostics(Engine& engine) { return Json(diagnostics::summary(engine.data_dir())); }

Result<Json> save_logs(Engine& engine, OptText path) {
  auto saved = diagnostics::save_logs(engine.data_dir(), path);
  if (!saved) return fail(saved.error());
  return Json(*saved);
}

Result<Json> report_error(Engine& engine, OptText source, Text message, OptText stack) {
  // A missing source is reported as "ui" and a missing stack as empty text, so the report gets
  // text for both.
  if (auto r = diagnostics::report_error(engine.state().api, engine.data_dir(), source.value_or("ui"), message,
                                         stack.value_or(""));
      !r) {
    return fail(r.error());
  }
  return Json();
}

}  // namespace kw::rpc::arm
