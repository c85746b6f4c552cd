/*
 * Forwards the public services calls to the modules that do the work and converts results where
 * the public type differs from the module's own. Errors travel up as the module gave them. The log
 * extension check, the unread sum and the restart hold are worked out here instead.
 */
#include "mail_core/services.hpp"

#include "auth/auth.hpp"
#include "files_table/files_table.hpp"
#include "html/html.hpp"
#include "live/live.hpp"
#include "reading/reading_part_door.hpp"
#include "settings/settings.hpp"

namespace kw::services {

Result<std::map<std::string, std::string>> settings(Engine& engine) { return settings::all(engine.store()); }

bool setting_is_on(const std::optional<std::string>& value) { return settings::is_on(value); }

void set_device_name(Engine& engine, std::string name) { auth::set_device_name(engine, std::move(name)); }

void set_live_mode(Engine& engine, LiveMode mode) { live::set_mode(engine, mode); }

bool has_log_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  // The extension includes its dot, so ".LOG" has 4 characters and is compared as "log". A file
  // named just ".log" has no extension by std::filesystem's rules and is refused.
  if (ext.size() != 4) return false;
  std::string lower;
  for (char c : ext.substr(1)) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "txt" || lower == "log";
}

Result<MessagePart> fetch_message_part(Engine& engine, std::string_view message_id, std::string_view part_id) {
  const auth::PageCall from_page;  // the webview asks for it
  auto part = reading::fetch_message_part(engine, message_id, part_id);
  if (!part) return fail(std::move(part.error()));
  return MessagePart{std::move(part->content_type), std::move(part->bytes)};
}

Result<std::uint64_t> unread_badge_count(Engine& engine) {
  auto accounts = auth::accounts(engine);
  if (!accounts) return fail(std::move(accounts.error()));
  std::uint64_t sum = 0;
  for (const auto& account : *accounts) {
    // An account in another state adds nothing to the badge, though its unread count is still in
    // the list.
    if (account.state == "active") sum += account.unread;
  }
  return sum;
}

RestartHold hold_for_restart(Engine& engine) {
  // The tasks are told to stop before the database handle is taken. The hold owns a heap copy of
  // that handle, and its deleter casts back to store::Db because deleting through a void pointer
  // would not run the destructor.
  engine.tasks().stop();
  return RestartHold(new store::Db(engine.db()), [](void* db) { delete static_cast<store::Db*>(db); });
}

SanitizedHtml sanitize_mail_html(std::string_view body) { return html::sanitize_mail_html(body); }

std::string html_to_text(std::string_view body) { return html::html_to_text(body); }

Result<Json> table_preview(std::string_view bytes, std::string_view content_type, std::string_view filename) {
  auto preview = files_table::build_table(bytes, content_type, filename);
  if (!preview) return fail(std::move(preview.error()));
  return Json(*preview);
}

}  // namespace kw::services
