// The outbox: the messages the user sent from a draft that the service has not yet taken for
// good. An entry names its draft (the draft row stays until the message is sent) and carries
// the idempotency key that every attempt to send it reuses, so the service delivers it once.
//
//   auto item = compose::send(engine, draft_id, /*undo_ms=*/10'000, std::nullopt);
//   bool gone = compose::cancelSend(engine, item->id);   // within the undo window
//
// States: "queued" (waits for `send_after`), "sending", "sent", "refused".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/regex.hpp"
#include "mail_core/engine.hpp"
#include "mail_core/engine_events.hpp"

namespace kw::compose {

inline constexpr std::string_view OUTBOX_ID_PREFIX = "outbox:";

// A scheduled time must lie in (now + 60 s, now + 365 d].
inline constexpr std::int64_t SEND_AT_MIN_AHEAD_MS = 60'000;
inline constexpr std::int64_t SEND_AT_MAX_AHEAD_MS = 31'536'000'000;

// The pattern of an acceptable address (matched against a whole trimmed entry).
const regex::Pattern& address_regex();

// The messages that refuse the recipient fields, in order; none when all is well.
std::vector<std::string> validateRecipients(std::span<const std::string> to, std::span<const std::string> cc,
                                            std::span<const std::string> bcc);

// Puts a draft into the outbox: due after `undo_ms`, with `send_at` (Unix ms) passed on to the
// service. Refuses a bad `send_at` ("send_at_invalid"), bad recipients ("validation"), files
// still uploading ("attachments_uploading") or failed ("attachment_failed") before writing. A
// draft that already has an entry queued, sending or sent is not queued again: the answer is that
// entry, and nothing changes.
Result<OutboxItem> send(Engine& engine, std::string_view draft_id, std::uint64_t undo_ms,
                        std::optional<std::int64_t> send_at);

// Deletes a queued entry whose undo window is still open, or a refused one; true when one went.
Result<bool> cancelSend(Engine& engine, std::string_view outbox_id);

// Queues an entry again at once, its error cleared; a sent entry is left alone, and so is an
// entry whose draft has another entry queued, sending or sent.
Result<void> retrySend(Engine& engine, std::string_view outbox_id);

// Every entry, oldest first.
Result<std::vector<OutboxItem>> outbox(Engine& engine);

// One entry; the storage error also when no row has that id.
Result<OutboxItem> load_outbox_entry(Engine& engine, std::string_view id);

// The id without one leading "outbox:".
std::string_view strip_outbox_prefix(std::string_view id);

// A draft's recipients as one line ("a@x, b@y"), as the outbox and the list show them.
std::string recipients_line(const std::vector<std::string>& list);

}  // namespace kw::compose
