// The update feed of the mobile builds: whether the channel's feed offers a newer build for a
// platform (`appUpdate`), and the newest Android package downloaded into the data directory's
// "updates" folder and checked against the feed's SHA-256 (`downloadAppUpdate`). The desktop
// front end never calls these; the desktop's own updater lives in the shell and shares only the
// HTTPS client (`http_client`, offered through mail_core/services.hpp).
//
// The feed's address is always "<mobile download base>/<channel>/latest.json": the base is the
// deployment's (config/deployment.cmake) and no argument, setting or environment variable changes
// it. The `feed` argument of both methods is accepted and unused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"
#include "mail_core/services.hpp"

namespace kw::app_update {

inline constexpr std::string_view LOG_TARGET = "mail_core::app_update";

// The largest feed body read.
inline constexpr std::uint64_t FEED_LIMIT = 65536;
// The largest package downloaded, whatever the feed announces.
inline constexpr std::uint64_t PACKAGE_LIMIT = 314572800;
inline constexpr std::int64_t FEED_TIMEOUT_MS = 20'000;
inline constexpr std::int64_t DOWNLOAD_TIMEOUT_MS = 900'000;
// The folder under the data directory that holds the downloaded packages.
inline constexpr std::string_view DOWNLOADS_FOLDER = "updates";

// One platform's newest build in the feed.
struct Release {
  std::string version;
  std::uint64_t build = 0;
  std::string url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> notes;

  static json::Read<Release> deserialize(const Json& value);
};

// The feed: {"android"?, "ios"?}; other keys are ignored, a key given twice makes it unreadable.
struct Feed {
  std::optional<Release> android;
  std::optional<Release> ios;
};

// The answer of `appUpdate` when a newer build exists.
struct AppUpdateOffer {
  std::string version;
  std::uint64_t build = 0;
  std::optional<std::string> notes;  // none when absent or blank
  std::optional<std::uint64_t> size;
  std::string how;                 // "install" (android) or "store" (ios)
  std::optional<std::string> url;  // ios only
};
void to_json(Json& out, const AppUpdateOffer& offer);

// The HTTPS client of both update roads: https only, no token, redirects followed by hand
// (services::HttpsClient). Fails with "update_unreachable" when the HTTP stack cannot be set up.
Result<services::HttpsClient> http_client(const services::HttpsLimits& limits,
                                          const std::filesystem::path& trust_store);

// True for an absolute https address with a host.
bool is_https_url(std::string_view url);

// "<mobile base>/beta/latest.json" when `channel` is exactly "beta", else ".../stable/...".
std::string default_feed_url(Engine& engine, std::string_view channel);

// Reads the feed at `url`: 404 is a feed without releases; failures "update_feed" (not https, too
// large, unreadable) and "update_unreachable" (no answer, another status).
Result<Feed> fetch_feed(Engine& engine, std::string_view url, std::stop_token stop = {});

// The release offered to `platform` ("android" or "ios", exactly) at `build`: a greater build,
// a version that is not blank, an https url with a host and, for android, a 64-digit sha256.
std::optional<Release> pick_release(const Feed& feed, std::string_view platform, std::uint64_t build);

// Deletes, in `folder`, the packages of builds not above `build` and every ".part" file but
// those of downloads running in this engine. A missing folder, and failures, are skipped.
void prune_downloads(Engine& engine, const std::filesystem::path& folder, std::uint64_t build);

// "Kestrelwing-Mail-<version>-<build>.apk", the version reduced to "-", ".", ASCII letters and
// digits, at most 32 of them.
std::string apk_file_name(std::string_view version, std::uint64_t build);

// SHA-256 of a file's content as 64 lower-case hexadecimal digits; none when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// The operations of the engine methods.
Result<std::optional<AppUpdateOffer>> appUpdate(Engine& engine, std::string_view platform, std::uint64_t build,
                                                std::string_view channel, const std::optional<std::string>& feed,
                                                std::stop_token stop = {});
// The absolute path of the verified package.
Result<std::string> downloadAppUpdate(Engine& engine, std::uint64_t build, std::string_view channel,
                                      const std::optional<std::string>& feed, std::stop_token stop = {});

}  // namespace kw::app_update
