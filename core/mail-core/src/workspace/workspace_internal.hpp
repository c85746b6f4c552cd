// Shared by the files of the workspace module (and its tests): its state and its helpers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/engine_internal.hpp"
#include "workspace/workspace.hpp"

namespace kw::workspace {

// A workspace sign-in waiting for its six-digit code.
struct PendingMfaChallenge {
  std::string email;
  std::string challenge_token;
  std::string password;
  bool ask_password = false;
};

struct State {
  rt::Guarded<std::optional<PendingMfaChallenge>> mfa_challenge;
  // The browser sign-in: the proof-key verifier held while it runs, the provider it began with
  // ("google" or "apple"), and the signal that asks the service again at once or gives up.
  rt::Guarded<std::optional<std::string>> google_verifier;
  rt::Guarded<std::optional<std::string>> google_provider;
  rt::WakeSignal google_wake;
};

inline State& state(Engine& engine) { return *engine.state().workspace; }

}  // namespace kw::workspace

namespace kw::workspace::detail {

ApiError mfa_required();
ApiError unexpected_answer();
// The views of `ids` in the order of `auth::accounts`.
Result<std::vector<auth::AccountView>> views_of(Engine& engine, const std::vector<std::string>& ids);

}  // namespace kw::workspace::detail
