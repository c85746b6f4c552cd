// The few engine services the shell and the tools need beyond the `mail` command. Everything
// else the page asks of the engine goes through `rpc::mail` (mail_core/rpc.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"

namespace kw::services {

// ---- The shell's set-up

// Every setting, as the `settings` method answers them (rows that cannot be read as two texts
// are left out).
Result<std::map<std::string, std::string>> settings(Engine& engine);

// The rule of a switched-on setting: exactly "on" ("On", "1", "" and no value are off).
bool setting_is_on(const std::optional<std::string>& value);

// The device's name in the service's sign-ins: "Linux computer" until the shell names it after
// the host.
void set_device_name(Engine& engine, std::string name);

// When the live event streams run.
enum class LiveMode : std::uint8_t {
  Off = 0,
  Focused = 1,  // only while the window is focused: the mode the engine opens with
  Always = 2,   // whether or not the window is focused: the desktop shell's
};
// Sets the mode and wakes the live-updates manager once.
void set_live_mode(Engine& engine, LiveMode mode);

// The name rule of the log export: a name that ends in ".txt" or ".log" (any letter case) is
// written as it is, any other gets ".txt" added. The shell's save dialog follows it.
bool has_log_extension(const std::filesystem::path& path);

// ---- The shell's part scheme and launcher badge

// A message part's bytes and content type.
struct MessagePart {
  std::string content_type;
  std::string bytes;
};
// The part `part_id` of the stored message `message_id` for the "kw-part" scheme: the message's
// account must be on the device and active (a locked one shows nothing, even from the cache),
// then the part comes from its cached file or from the service.
Result<MessagePart> fetch_message_part(Engine& engine, std::string_view message_id, std::string_view part_id);

// The launcher badge's count: the unread inbox messages that are not snoozed, summed over the
// active accounts.
Result<std::uint64_t> unread_badge_count(Engine& engine);

// ---- Pure conversions of outside input, for the driver tools

// The mail sanitiser's output for one body.
struct SanitizedHtml {
  std::string html;
  std::uint32_t blocked_images = 0;  // img elements whose remote source was switched off
};
// Cleans a mail body for the reading pane (any bytes; invalid UTF-8 is repaired first).
SanitizedHtml sanitize_mail_html(std::string_view body);
// A plain-text version of an HTML body.
std::string html_to_text(std::string_view body);

// The largest attachment the table preview reads (exactly 8 MiB is accepted).
inline constexpr std::size_t TABLE_MAX_FILE_BYTES = 8388608;
// The preview of a table attachment (CSV, TSV, XLSX, XLSM, ODS) as the page receives it:
// {"moreSheets", "sheets": [{"name", "rows", "truncated"}]}; refusals "file_no_table",
// "file_too_large", "file_unreadable".
Result<Json> table_preview(std::string_view bytes, std::string_view content_type, std::string_view filename);

}  // namespace kw::services
