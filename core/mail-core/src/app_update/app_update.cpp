/*
 * Finds a newer mobile release in a JSON feed and, for Android, downloads its package and checks
 * it before giving out a path. Both entry points fetch the feed afresh and pass it through
 * pick_release, so a download never relies on an earlier offer. A package is written under a
 * ".part" name, hashed as it arrives, and renamed to its final name only once checksum and size
 * fit. The module's State holds the feed base, the trust store, the lock that lets one download
 * run at a time, and the names of running partial files, which pruning spares. Package names end
 * in the build number, and pruning reads it back from there.
 */
#include "app_update/app_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "app_update/app_update_internal.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/log.hpp"
#include "kw_base/rt.hpp"
#include "kw_base/utf8.hpp"
#include "mail_core/deployment.hpp"

namespace kw::app_update {
namespace {

constexpr std::string_view FILE_PREFIX = "Kestrelwing-Mail-";
constexpr std::string_view PART_SUFFIX = ".part";

ApiError feed_error(std::string message) { return ApiError::new_("update_feed", std::move(message)); }
ApiError corrupt(std::string message) { return ApiError::new_("update_corrupt", std::move(message)); }
// Built field by field to give it the Network kind, which marks it as a connection failure instead
// of a refusal of what was received.
ApiError unreachable(std::string message) {
  return ApiError{ErrorKind::Network, "update_unreachable", std::move(message)};
}

const std::string_view UNREADABLE = "The update feed could not be read.";
const std::string_view MISMATCH =
    "The download didn\u2019t match Kestrelwing\u2019s checksum, so it was deleted. Nothing was installed.";

// Accepts capitals as well as small letters, so a checksum that passes must still go through
// lower_ascii before it is compared.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// A running SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finishes the digest, so it may be called once per object and nothing may be added afterwards.
  std::string hex() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    return rt::hex(std::span<const std::uint8_t>(digest.data(), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Marks a ".part" file as written by a download of this engine for as long as it lives, so the
// prune of a concurrent `appUpdate` spares it.
class RunningPart {
 public:
  // Must be constructed before the partial file is created; otherwise a prune running in between
  // could delete a file that is being written.
  RunningPart(State& s, std::string name) : s_(s), name_(std::move(name)) {
    std::lock_guard lock(s_.running_mu);
    s_.running.insert(name_);
  }
  ~RunningPart() {
    std::lock_guard lock(s_.running_mu);
    s_.running.erase(name_);
  }
  // A copy would take the name out of the set when it ended, while the original's download was
  // still running.
  RunningPart(const RunningPart&) = delete;
  RunningPart& operator=(const RunningPart&) = delete;

 private:
  State& s_;
  std::string name_;
};

// The folder's packages and partial downloads as `prune_downloads` judges them.
bool prunable(std::string_view name, std::uint64_t build, const std::set<std::string>& running) {
  // The prefix has 17 characters and ".apk" has 4, so a name needs at least 21 for the two not to
  // overlap. That also keeps the length computed on the next line from going below zero.
  if (name.starts_with(FILE_PREFIX) && name.size() > 20 && name.ends_with(".apk")) {
    std::string_view middle = name.substr(FILE_PREFIX.size(), name.size() - FILE_PREFIX.size() - 4);
    // The build number follows the last dash, because the version part may contain dashes itself:
    // a middle of "1.4.0-rc1-57" gives "57". Names whose last piece is empty, has a non-digit or
    // overflows 64 bits are left alone.
    const auto dash = middle.rfind('-');
    std::string_view digits = dash == std::string_view::npos ? middle : middle.substr(dash + 1);
    if (digits.empty()) return false;
    std::uint64_t found = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      if (__builtin_mul_overflow(found, 10, &found) || __builtin_add_overflow(found, c - '0', &found)) return false;
    }
    // A package of the installed build or an older one has no further use. With build 57
    // installed, a package of 57 goes and one of 58 stays, ready for downloadAppUpdate to find.
    return found <= build;
  }
  return name.ends_with(PART_SUFFIX) && !running.contains(std::string(name));
}

json::Read<Feed> read_feed(std::string_view body) {
  // A parse failure and a record that does not fit come back the same way; fetch_feed turns both
  // into one "update_feed" error.
  auto parsed = json::parse(body, json::Repeats::Noted);
  if (!parsed) return std::unexpected(parsed.error());
  static constexpr json::Field<Feed> fields[] = {
      json::field<&Feed::android>("android"),
      json::field<&Feed::ios>("ios"),
  };
  return json::read_record<Feed>(*parsed, "struct Feed", fields, json::Order::Declared);
}

}  // namespace

ModuleState<State> new_state() {
  // The feed base is copied into the state, and default_feed_url reads it from there and not from
  // the deployment constant.
  auto* s = new State();
  s->mobile_base = std::string(deployment::MOBILE_DOWNLOADS_BASE);
  return {s, [](State* p) { delete p; }};
}

json::Read<Release> Release::deserialize(const Json& value) {
  static constexpr json::Field<Release> fields[] = {
      json::field<&Release::version>("version"), json::field<&Release::build>("build"),
      json::field<&Release::url>("url"),         json::field<&Release::size>("size"),
      json::field<&Release::sha256>("sha256"),   json::field<&Release::notes>("notes"),
  };
  return json::read_record<Release>(value, "struct Release", fields, json::Order::Declared);
}

void to_json(Json& out, const AppUpdateOffer& offer) {
  out = Json{{"version", offer.version},          {"build", offer.build}, {"notes", json::or_null(offer.notes)},
             {"size", json::or_null(offer.size)}, {"how", offer.how},     {"url", json::or_null(offer.url)}};
}

std::string default_feed_url(Engine& engine, std::string_view channel) {
  // Any channel other than exactly "beta" reads the stable feed, including an empty or misspelled
  // one.
  return fmt::format("{}/{}/latest.json", state(engine).mobile_base, channel == "beta" ? "beta" : "stable");
}

Result<Feed> fetch_feed(Engine& engine, std::string_view url, std::stop_token stop) {
  if (!is_https_url(url)) return fail(feed_error("The update feed must be https."));
  auto client = http_client({.total_ms = FEED_TIMEOUT_MS}, state(engine).trust_store);
  if (!client) return fail(std::move(client.error()));
  std::string body;
  auto head = client->get(
      url, {{"cache-control", "no-cache"}},
      [&](const services::HttpsHead&, std::string_view chunk) -> Result<void> {
        // Checked before the chunk is appended, so the body never grows past FEED_LIMIT, whatever
        // length the answer states. The error ends the transfer and comes back as the result of
        // get.
        if (body.size() + chunk.size() > FEED_LIMIT) return fail(feed_error("The update feed is too large."));
        body.append(chunk);
        return {};
      },
      stop);
  if (!head) return fail(std::move(head.error()));
  // A feed that does not exist counts as an empty one: pick_release then finds no release, and the
  // caller reports no update instead of a failure.
  if (head->status == 404) return Feed{};
  if (!head->success()) return fail(unreachable(fmt::format("The update feed answered {}.", head->status)));
  auto feed = read_feed(body);
  if (!feed) return fail(feed_error(std::string(UNREADABLE)));
  return std::move(*feed);
}

std::optional<Release> pick_release(const Feed& feed, std::string_view platform, std::uint64_t build) {
  const bool android = platform == "android";
  if (!android && platform != "ios") return std::nullopt;
  const std::optional<Release>& release = android ? feed.android : feed.ios;
  // Equal builds are no update: with 57 installed, a feed at 57 gives nothing and one at 58 goes
  // on to the next checks. The version text takes no part in the decision.
  if (!release || release->build <= build) return std::nullopt;
  if (utf8::trim_white_space(release->version).empty() || !is_https_url(release->url)) return std::nullopt;
  // Android packages are installed from our own download, so a release without a well-formed
  // checksum is not offered at all. downloadAppUpdate relies on this when it reads sha256 without
  // testing it.
  if (android && !(release->sha256 && is_hex64(*release->sha256))) return std::nullopt;
  return release;
}

void prune_downloads(Engine& engine, const std::filesystem::path& folder, std::uint64_t build) {
  std::set<std::string> running;
  {
    State& s = state(engine);
    std::lock_guard lock(s.running_mu);
    // A copy is taken so that the lock is not held while the folder is read and files are deleted.
    running = s.running;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened, such as one not yet created before the first download, leaves
  // nothing to prune. A file that cannot be removed is passed over as well.
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (prunable(name, build, running)) std::filesystem::remove(entry.path(), ec);
  }
}

std::string apk_file_name(std::string_view version, std::uint64_t build) {
  std::string kept;
  // The version comes from the feed, so only letters, digits, dots and dashes are kept, at most 32
  // of them. Without "/" it cannot lead out of the downloads folder: "1.4/0 b" becomes "1.40b".
  for (char c : version) {
    if (kept.size() == 32) break;
    if (c == '-' || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      kept.push_back(c);
    }
  }
  return fmt::format("{}{}-{}.apk", FILE_PREFIX, kept, build);
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 sha;
  std::string block(65536, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the stream's failure state, yet its bytes
    // still count. A file of 70000 bytes gives 65536 and then 4464, after which the loop ends.
    if (in.gcount() > 0) sha.add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Tells a read error from the normal end of the file; without it, the hash of a half-read file
  // would be returned as if it were whole.
  if (in.bad()) return std::nullopt;
  return sha.hex();
}

Result<std::optional<AppUpdateOffer>> appUpdate(Engine& engine, std::string_view platform, std::uint64_t build,
                                                std::string_view channel, const std::optional<std::string>&,
                                                std::stop_token stop) {
  // Runs before the feed is fetched, so old packages are cleared even when the feed cannot be
  // reached.
  prune_downloads(engine, engine.data_dir() / DOWNLOADS_FOLDER, build);
  auto feed = fetch_feed(engine, default_feed_url(engine, channel), stop);
  if (!feed) return fail(std::move(feed.error()));
  auto release = pick_release(*feed, platform, build);
  if (!release) return std::optional<AppUpdateOffer>();
  const bool android = platform == "android";
  AppUpdateOffer offer;
  offer.version = release->version;
  offer.build = release->build;
  // Notes of nothing but white space are dropped, but notes that are kept go out untrimmed.
  if (release->notes && !utf8::trim_white_space(*release->notes).empty()) offer.notes = release->notes;
  offer.size = release->size;
  offer.how = android ? "install" : "store";
  // Only a store offer carries an address. An Android caller gets none and is served by
  // downloadAppUpdate, which takes the address from the feed itself.
  if (!android) offer.url = release->url;
  return std::optional<AppUpdateOffer>(std::move(offer));
}

Result<std::string> downloadAppUpdate(Engine& engine, std::uint64_t build, std::string_view channel,
                                      const std::optional<std::string>&, std::stop_token stop) {
  State& s = state(engine);
  auto feed = fetch_feed(engine, default_feed_url(engine, channel), stop);
  if (!feed) return fail(std::move(feed.error()));
  // The platform is fixed, since only Android packages are downloaded here. `build` is the
  // installed build, not the wanted one; the feed decides which release is fetched.
  auto release = pick_release(*feed, "android", build);
  if (!release) return fail(ApiError::new_("update_none", "There is no newer version to install."));

  // One download at a time: a second call for the same package waits, then finds it verified.
  std::lock_guard serial(s.download_mu);
  const std::filesystem::path folder = engine.data_dir() / DOWNLOADS_FOLDER;
  prune_downloads(engine, folder, build);
  if (auto ec = file_io::create_private_dirs(folder)) return fail(ApiError::file(ec));

  const std::string expected = lower_ascii(*release->sha256);
  const std::string name = apk_file_name(release->version, release->build);
  const std::filesystem::path target = folder / name;
  auto verified = [&]() -> Result<std::string> {
    KW_INFO(LOG_TARGET, "app update downloaded and verified", {"version", release->version}, {"build", release->build});
    return target.string();
  };
  std::error_code ec;
  // A package left by an earlier call is hashed again before it is reused. An unreadable file
  // gives no hash, which equals no checksum, so it is downloaded anew.
  if (std::filesystem::is_regular_file(target, ec) && file_sha256_hex(target) == expected) return verified();

  auto client = http_client({.total_ms = DOWNLOAD_TIMEOUT_MS}, s.trust_store);
  if (!client) return fail(std::move(client.error()));
  // An announced size below PACKAGE_LIMIT becomes the limit itself. With 1000 announced, byte 1001
  // ends the transfer at once, while a download of 999 bytes passes here and fails the size
  // comparison after the transfer.
  const std::uint64_t limit = release->size && *release->size < PACKAGE_LIMIT ? *release->size : PACKAGE_LIMIT;

  const std::filesystem::path part = folder / (name + std::string(PART_SUFFIX));
  // Declared before `file`, so it is destroyed after it: the partial file is closed and removed
  // while its name is still marked as running.
  RunningPart running(s, part.filename().string());
  // Owner-only, like every file of the data directory; a link at the name is not followed.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  (void)::fchmod(fd, 0600);  // a file left from before keeps its mode through O_TRUNC
  // Cleans up on every return below: closes the descriptor if it is still open and deletes the
  // partial file unless `keep` was set.
  struct Part {
    int fd;
    const std::filesystem::path& path;
    bool keep = false;
    ~Part() {
      if (fd >= 0) ::close(fd);
      std::error_code ignored;
      if (!keep) std::filesystem::remove(path, ignored);
    }
  } file{fd, part};

  Sha256 sha;
  std::uint64_t received = 0;
  auto head = client->get(
      release->url, {},
      [&](const services::HttpsHead&, std::string_view chunk) -> Result<void> {
        // Counted and checked before hashing and writing, so bytes past the limit never reach the
        // disk.
        received += chunk.size();
        if (received > limit) return fail(corrupt("The download is larger than announced."));
        sha.add(chunk);
        if (!file_io::write_all(file.fd, chunk)) {
          return fail(ApiError::file(std::error_code(errno, std::generic_category())));
        }
        return {};
      },
      stop);
  if (!head) return fail(std::move(head.error()));
  if (!head->success()) return fail(unreachable(fmt::format("The download answered {}.", head->status)));
  // The hash is complete only now that the transfer has ended with a 2xx answer. The size is
  // compared only when the feed states one.
  if (sha.hex() != expected || (release->size && received != *release->size)) {
    KW_WARN(LOG_TARGET, "app update refused: the download did not match the feed's checksum");
    return fail(corrupt(std::string(MISMATCH)));
  }
  // The data is flushed before the rename, so the final name does not appear ahead of the
  // contents. The exchange sets the descriptor to -1 so that the destructor does not close it
  // twice; if fsync fails, close is skipped here and left to the destructor.
  if (::fsync(file.fd) != 0 || ::close(std::exchange(file.fd, -1)) != 0) {
    return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  }
  // Both names are in the same folder, so the rename replaces any older file at the target in one
  // step, and a half-written package is never seen under the final name.
  std::filesystem::rename(part, target, ec);
  if (ec) return fail(ApiError::file(ec));
  file.keep = true;
  return verified();
}

}  // namespace kw::app_update
