/*
 * Reads the settings table into a map and writes single values, where a change to
 * "share_diagnostics" also switches the running diagnostics flag once the write has succeeded.
 */
#include "settings/settings.hpp"

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/log.hpp"

namespace kw::settings {

Result<std::map<std::string, std::string>> all(store::Store& store) {
  auto db = store.db();
  std::map<std::string, std::string> out;
  auto read = db.each("SELECT key, value FROM settings", [&](const store::Statement& row) {
    auto key = row.text(0);
    auto value = row.text(1);
    if (key && value) out.insert_or_assign(std::move(*key), std::move(*value));
  });
  // A read that fails midway returns the error and drops the rows gathered so far.
  if (!read) return fail(read.error());
  return out;
}

Result<void> change(store::Store& store, std::string_view key, std::string_view value) {
  {
    // The inner block ends the database handle's life before the flag is switched and logged.
    auto db = store.db();
    if (auto ok = store::set_setting(db, key, value); !ok) return ok;
  }
  if (key == "share_diagnostics") {
    const bool on = is_on(std::string(value));
    diagnostics::swap_sharing(on);
    KW_INFO(LOG_TARGET, "share diagnostics changed", {"on", on});
  }
  return {};
}

bool is_on(const std::optional<std::string>& value) { return value && *value == "on"; }

}  // namespace kw::settings
