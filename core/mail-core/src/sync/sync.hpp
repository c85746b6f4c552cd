// Keeping the local copy of each mailbox in step with the service.
//
// Two ways bring a mailbox in: the folder pass reads one folder's list newest first, page by
// page, and the account sync follows the account's change feed, then passes the folders the feed
// could not vouch for:
//
//   auto synced = sync::sync_account(engine, account_id, stop);   // feed, then the inbox pass ...
//   auto passed = sync::sync_folder(engine, account_id, "archive", stop);
//
// Every request goes through `auth::authed_send` and ends when `stop` is requested (the pass then
// fails quietly, without a log line or event). No lock is held across a request. What a pass or
// a feed page writes for an account (message rows, `sync_state`, `labels`, `feed_state`) is
// written only while the account's row exists, checked in the write's own transaction: a pass
// that outlives a sign-out or a removal leaves nothing behind ("account_not_found").
//
// Events: messagesChanged {accountId} then syncStatus {ok: true} after every completed pass and
// every feed step that followed a stored cursor; syncStatus {ok: false} (offline for Network
// failures) when a page or the feed cannot be read; newMail for new unread inbox mail.
//
// The sync loop runs a cycle over every active account, then waits (about 30 s while the window
// is focused, 120 s otherwise) until the next one or until `wake`. `refresh` and `load_older`
// serve the front end's requests for a sync now and for older mail.
//
// The module's state (sync_internal.hpp): the sync loop's wake signal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"
#include "kw_base/time.hpp"
#include "mail_api/client.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"

namespace kw {
struct ViewState;  // view.hpp
}  // namespace kw

