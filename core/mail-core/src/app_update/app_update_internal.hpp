// The mobile update feed's state: where the feed lives and whom its HTTPS client trusts (both
// fixed by the deployment; the module's tests point them at a loopback TLS fake), and the
// downloads running in this engine.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "app_update/app_update.hpp"
#include "state/engine_internal.hpp"

namespace kw::app_update {

struct State {
  std::string mobile_base;            // "https://…/downloads/mail/mobile"
  std::filesystem::path trust_store;  // a PEM file of trusted roots; empty: the system's
  std::mutex download_mu;             // downloads run one after another
  std::mutex running_mu;              // guards `running`
  std::set<std::string> running;      // ".part" names being written now
};

inline State& state(Engine& engine) { return *engine.state().app_update; }

}  // namespace kw::app_update
