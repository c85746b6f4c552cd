// Opening and showing messages.
//
// A message's detail (`api::MessageDetail`) is kept on the device once fetched: its row, what the
// service says about its thread, the sanitised body and its text, the whole detail as JSON, its
// attachments and the sender-check columns the message list shows. `store_message_detail`
// writes it, `load_stored_detail` reads it back exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"

namespace kw::reading {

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
//    attachment (a part's cached_path and last_used are the part cache's and stay), and the body
//    text in the full-text row.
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

}  // namespace kw::reading