namespace kw::sync {

inline constexpr std::string_view LOG_TARGET = "mail_core::sync";

// ---- Folder pass ---------------------------------------------------------------------------

inline constexpr std::uint32_t PAGE_SIZE = 50;
// An ordinary pass reads on while pages bring new rows, at most this many pages.
inline constexpr int MAX_PASS_PAGES = 5;
// The first pass of an inbox reads back until this many rows or a page this old (90 days).
inline constexpr std::uint64_t SEED_ROWS = 500;
inline constexpr std::int64_t SEED_AGE_MS = 7'776'000'000;
// Local rows the first page should have listed are asked about one by one, at most this many.
inline constexpr std::size_t MAX_PRUNE_CHECKS = 20;

// One pass of one folder (the virtual folders "starred", "snoozed" and "scheduled" included):
// pages of 50 newest first, written with `store::apply_message_rows`; then the folder's list
// position, the account's last sync time, the labels; vanished rows pruned; new inbox mail
// announced. The first inbox pass of an account seeds it and announces nothing. A prune check
// that fails does not keep what the pass stored from being announced: the failure is logged
// ("prune check failed"), the pass reports as one that ended in it (syncStatus ok false) and
// returns it, and the next pass checks again. `refresh`, the sync loop and the all-folders sync
// pass no view (`list::is_view_name`) as a folder.
Result<void> sync_folder(Engine& engine, std::string_view account_id, std::string_view folder,
                         std::stop_token stop = {});

// newMail for those of `ids` that are still unread in the inbox, one event for all; nothing when
// the account's notifications are off. "account_not_found" once the account is gone.
Result<void> announce_new_mail(Engine& engine, std::string_view account_id, std::span<const std::string> ids);

// ---- Account sync and the change feed --------------------------------------------------------

inline constexpr std::uint32_t FEED_PAGE_SIZE = 200;
inline constexpr int MAX_FEED_PAGES = 10;
// How long an account whose service has no feed is not asked for it again: six hours.
inline constexpr std::int64_t FEED_UNSUPPORTED_MS = 21'600'000;

// The feed step, then the passes its outcome asks for: none when the feed was followed from a
// stored cursor (and the inbox is seeded), the inbox when the feed is not usable now, the inbox
// and every folder synced before when the feed started afresh or the service asked for a reset.
// The inbox pass's failure is the sync's failure; the other folders' failures are dropped.
Result<void> sync_account(Engine& engine, std::string_view account_id, std::stop_token stop = {});

// The account's feed position; no row reads as no cursor and `unsupported_until` 0.
struct FeedState {
  std::optional<std::string> cursor;   // none: not following the feed yet
  std::int64_t unsupported_until = 0;  // Unix ms; the feed is not asked before then
  bool operator==(const FeedState&) const = default;
};
Result<FeedState> load_feed_state(Engine& engine, std::string_view account_id);
// Writes the position with `last_feed_at` = now; "account_not_found" (nothing written) once the
// account is gone.
Result<void> save_feed_state(Engine& engine, std::string_view account_id, const std::optional<std::string>& cursor,
                             std::int64_t unsupported_until);

// One feed page: GET /mailbox/changes from `cursor` (from the start without one), 200 changes.
api::ServiceResult<api::ChangesResponse> fetch_changes(const api::ApiClient& client, std::string_view token,
                                                       const std::optional<std::string>& cursor,
                                                       std::stop_token stop = {});

// The rows the entries carry, in feed order (an entry without one is a removal).
std::vector<api::MessageRow> changed_messages(std::span<const api::ChangeEntry> entries);

// A removal from the feed: the message with its body, parts, search entry and queued local
// changes, only when it is stored under this account. True when it was.
Result<bool> remove_message_from_feed(Engine& engine, std::string_view account_id, std::string_view message_id);

// ---- The accounts background work goes over -------------------------------------------------

// Wakes the sync loop: its next wait ends at once (one pending wake is kept while it runs).
void wake(Engine& engine);

// True when the account follows the change feed now: a cursor is stored and the feed is not
// marked unsupported. A failure to read counts as false.
bool feed_active(Engine& engine, std::string_view account_id);
// True when the folder of the account has a list position (was passed before); false also when
// reading fails.
bool folder_synced_before(Engine& engine, std::string_view account_id, std::string_view folder);

// `ms` times a factor drawn uniformly from [0.8, 1.2), truncated (saturating at the maximum).
std::uint64_t jitter(std::uint64_t ms);
// The source of the factor's draws (uniform in [0, 1)); tests fix it, nullptr restores the
// process's own random source. Draws of 1 or more are made again.
void set_jitter_source(std::function<double()> source);

// ---- The sync loop ---------------------------------------------------------------------------

inline constexpr std::uint64_t FOCUSED_WAIT_MS = 30'000;
inline constexpr std::uint64_t IDLE_WAIT_MS = 120'000;  // unfocused, or the inbox with every account live
inline constexpr std::uint32_t MAX_LOOP_FAILURES = 5;
inline constexpr std::uint64_t FAILURE_WAIT_MS = 5'000;  // times 2^failures

// What the wait after a cycle depends on.
struct LoopWait {
  bool focused = true;
  bool inbox = true;           // the view shows the inbox
  bool all_live = false;       // there are accounts and each has its live stream connected
  bool slow = false;           // the service asked the engine to slow down within the last 10 minutes
  std::uint32_t failures = 0;  // failed cycles in a row, at most 5
};
// The base wait (30 s, or 120 s when unfocused or on the inbox with every account live),
// jittered, doubled in slow mode, never below the jittered failure back-off.
std::uint64_t loop_wait_ms(const LoopWait& wait);

// One cycle for the view copied at its start: every active account synced (the push
// registration retried after each), and the viewed folder passed where the feed does not keep
// it current. True when every sync succeeded (also when the accounts could not be listed).
// `all_live` is set as `LoopWait` wants it.
bool sync_cycle(Engine& engine, const ViewState& view, bool& all_live, std::stop_token stop = {});
// The sync loop: a cycle, the wait (ended early by `wake`), again, until `stop`.
void run_sync_loop(Engine& engine, std::stop_token stop);

// What a cycle asks of the modules above this one (live.hpp, push.hpp): the engine layer fills
// them in (engine_upcalls.cpp).
struct Upcalls {
  bool (*all_connected)(Engine&, std::span<const std::string> ids);
  Result<bool> (*register_push_device)(Engine&, std::string_view account_id, std::stop_token stop);
};
extern const Upcalls upcalls;

// ---- On demand ---------------------------------------------------------------------------------

// The account sync for one account (none: every active account), then a pass of `folder` where
// the feed does not keep it current (never for "inbox"). Goes on past failures; the last one
// is the result.
Result<void> refresh(Engine& engine, const std::optional<std::string>& account_id, std::string_view folder,
                     std::stop_token stop = {});

inline constexpr std::uint32_t OLDER_PAGE_SIZE = 50;
// The next older page of `folder` for each covered account that has more; true when one still
// has more afterwards. messagesChanged {accountId} at the end. The first failure ends the call.
Result<bool> load_older(Engine& engine, const std::optional<std::string>& account_id, std::string_view folder,
                        std::stop_token stop = {});

// The service's message rows (mail_api/messages.hpp), as the sync code and the store name them.
using MessageRow = api::MessageRow;
using ScheduleError = api::ScheduleError;

}  // namespace kw::sync
