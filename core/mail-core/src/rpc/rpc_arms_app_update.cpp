// Arms of the mobile update feed. Both are awaited: they read the feed over the network, and
// `downloadAppUpdate` may stream a large package to disk.
#include "app_update/app_update.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw::rpc::arm {
namespace {

// "build", "channel" (the empty text when missing) and "feed", in that order.
struct FeedArgs {
  std::uint64_t build = 0;
  std::string channel;
  std::optional<std::string> feed;
};

Result<FeedArgs> feed_args(const Json& args) {
  auto build = arg_build(args);
  if (!build) return fail(build.error());
  auto channel = arg_opt_string(args, "channel");
  if (!channel) return fail(channel.error());
  auto feed = arg_opt_string(args, "feed");
  if (!feed) return fail(feed.error());
  return FeedArgs{*build, channel->value_or(""), std::move(*feed)};
}

}  // namespace

Result<Json> app_update(Engine& engine, const Json& args) {
  auto platform = arg_string(args, "platform");
  if (!platform) return fail(platform.error());
  auto read = feed_args(args);
  if (!read) return fail(std::move(read.error()));
  auto offer = app_update::appUpdate(engine, *platform, read->build, read->channel, read->feed);
  if (!offer) return fail(std::move(offer.error()));
  return *offer ? Json(**offer) : Json();
}

Result<Json> download_app_update(Engine& engine, const Json& args) {
  auto read = feed_args(args);
  if (!read) return fail(std::move(read.error()));
  auto path = app_update::downloadAppUpdate(engine, read->build, read->channel, read->feed);
  if (!path) return fail(std::move(path.error()));
  return Json{{"path", std::move(*path)}};
}

}  // namespace kw::rpc::arm
