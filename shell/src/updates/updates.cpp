/*
 * Finds, downloads and verifies a newer version and publishes its progress as a state. run_checker
 * repeats check_and_download, which claims the busy flag, lets run_check do the network work
 * without the lock, and then writes the result under one hold. run_check hands its result back as
 * an Outcome; on the way it changes the shared record only to drop an old package and to show
 * download progress. The state, the stored package and the busy flag share one mutex; the install
 * facts and the configuration are constant.
 */
#include "updates/updates.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "mail_core/deployment.hpp"
#include "mail_core/services.hpp"

namespace kw::updates {
namespace {

using OJson = nlohmann::ordered_json;

// The checker's lines on standard error.
void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

struct ManifestPackage {
  std::string url;
  std::string signature;

  static json::Read<ManifestPackage> deserialize(const Json& value) {
    static constexpr json::Field<ManifestPackage> fields[] = {
        json::field<&ManifestPackage::url>("url"),
        json::field<&ManifestPackage::signature>("signature"),
    };
    return json::read_record<ManifestPackage>(value, "struct ManifestPackage", fields,
                                              json::Rules(json::Order::Declared, json::Repeated::LastWins));
  }
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Kept as raw JSON: run_check reads just the entry for its own platform, so a malformed entry
  // for another platform does not fail the check.
  Json platforms;
};

// Checks only that the value is an object, then copies it, because the parsed document is a local
// of read_manifest and ends with it.
json::Read<Json> read_platforms(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::type_reason(value, "a map"));
  return value;
}

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  static constexpr json::Field<Manifest> fields[] = {
      json::field<&Manifest::version>("version"),
      json::field<&Manifest::notes>("notes"),
      json::field<&Manifest::pub_date>("pub_date"),
      json::field<&Manifest::platforms, read_platforms>("platforms"),
  };
  return json::read_record<Manifest>(*parsed, "struct Manifest", fields,
                                     json::Rules(json::Order::Declared, json::Repeated::LastWins));
}

// What one check came to, before it is made the state.
struct Outcome {
  // store replaces the stored package and takes precedence over discard; discard alone clears it;
  // with neither set the stored package stays as it is.
  UpdateState state;
  std::optional<StoredUpdate> store;  // a new verified package
  bool discard = false;               // the stored package is no longer offered
};

std::expected<Manifest, std::string> fetch_manifest(const Updates& updates, std::string_view url,
                                                    std::stop_token stop) {
  auto client = services::https_client({.total_ms = MANIFEST_TIMEOUT_MS}, updates.config().trust_store);
  if (!client) return std::unexpected(client.error().message);
  std::string body;
  auto head = client->get(
      url, {{"cache-control", "no-cache"}},
      [&](const services::HttpsHead&, std::string_view chunk) -> Result<void> {
        // Tested before appending, so the body never grows past the limit: exactly 1,048,576 bytes
        // still pass, one more ends the transfer with an error.
        if (body.size() + chunk.size() > MANIFEST_LIMIT) {
          return fail(ApiError::new_("update_manifest", "The update manifest is too large."));
        }
        body.append(chunk);
        return {};
      },
      stop);
  if (!head) return std::unexpected(head.error().message);
  if (!head->success()) return std::unexpected(fmt::format("The update manifest answered {}.", head->status));
  auto manifest = read_manifest(body);
  if (!manifest) return std::unexpected(fmt::format("The update manifest could not be read: {}", manifest.error()));
  // Comparing the version with itself is a pure syntax test: the result is empty only when the
  // text is not a semantic version. An empty result in run_check's later comparison therefore
  // points at the running version.
  if (!compare_versions(manifest->version, manifest->version)) {
    return std::unexpected(
        fmt::format("The update manifest's version {} is not a semantic version.", manifest->version));
  }
  return manifest;
}

