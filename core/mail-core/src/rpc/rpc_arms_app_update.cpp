// Arms of the mobile update feed. Both are awaited: they read the feed over the network, and
// `downloadAppUpdate` may stream a large package to disk. A missing "channel" is the empty text.
#include "app_update/app_update.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {

Result<Json> app_update(Engine& engine, Text platform, std::uint64_t build, OptText channel, OptText feed) {
  auto offer = app_update::appUpdate(engine, platform, build, channel.value_or(""), feed);
  if (!offer) return fail(std::move(offer.error()));
  return *offer ? Json(**offer) : Json();
}

Result<Json> download_app_update(Engine& engine, std::uint64_t build, OptText channel, OptText feed) {
  auto path = app_update::downloadAppUpdate(engine, build, channel.value_or(""), feed);
  if (!path) return fail(std::move(path.error()));
  return Json{{"path", std::move(*path)}};
}

}  // namespace kw::rpc::arm
