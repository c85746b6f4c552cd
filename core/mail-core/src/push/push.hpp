// Push registration: this installation's push token, registered with the service for every
// signed-in account and kept in step as the token changes or goes away.
//
// Registration is a reconciliation any caller may run at any time: the stored token against
// what was last registered for the account ("push_sent"). A failed attempt is not retried on
// its own; it only makes the following runs skip the service for a while.
//
//   auto count = push::set_push_token(engine, "fcm", token);   // registers every active account
//
// The module's state (push_internal.hpp): the per-account "not before" marks of that back-off.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"

namespace kw::push {

inline constexpr std::string_view LOG_TARGET = "mail_core::push";

inline constexpr std::int64_t RETRY_MS = 120'000;              // after a failed attempt
inline constexpr std::int64_t NOT_FOUND_RETRY_MS = 1'800'000;  // when the service has no push
inline constexpr std::size_t MAX_TOKEN_BYTES = 512;

struct PushToken {
  std::string platform;  // "apns" or "fcm"
  std::string token;
  bool operator==(const PushToken&) const = default;
};

// Compact JSON, "platform" then "token".
std::string push_token_record(const PushToken& token);
// The lenient reader of a stored record; anything it cannot take counts as no token.
std::optional<PushToken> read_push_token(std::string_view text);

// True when the service ends up holding the current token for the account. Service failures are
// absorbed as a back-off; only storage failures and an unknown account are errors. A `stop` ends
// the request and the back-off wait: nothing is recorded then.
Result<bool> register_push_device(Engine& engine, std::string_view account_id, std::stop_token stop = {});
// Withdraws the account's registration if one is recorded. Never fails; writes nothing.
void unregister_device(Engine& engine, std::string_view account_id, std::stop_token stop = {});

// Stores the token and registers it for every active account; gives how many are registered.
Result<std::uint64_t> set_push_token(Engine& engine, std::string_view platform, std::string_view token);
Result<void> clear_push_token(Engine& engine);
// The active account the payload names ("mailboxId", inside "kw" when that is an object), after
// a refresh of its inbox (of every active account's when it names none); the refresh's failure
// is the call's.
Result<std::optional<std::string>> push_received(Engine& engine, const std::optional<Json>& data);

}  // namespace kw::push
