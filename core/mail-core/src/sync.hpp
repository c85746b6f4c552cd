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
// The module's state (sync_internal.hpp): the sync loop's wake signal.
#pragma once

#include <cstdint>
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
// announced. The first inbox pass of an account seeds it and announces nothing.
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

// The ids of the active accounts, in the order of the account list.
Result<std::vector<std::string>> unlocked_account_ids(Engine& engine);

// The service's message rows (mail_api/messages.hpp), as the sync code and the store name them.
using MessageRow = api::MessageRow;
using ScheduleError = api::ScheduleError;

}  // namespace kw::sync
