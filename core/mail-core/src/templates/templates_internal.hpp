// The templates module's state: the TemplateCache. Shared by the module's files and its tests.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "state/engine_internal.hpp"
#include "templates/templates.hpp"

namespace kw::templates {

// The cache's key: the account id and the template id as the caller of `fetch_template` gave
// them, a pair, so no two different pairs share a key.
struct CacheKey {
  std::string account_id;
  std::string template_id;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const {
    const std::size_t a = std::hash<std::string>{}(key.account_id);
    const std::size_t b = std::hash<std::string>{}(key.template_id);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Held only to look up and copy a view or to insert one: never across a request, and no other
// lock is taken under it.
struct State {
  std::mutex mu;
  std::unordered_map<CacheKey, TemplateView, CacheKeyHash> cache;
};

inline State& state(Engine& engine) { return *engine.state().templates; }

}  // namespace kw::templates
