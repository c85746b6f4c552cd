// The outbox worker: one engine task that sends the queued outbox entries one at a time, each
// when its `send_after` has come, and records what the service answered.
//
//   compose::wake_outbox(engine);                 // a new or re-queued entry: look again now
//   auto done = compose::send_outbox_entry(engine, id);
//
// An attempt lets a push of the draft that is on its way settle, re-reads the entry's draft,
// uploads again the local files whose upload may have expired on the service (each entry named by
// its copy's path), posts the message with the entry's idempotency key, and then either
// marks the entry "sent" (the draft and what belonged to it go in the same transaction) or
// queues it again with a back-off, or refuses it. Because every attempt of an entry carries the
// same key, an attempt cut short anywhere (the process killed while the request was out) is
// repeated at the next start and answered by the service as a replay: the message goes out once.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "compose/compose.hpp"
#include "kw_base/error.hpp"
#include "mail_api/sending.hpp"
#include "mail_core/engine.hpp"

namespace kw::compose {

// A local file is uploaded again before a send once its upload is at least this old (23 hours
// and a millisecond): the service keeps an upload for a day.
inline constexpr std::int64_t REUPLOAD_AFTER_MS = 82'800'001;
// A scheduled time closer than this to the attempt is dropped: the message goes out at once.
inline constexpr std::int64_t SEND_AT_MIN_LEAD_MS = 5000;
// The worker's sleeps between looks.
inline constexpr std::int64_t OUTBOX_MIN_SLEEP_MS = 50;
inline constexpr std::int64_t OUTBOX_MAX_SLEEP_MS = 60'000;
// The back-off of a retryable failure: 2 s doubled per earlier failure, at most 300 s.
inline constexpr std::int64_t SEND_BACKOFF_BASE_MS = 2000;
inline constexpr std::int64_t SEND_BACKOFF_MAX_MS = 300'000;
// The wait after "idempotency_key_in_flight" when the service names none.
inline constexpr std::int64_t KEY_IN_FLIGHT_RETRY_MS = 1000;

// Wakes the worker: its next wait ends at once (one pending wake is kept while it sends).
void wake_outbox(Engine& engine);

// The worker task: looks for the earliest queued entry, sends it when due, else sleeps until it
// is (between 50 ms and 60 s) or a wake comes; until `stop`.
void run_outbox(Engine& engine, std::stop_token stop);

// One attempt for the entry. Errors are the worker's to drop: what the user must know has been
// recorded on the entry by then.
Result<void> send_outbox_entry(Engine& engine, std::string_view outbox_id, std::stop_token stop = {});

// The body of the send request made from a draft: one address in `to` (the first non-blank one,
// trimmed), the rest of `to` in front of `cc`, "(no subject)" for a blank subject, a body of one
// space and no HTML for a template, the Markdown body rendered when the draft has no HTML of its
// own, the uploaded ids and file references in attachment order. `send_at` as given.
api::SendRequest build_send_request(const Draft& draft, std::optional<std::string> send_at);

// Whether an attempt's failure is worth another attempt: kinds Network, RateLimited and Server,
// and the codes "idempotency_key_in_flight", "session_expired" and "account_locked".
bool send_failure_retryable(const ApiError& error);

// The wait before the next attempt after a retryable failure, `attempts` failures before it.
std::int64_t send_retry_delay_ms(const ApiError& error, std::int64_t attempts);

// Records a failed attempt: queued again after the back-off, or refused with the error (and a
// notice); then outboxChanged and messagesChanged. A failing write gives the storage error and
// emits nothing.
Result<void> record_send_failure(Engine& engine, std::string_view outbox_id, std::int64_t attempts,
                                 const ApiError& error);

// Starts one folder pass of "sent" for the account as a task of its own; its result is dropped.
void spawn_sent_folder_sync(Engine& engine, std::string account_id);

}  // namespace kw::compose
