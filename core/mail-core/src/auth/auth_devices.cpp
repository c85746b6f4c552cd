// The device sessions of a mailbox: listing them and ending one.
#include "auth/auth.hpp"
#include "kw_base/json.hpp"

namespace kw::auth {
namespace {

// Gives the stored session id of this device, or an empty optional when none is stored. The
// connection is a local of this function, so it is released on return, before the callers send
// their request.
Result<std::optional<std::string>> own_device_id(Engine& engine, std::string_view account_id) {
  auto db = engine.db();
  return read_secret(db, account_id, "device_id");
}

}  // namespace

// The code must match whole, so "account_not_found" does not count by its code; the message search
// is case-sensitive.
bool names_not_found(const ApiError& error) {
  return error.code == "not_found" || error.message.find("Not Found") != std::string::npos;
}

void to_json(Json& out, const DeviceView& v) {
  out = {
      {"id", v.id},
      {"name", v.name},
      {"platform", json::or_null(v.platform)},
      {"createdAt", v.created_at},
      {"lastUsedAt", v.last_used_at},
      {"current", v.current},
  };
}

Result<std::vector<DeviceView>> devices(Engine& engine, std::string_view account_id) {
  auto mine = own_device_id(engine, account_id);
  if (!mine) return fail(mine.error());
  auto listed =
      authed_send(engine, account_id, [&](const std::string& token) { return api::devices(engine.api(), token); });
  if (!listed) {
    // Failures of the token or its renewal arrive here too; those that do not match pass through
    // unchanged.
    if (names_not_found(listed.error())) {
      return fail(ApiError::new_("devices_unavailable", "This server does not list devices yet."));
    }
    return fail(std::move(listed.error()));
  }
  std::vector<DeviceView> views;
  views.reserve(listed->data.size());
  for (auto& row : listed->data) {
    // `*mine` is the optional inside the result: with no stored id only the service's flag
    // decides. Worked out before the next statement moves `row.id` away.
    const bool current = row.current || (*mine && row.id == **mine);
    views.push_back({std::move(row.id), std::move(row.name), std::move(row.platform), row.created_at_ms,
                     row.last_used_at_ms, current});
  }
  return views;
}

Result<void> revoke_device(Engine& engine, std::string_view account_id, std::string_view device_id) {
  auto mine = own_device_id(engine, account_id);
  if (!mine) return fail(mine.error());
  // Compares with the stored id only, so the refusal costs no request.
  if (*mine && **mine == device_id) {
    return fail(ApiError::new_("current_device", "This is the device you're using — use Sign out to sign it out."));
  }
  // One key for both sends, so a repeat after a renewal is the same request to the service.
  const std::string key = api::new_idempotency_key();
  // Capturing by reference is enough, as `authed_send` makes both sends before it returns.
  return authed_send(engine, account_id,
                     [&](const std::string& token) { return api::revoke_device(engine.api(), token, device_id, key); });
}

}  // namespace kw::auth