Outcome run_check(Updates& updates, const UpdateState& previous, std::string_view url, std::stop_token stop) {
  const UpdaterConfig& config = updates.config();
  // Points into previous, which the caller keeps alive for the whole check; null when no update
  // was ready.
  const Ready* ready = std::get_if<Ready>(&previous);
  // For failures before the old package is dropped: a ready update stays ready and its package
  // stays stored, with the error going to standard error alone. Without one, the state becomes
  // Failed.
  auto check_failed = [&](const std::string& message) {
    say(fmt::format("[updates] check failed: {}\n", message));
    return ready ? Outcome{*ready} : Outcome{Failed{message}};
  };

  auto manifest = fetch_manifest(updates, url, stop);
  if (!manifest) return check_failed(manifest.error());
  const auto order = compare_versions(manifest->version, config.current_version);
  if (!order) {
    return check_failed(fmt::format("The running version {} is not a semantic version.", config.current_version));
  }
  // With 0.2.0 running, a manifest of 0.2.0 gives 0 and one of 0.1.9 gives -1; both end here. A
  // package stored earlier is discarded too, for instance when the channel changed and the new
  // feed offers nothing higher.
  if (*order <= 0) return Outcome{UpToDate{time::now_ms()}, std::nullopt, true};

  const std::string key = platform_key(config.arch, updates.install().kind);
  const Json* entry = json::member(manifest->platforms, key);
  if (entry == nullptr) return check_failed(fmt::format("The update manifest has no package for {}.", key));
  auto package = ManifestPackage::deserialize(*entry);
  if (!package) {
    return check_failed(
        fmt::format("The update manifest's package for {} could not be read: {}", key, package.error()));
  }

  const std::string& version = manifest->version;
  // Compares the text, not the precedence: the same version is not downloaded twice, while any
  // other version above the running one replaces the ready one, even if it is lower than that.
  if (ready && ready->version == version) return Outcome{*ready};

  // From here the old package is gone, so failures go through download_failed and end in Failed,
  // never back in Ready.
  updates.drop_stored();
  set_state(updates, Downloading{version, 0, std::nullopt});
  auto download_failed = [&](const std::string& message) {
    say(fmt::format("[updates] download of {} failed: {}\n", version, message));
    return Outcome{Failed{message}, std::nullopt, true};
  };
  auto client =
      services::https_client({.connect_ms = DOWNLOAD_CONNECT_MS, .stall_ms = DOWNLOAD_STALL_MS}, config.trust_store);
  if (!client) return download_failed(client.error().message);
  std::string bytes;
  std::uint64_t reported = 0;
  auto head = client->get(
      package->url, {},
      [&](const services::HttpsHead& answer, std::string_view chunk) -> Result<void> {
        if (bytes.size() + chunk.size() > PACKAGE_LIMIT) {
          return fail(ApiError::new_("update_package", "The update package is too large."));
        }
        bytes.append(chunk);
        // Limits the events to one per 524,288 new bytes or more. With chunks of 200,000 bytes the
        // first report comes at 600,000 and the next at 1,200,000. The subtraction cannot wrap,
        // since reported is an earlier size of bytes.
        if (bytes.size() - reported >= PROGRESS_STEP) {
          reported = bytes.size();
          set_state(updates, Downloading{version, reported, answer.content_length});
        }
        return {};
      },
      stop);
  if (!head) return download_failed(head.error().message);
  if (!head->success()) return download_failed(fmt::format("The update package answered {}.", head->status));

  // Runs on the complete package before anything is stored. The manifest's version goes in as
  // well, so a package signed for 0.2.0 is refused when the manifest calls it 0.3.0. The page
  // learns the version alone; the reason goes to standard error.
  if (auto verified = verify_package(bytes, package->signature, config.pubkey, version); !verified) {
    say(fmt::format("[updates] refused {}: the signature did not verify ({})\n", version, verified.error().message));
    return Outcome{Refused{version}, std::nullopt, true};
  }
  // The bytes are moved, as a package may be up to 512 MiB; nothing may read them after this.
  return Outcome{Ready{version, manifest->notes},
                 StoredUpdate{version, manifest->notes, std::move(bytes), package->signature}, true};
}

}  // namespace

// ---- The state

OJson state_json(const UpdateState& state) {
  // One overload per alternative of UpdateState: a new alternative without its own overload does
  // not compile.
  struct Writer {
    OJson operator()(const Idle&) const { return {{"state", "idle"}}; }
    OJson operator()(const Checking&) const { return {{"state", "checking"}}; }
    OJson operator()(const UpToDate& s) const { return {{"state", "upToDate"}, {"checkedAt", s.checked_at}}; }
    OJson operator()(const Downloading& s) const {
      return {{"state", "downloading"},
              {"version", s.version},
              {"received", s.received},
              {"total", json::or_null<OJson>(s.total)}};
    }
    OJson operator()(const Ready& s) const {
      return {{"state", "ready"}, {"version", s.version}, {"notes", json::or_null<OJson>(s.notes)}};
    }
    OJson operator()(const Refused& s) const { return {{"state", "refused"}, {"version", s.version}}; }
    OJson operator()(const Failed& s) const { return {{"state", "failed"}, {"message", s.message}}; }
  };
  return std::visit(Writer{}, state);
}

std::string platform_key(std::string_view arch, std::string_view kind) {
  return fmt::format("linux-{}-{}", arch, kind);
}

