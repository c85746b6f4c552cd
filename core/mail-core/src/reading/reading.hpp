// Opening and showing messages.
//
// A message's detail (`api::MessageDetail`) is kept on the device once fetched: its row, what the
// service says about its thread, the sanitised body and its text, the whole detail as JSON, its
// attachments and the sender-check columns the message list shows. `store_message_detail`
// writes it, `load_stored_detail` reads it back exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addresses/addresses.hpp"
#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "list/list.hpp"
#include "mail_api/messages.hpp"
#include "mail_api/parts.hpp"
#include "mail_core/engine.hpp"
#include "safety/safety.hpp"

namespace kw::reading {

inline constexpr std::string_view LOG_TARGET = "mail_core::reading";

// The body to show: with `allowed` (the image allow rules said yes) every blocked image of the
// sanitised body is switched back on; an absent body stays absent.
std::optional<std::string> restore_images_if_allowed(std::optional<std::string> sanitized, bool allowed);

// ---- Stored details

// Keeps a fetched detail for `account_id`, in this order, each step under the connection lock of
// its own (no transaction spans them, and what a failing step leaves is what the steps before it
// wrote):
// 1. the thread's and the attachments' texts are registered for log redaction;
// 2. the message row, through `store::apply_message_rows`;
// 3. with a thread, its thread_facts row (has_me: a thread message whose direction is exactly
//    "outbound");
// 4. without the lock: the body sanitised and its plain text made;
// 5. under one lock: the detail's stored text (see `write_detail_json`), the bodies row
//    (fetched_at now), the message's has_attach, auth_summary and auth_fail_chip, one parts row per
//    attachment in one transaction, all or none (a part's cached_path and last_used are the part
//    cache's and stay), and the body text in the full-text row.
// Database failures are "storage"; a detail holding a text that is not valid UTF-8 fails at the
// stored text with "data".
Result<void> store_message_detail(Engine& engine, std::string_view account_id, const api::MessageDetail& detail);

// A stored detail and when it was fetched (Unix ms; 0 once its thread was marked stale).
struct StoredDetail {
  api::MessageDetail detail;
  std::int64_t fetched_at = 0;
};

// The detail stored for `message_id`; none when nothing is stored. A stored text that does not
// read back is "data" ("Stored data could not be read (…).", with the reader's reason).
Result<std::optional<StoredDetail>> load_stored_detail(Engine& engine, std::string_view message_id);

// The stored text of a detail, appended to `out`: one compact JSON object, the row's 23 members
// then the detail's 7 in a fixed order, every nested record's members in their declared order,
// every absent value written as null except `threadCount`, `threadHasMe` and an attachment's
// `fileSafety`, which are left out. Texts escape only `"`, `\` and control characters (\b \t \n
// \f \r, the others \u00XX in lower-case hex) and keep every other character as UTF-8; date-times
// are UTC ("Z") with 0, 3, 6 or 9 fraction digits, a year outside 0000-9999 with a sign. Bodies
// are written as received (bodyHtml unsanitised). `api::MessageDetail::deserialize_text` reads it
// back to the same detail. Fails with "data" only for a text that is not valid UTF-8, which no
// detail read from JSON holds.
Result<void> write_detail_json(std::string& out, const api::MessageDetail& detail);
// The detail's Authentication and MessageSafety members in that form, appended to `out`; "data"
// (and nothing appended) for a text that is not valid UTF-8.
Result<void> write_authentication_json(std::string& out, const api::Authentication& authentication);
Result<void> write_safety_json(std::string& out, const api::MessageSafety& safety);

// ---- Sender checks

// The sender-check block of the reading view: the service's summary, one sentence about it, the
// failure chip and whether every check passed.
struct SenderCheckView {
  std::string summary;
  std::string note;
  std::optional<std::string> fail_chip;
  bool ok = false;
  bool operator==(const SenderCheckView&) const = default;
};

// The chip of the first failing verdict, tested in the order dmarc, spf, dkim, spam: "DMARC fail",
// "SPF fail", "DKIM fail" or "Spam" for a verdict that is exactly "fail" in any ASCII case; none
// when none fails ("FAIL " with a blank fails nothing). The message list shows it.
std::optional<std::string> auth_fail_chip(const std::optional<std::string>& spf, const std::optional<std::string>& dkim,
                                          const std::optional<std::string>& dmarc,
                                          const std::optional<std::string>& spam);

// The block for a detail; none when the detail has no authentication record.
std::optional<SenderCheckView> sender_check_view(const api::MessageDetail& detail);
// The 4 keys, sorted; failChip null when no check failed.
void to_json(Json& out, const SenderCheckView& view);

// ---- Message parts
//
// A part (an attachment or inline image) is named by its message id and part id. Downloaded
// parts are kept as files under "parts/<account>/<message>/" in the data directory (folders
// 0700, files 0600, each written under a temporary name and renamed, so a torn file is never
// served); the cache is held under 1 GiB, the most recently used files kept.

// Slack over a part's expected size before its answer counts as too large: the service's stated
// size and the bytes it sends may differ a little.
inline constexpr std::uint64_t PART_ANSWER_MARGIN_BYTES = 1 << 20;

// The most bytes a part's answer may have: the larger of the part's stored size (0 when no
// detail listed it) and the account's per-file limit (store::attachment_limits), plus an
// eighth of that and PART_ANSWER_MARGIN_BYTES. Past it the request ends with the client's
// answer-too-large error ("unexpected_response").
Result<std::uint64_t> part_answer_limit(Engine& engine, std::uint64_t size_bytes);

// A part's bytes: from its cached file when it has one that reads, else from the service (waiting
// out the back-off, renewing the session once on an Auth failure), within `part_answer_limit`.
// Writes nothing: parts embedded in a body or served to the webview stay uncached.
Result<api::PartBytes> fetch_part(Engine& engine, std::string_view account_id, std::string_view message_id,
                                  std::string_view part_id);

// The path of the part's cached file as text (bytes that are not UTF-8 replaced by U+FFFD):
// the file already cached (last_used stamped, nothing fetched), or fetched within
// `part_answer_limit` and streamed to the file (a temporary name, renamed once whole: a failed
// download leaves no file), recorded, after which the cache is evicted. A part no stored detail lists gets the file
// name
// "<part id>.bin" and a row of 'application/octet-stream', size 0. "not_found" for a message not
// stored; "file" when the account or message id is not one plain path component (nothing is
// written) or the file cannot be written.
Result<std::string> download(Engine& engine, std::string_view message_id, std::string_view part_id);

// <data dir>/parts/<account>/<message>/<prefix>-<safe name>: the prefix is the first 8
// characters of the part id, both under `safe_part_name`, the whole file name fitted to the
// system's limit (file_io::fit_name: the end of a long name goes, its extension stays), so
// every name a sender gives can be cached, opened and saved. The caller checks that the account
// and message ids are plain path components (`is_single_component`).
std::filesystem::path part_cache_path(const std::filesystem::path& data_dir, std::string_view account_id,
                                      std::string_view message_id, std::string_view part_id, std::string_view filename);

// A part's row key.
struct PartKey {
  std::string message_id;
  std::string part_id;
};

// The cache bound and the age at which a stored body goes.
inline constexpr std::uint64_t PART_CACHE_LIMIT_BYTES = std::uint64_t{1} << 30;
inline constexpr std::int64_t BODY_MAX_AGE_MS = 7'776'000'000;  // 90 days

// Under the connection lock for the whole run: walks the cached files from the most recently used
// on, adding up their sizes (0 for one that cannot be read); once the total passes 1 GiB, each file
// is deleted and its cached_path cleared (a file that cannot be deleted keeps it and is tried
// again next time). `keep`, the file just downloaded, is counted but never deleted. Then deletes
// the bodies fetched more than 90 days ago whose message is not starred; a body marked stale
// (fetched_at 0) is not old and stays.
Result<void> evict_part_cache(Engine& engine, const PartKey* keep = nullptr);

// The message's parts rows, by file name (byte order), each as an attachment of the reading view
// with the verdicts of `detail` (none: no verdicts); `check` false for a message the user sent.
Result<std::vector<safety::AttachmentSafetyView>> message_parts_view(Engine& engine, std::string_view message_id,
                                                                     const api::MessageDetail* detail, bool check);

// The file-name rule of the cache: every character that is neither a letter or digit (Unicode
// Alphabetic or a number) nor ".", "-", "_" or a space becomes "_"; nothing else changes.
std::string safe_part_name(std::string_view text);

// ---- Opening a message

// One displayed message of the reading view.
struct MessageViewItem {
  std::string id;
  bool outgoing = false;
  std::string from;
  std::string from_name;
  std::string to;
  std::vector<std::string> cc;
  std::string subject;
  std::int64_t occurred_at = 0;  // Unix ms
  std::optional<std::string> status;
  std::optional<std::string> avatar_color;
  std::optional<std::string> html;  // sanitised
  std::optional<std::string> text;
  std::uint32_t blocked_images = 0;  // kept when the images are switched back on
  bool images_allowed = false;
  std::vector<safety::AttachmentSafetyView> attachments;
  std::optional<SenderCheckView> auth;
  std::optional<safety::LinkSafetyView> safety;  // none for an outgoing message
  bool body_expired = false;
  bool loaded = true;
  bool operator==(const MessageViewItem&) const = default;
};

// What the reading pane shows for an opened message.
struct MessageView {
  list::MessageSummary row;  // read again after the read marks
  std::string subject;       // the thread's with two or more messages, else the message's
  std::vector<MessageViewItem> items;
  std::optional<store::FromOption> reply_from;
  bool bounced = false;
  bool operator==(const MessageView&) const = default;
};

// Every key sorted; `safety` left out when absent, every other absent value null.
void to_json(Json& out, const MessageViewItem& item);
void to_json(Json& out, const MessageView& view);

// A stored detail younger than this is served without asking the service (one in "trash" always).
inline constexpr std::int64_t DETAIL_FRESH_MS = 300'000;

// Opens a message: its stored detail when fresh, else the service's (stored again; a stale copy
// serves when the service cannot be asked, and a message the service no longer has is deleted
// here too); marks it read with the unread rest of its burst; builds one item per message of the
// burst (newest first) or of the thread (oldest first), or one from the detail; with
// `embed_parts`, the first img of each part in a body takes the part as a data URL when the part
// is a raster image (`embeddable_image_type`) that fits within EMBED_TOTAL_BYTES for the whole
// view; every other kw-part address (links, later images of the same part, other types, parts
// past the total, parts that cannot be fetched) stays as it is. Remote images load by the
// setting "remote_images" being "always", by the message being allowed, or by its sender being
// allowed while the item's own stored detail shows sender checks that passed.
Result<MessageView> open_message(Engine& engine, std::string_view id, bool embed_parts);

// The most part bytes one opening embeds into its bodies.
inline constexpr std::uint64_t EMBED_TOTAL_BYTES = std::uint64_t{25} << 20;

// The burst of the opened message in a thread: with two or more entries, none outbound, all from
// one sender (ASCII case aside) and the opened one among them, the entries of the opened entry's
// local calendar day (the process's time zone) and folder, oldest first; none otherwise.
std::optional<std::vector<std::string>> burst_group(std::span<const api::ThreadMessage> messages,
                                                    std::string_view opened_id);

// The pieces of a recipient text between commas, trimmed, empty ones dropped.
std::vector<std::string> split_address_list(const std::optional<std::string>& text);

// The media type a data URL of an embedded part carries: the content type before any ";",
// trimmed and ASCII lower-cased, when it is one of the raster images image/png, image/jpeg,
// image/gif, image/webp or image/bmp; none for anything else (SVG among them: it may script). The
// URL is spliced into sanitised HTML, so only these fixed texts reach it.
std::optional<std::string_view> embeddable_image_type(std::string_view content_type);

// ---- Remote search

// Asks the service of each covered account (every active one, or `account_id` alone when it is
// one) for the first 50 hits of `text` in `folder` ("all" without one), stores them like synced
// rows and returns them as list rows, accounts in order, each in the service's order. The first
// failure ends the call (rows stored before it stay).
Result<std::vector<list::MessageSummary>> search_remote(Engine& engine, std::string_view text,
                                                        const std::optional<std::string>& account_id,
                                                        const std::optional<std::string>& folder);

// ---- Remote-image allow lists

// Allows the message's remote images and, with `always_for_sender`, those of its sender (stored
// lower-cased); then messagesChanged for every account.
Result<void> allow_images(Engine& engine, std::string_view id, bool always_for_sender);
// The allowed senders in byte order.
Result<std::vector<std::string>> allowed_senders(Engine& engine);
// Removes the sender exactly as given (no event).
Result<void> remove_allowed_sender(Engine& engine, std::string_view sender);

}  // namespace kw::reading
