// Google and Apple sign-in of a workspace account: a proof key held here, the sign-in in the
// user's browser, and a poll of the service until that sign-in has an outcome.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "kw_base/base64.hpp"
#include "kw_base/log.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "workspace/workspace.hpp"
#include "workspace/workspace_internal.hpp"

namespace kw::workspace {
namespace {

std::string base64url(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::None);
}

// 32 bytes of the system's secure random source, URL-safe base64 (43 characters). A verifier
// someone else could guess would hand them the workspace, so without a secure source there is
// no sign-in: the process stops.
std::string random_verifier() {
  std::array<std::uint8_t, 32> bytes{};
  if (!rt::secure_random(bytes)) rt::stop_without_randomness("the sign-in proof key");
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ApiError cancelled() { return ApiError::new_("google_cancelled", "Sign-in with Google was cancelled."); }

// google_finish reads the verifier at the start of each round, so dropping it ends a running wait
// as cancelled.
void drop_verifier(Engine& engine) { state(engine).google_verifier.lock()->reset(); }

// One poll request raced against its time limit and the wake signal. The request runs as an
// engine task with its own stop source; an abandoned request is cancelled and its answer dropped.
enum class PollEnd { Answered, Woken, TimedOut };

// `answer` is set only with Answered, and may itself hold the service's error.
struct Poll {
  PollEnd end = PollEnd::TimedOut;
  std::optional<api::ServiceResult<api::GoogleAppSession>> answer;
};

Poll poll_once(Engine& engine, const std::string& verifier) {
  // Owned jointly by the caller and the task, because an abandoned request can outlast the call.
  // `cancel` stops the request; `done` tells the waiting caller that the request has ended.
  struct Shared {
    std::mutex mu;
    std::optional<api::ServiceResult<api::GoogleAppSession>> answer;
    std::stop_source cancel;
    std::stop_source done;
  };
  auto shared = std::make_shared<Shared>();
  engine.tasks().spawn("google-poll", [&engine, shared, verifier](std::stop_token engine_stop) {
    // Stopping the engine must also end the request, which listens only to its own stop source.
    std::stop_callback forward(engine_stop, [&] { shared->cancel.request_stop(); });
    auto answer = api::google_app_session(engine.api(), verifier, shared->cancel.get_token());
    {
      std::lock_guard held(shared->mu);
      shared->answer = std::move(answer);
    }
    // Only after the answer is stored, so that a caller released by `done` finds it.
    shared->done.request_stop();
  });
  Poll poll;
  // True means a wake came. False means the time ran out or `done` was raised; the stored answer
  // tells the two apart.
  if (state(engine).google_wake.wait_for(GOOGLE_POLL_LIMIT_MS, shared->done.get_token())) {
    poll.end = PollEnd::Woken;
  } else {
    std::lock_guard held(shared->mu);
    if (shared->answer) {
      poll.end = PollEnd::Answered;
      poll.answer = std::move(shared->answer);
    }
  }
  if (poll.end != PollEnd::Answered) shared->cancel.request_stop();
  return poll;
}

// A final answer with a token: the workspace's mailboxes are signed in and remember the provider.
Result<std::vector<auth::AccountView>> finish_with_token(Engine& engine, const api::GoogleAppSession& answer,
                                                         bool ask_password) {
  const std::string& token = *answer.token;
  std::string email;
  // The token's own claim comes before the email beside it in the answer. The result is stored as
  // "operator_email" with every mailbox.
  if (auto claim = auth::jwt_claim(token, "email"); claim && claim->is_string()) {
    email = auth::ascii_lower(claim->get<std::string>());
  } else if (answer.email) {
    email = *answer.email;
  }
  auto ids = sign_in_operator_mailboxes(engine, email, token, std::nullopt, std::nullopt, ask_password);
  if (!ids) return fail(ids.error());
  std::string provider;
  {
    // Read and cleared in one step under the lock, so the provider does not carry over to a later
    // sign-in.
    auto held = state(engine).google_provider.lock();
    provider = held->value_or("google");
    held->reset();
  }
  // Written after the sign-in, which stores the other workspace values but not the provider that
  // sign_in_ended_error words its message by.
  for (const auto& id : *ids) {
    auto db = engine.db();
    if (auto written = auth::write_secret(db, id, "operator_via", provider); !written) {
      return fail(written.error());
    }
  }
  // The sign-in already sent this event, but before the provider was stored.
  engine.emit(events::AccountsChanged{});
  return detail::views_of(engine, *ids);
}

Result<std::vector<auth::AccountView>> final_answer(Engine& engine, const api::GoogleAppSession& answer,
                                                    bool ask_password) {
  if (answer.token) return finish_with_token(engine, answer, ask_password);
  // The email is required here because sign_in_workspace accepts a code only when its email
  // matches the held one. The challenge is held with an empty password, so mfa_step stores none
  // after the code.
  if (answer.mfa_required && answer.challenge_token && answer.email) {
    RedactionRegistry::register_text(*answer.challenge_token, RedactionKind::Token);
    *state(engine).mfa_challenge.lock() =
        PendingMfaChallenge{auth::ascii_lower(*answer.email), *answer.challenge_token, "", ask_password};
    return fail(detail::mfa_required());
  }
  return fail(detail::unexpected_answer());
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // Only the `length` bytes written count, as the buffer has room for longer digests. SHA-256
  // gives 32 bytes, which become 43 characters.
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// Only the challenge goes into the address; the verifier stays in the state until poll_once
// presents it. A second start replaces the verifier, and a running google_finish takes up the new
// one in its next round.
std::string google_start(Engine& engine) {
  std::string verifier = random_verifier();
  RedactionRegistry::register_text(verifier, RedactionKind::Token);
  const std::string challenge = pkce_challenge(verifier);
  *state(engine).google_verifier.lock() = std::move(verifier);
  *state(engine).google_provider.lock() = "google";
  KW_INFO(LOG_TARGET, "google sign-in started");
  return engine.api().base_url() + "/auth/google?app=" + challenge;
}

std::string apple_start(Engine& engine) {
  // Must come before the provider is set below, because google_start sets it to "google".
  std::string url = google_start(engine);
  *state(engine).google_provider.lock() = "apple";
  KW_INFO(LOG_TARGET, "apple sign-in started");
  static constexpr std::string_view from = "/auth/google?";
  static constexpr std::string_view to = "/auth/apple?";
  // Turns "/auth/google?app=..." into "/auth/apple?app=..." and searches on behind each
  // replacement.
  for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size())) {
    url.replace(at, from.size(), to);
  }
  return url;
}

// Polls until there is a final answer, a lasting error, a cancel or the time limit. Every one of
// these ends leaves no verifier held.
Result<std::vector<auth::AccountView>> google_finish(Engine& engine, bool ask_password) {
  const std::int64_t started = time::mono_ms();
  for (;;) {
    std::optional<std::string> verifier = *state(engine).google_verifier.lock();
    if (!verifier) return fail(cancelled());

    Poll poll = poll_once(engine, *verifier);
    if (poll.end == PollEnd::TimedOut) {
      KW_INFO(LOG_TARGET, "google sign-in: poll timed out, asking again");
    } else if (poll.end == PollEnd::Answered) {
      auto& answer = *poll.answer;
      if (!answer) {
        const auto kind = answer.error().kind;
        // Network, rate-limit and server errors may pass, so the loop asks again; any other error
        // ends the sign-in.
        if (kind != ErrorKind::Network && kind != ErrorKind::RateLimited && kind != ErrorKind::Server) {
          drop_verifier(engine);
          return fail(std::move(answer.error()).to_api_error());
        }
        KW_INFO(LOG_TARGET, "google sign-in: no answer yet, asking again",
                {"code", std::string_view(answer.error().code)});
      } else if (!answer->pending) {
        // Dropped before the mailboxes are signed in, so a failure there needs a new start and not
        // another poll with the same key.
        drop_verifier(engine);
        return final_answer(engine, *answer, ask_password);
      }
    }

    // Whole seconds are compared: 300,999 ms counts as 300 and goes on, 301,000 ms ends the wait.
    // The check follows a poll, so the wait can overrun the limit by a pause and a poll.
    if ((time::mono_ms() - started) / 1000 > GOOGLE_WAIT_LIMIT_S) {
      drop_verifier(engine);
      return fail(ApiError::new_("google_timeout", "Sign-in with Google took too long. Try again."));
    }
    (void)state(engine).google_wake.wait_for(GOOGLE_PAUSE_MS);
  }
}

// The verifier goes first, so that the loop finds none once the signal has woken it.
void google_cancel(Engine& engine) {
  drop_verifier(engine);
  state(engine).google_wake.notify();
}

void google_wake(Engine& engine) { state(engine).google_wake.notify(); }

}  // namespace kw::workspace