UpdaterConfig deployed_config(std::string current_version, std::filesystem::path data_dir,
                              const shell::InstallFacts& facts, std::vector<std::string> arguments) {
  UpdaterConfig c;
  c.current_version = std::move(current_version);
  c.downloads_base = std::string(deployment::DOWNLOADS_BASE);
  c.pubkey = std::string(deployment::RELEASE_PUBKEY);
#if defined(__aarch64__)
  // Fixed when the program is compiled, not looked up at run time; every target other than aarch64
  // counts as x86_64.
  c.arch = "aarch64";
#else
  c.arch = "x86_64";
#endif
  c.data_dir = std::move(data_dir);
  c.executable = facts.executable;
  // Stays unset when the facts hold no AppImage path; install_appimage then refuses to install.
  if (facts.appimage) c.appimage = std::filesystem::path(*facts.appimage);
  c.arguments = std::move(arguments);
  return c;
}

Updates::Updates(shell::InstallInfo install, UpdaterConfig config, Emit emit)
    : install_(std::move(install)), config_(std::move(config)), emit_(std::move(emit)) {}

UpdateState Updates::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The answer can be out of date once the lock is released, so check_and_download tests and sets
// busy_ itself under one hold instead of calling this.
bool Updates::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

bool Updates::has_stored() const {
  std::lock_guard lock(mu_);
  return stored_.has_value();
}

// Leaves the state alone and emits nothing; run_check sets Downloading right after it.
void Updates::drop_stored() {
  std::lock_guard lock(mu_);
  stored_.reset();
}

// The pointer is valid only during the call, and change must not call a member that locks, as the
// mutex is not recursive.
void Updates::with_stored_for_test(const std::function<void(StoredUpdate*)>& change) {
  std::lock_guard lock(mu_);
  change(stored_ ? &*stored_ : nullptr);
}

OJson status(const Updates& updates) {
  OJson support = {{"mode", shell::update_mode_name(updates.install().mode)}, {"install", updates.install().kind}};
  return {{"support", std::move(support)},
          {"currentVersion", updates.config().current_version},
          {"state", state_json(updates.state())}};
}

void set_state(Updates& updates, UpdateState state) {
  {
    std::lock_guard lock(updates.mu_);
    updates.state_ = std::move(state);
  }
  // Outside the braces because status locks the same mutex and would deadlock under the hold. If
  // another thread changes the state in between, the event carries that later state.
  if (updates.emit_) updates.emit_(EVENT, status(updates));
}

// ---- Checking

bool beta_channel_selected(const Result<std::map<std::string, std::string>>& settings) {
  if (!settings) return false;
  const auto it = settings->find("update_channel");
  return it != settings->end() && it->second == "beta";
}

std::string feed_url(const Updates& updates, bool beta) {
  return fmt::format("{}/{}/latest.json", updates.config().downloads_base, beta ? "beta" : "stable");
}

UpdateState check_and_download(Updates& updates, std::string_view manifest_url, std::stop_token stop) {
  if (updates.install().mode != shell::UpdateMode::InApp) return updates.state();
  UpdateState previous;
  {
    std::lock_guard lock(updates.mu_);
    // Test, claim and snapshot happen under one hold, so two callers cannot both start a check,
    // and previous is the state this check began with.
    if (updates.busy_) return updates.state_;
    updates.busy_ = true;
    previous = updates.state_;
  }
  // A ready update stays visible while the check runs, instead of giving way to Checking.
  if (!std::holds_alternative<Ready>(previous)) set_state(updates, Checking{});

  Outcome outcome = run_check(updates, previous, manifest_url, stop);

  // The busy flag and the state change under one hold: a check that starts in between would
  // otherwise see the state from before this one and act on it.
  UpdateState result = outcome.state;
  {
    std::lock_guard lock(updates.mu_);
    updates.busy_ = false;
    // The package goes in under the same hold as its Ready state, so whoever sees Ready from this
    // check can already take the package.
    if (outcome.store) {
      updates.stored_ = std::move(outcome.store);
    } else if (outcome.discard) {
      updates.stored_.reset();
    }
    updates.state_ = std::move(outcome.state);
  }
  if (updates.emit_) updates.emit_(EVENT, status(updates));
  return result;
}

void run_checker(Updates& updates, const SettingsReader& settings, std::stop_token stop) {
  if (!time::sleep_for(FIRST_CHECK_MS, stop)) return;
  for (;;) {
    // Built anew in each round, so a changed channel setting takes effect at the next check
    // without a restart.
    const std::string url = feed_url(updates, beta_channel_selected(settings()));
    (void)check_and_download(updates, url, stop);
    // The wait starts when the check ends: a check of ten minutes puts the starts 6 hours and 10
    // minutes apart.
    if (!time::sleep_for(CHECK_INTERVAL_MS, stop)) return;
  }
}

}  // namespace kw::updates
