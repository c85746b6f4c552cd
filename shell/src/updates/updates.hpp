// The desktop self-updater: an install that may replace itself (an AppImage in a writable
// folder, a deb or rpm package) looks for a new version, downloads it, keeps it only with a valid
// signature of the release key, and installs it when the user asks for a restart. Other installs
// only report their kind.
//
// The manifest, "<downloads base>/<channel>/latest.json":
//
//   {"version": "0.2.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://…", "signature": "<base64>"}, …}}
//
// with one entry per "linux-<arch>-<kind>" (arch "x86_64" or "aarch64", kind appimage, deb or
// rpm); "signature" is the text of the package's minisign signature file in base64. Versions
// compare as semantic versions; only a higher one is offered.
//
// The signature is a prehashed (BLAKE2b-512) Ed25519 signature of minisign's format with the
// release key's id, whose trusted comment is signed too and holds, as one of its tab-separated
// fields, exactly "version:" and the manifest's version.
//
// `Updates` holds the state behind one mutex, never held across the network or an emit. Every
// change of the state is emitted as "update-state" with the `UpdateStatus` through the emit
// callback given at construction. The base, the key and the trust store are the deployment's
// (config/deployment.cmake); nothing the user or the page sets changes them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/facts.hpp"
#include "kw_base/error.hpp"

namespace kw::updates {

// ---- The state the page sees

struct Idle {};
struct Checking {};
struct UpToDate {
  std::int64_t checked_at = 0;  // Unix milliseconds
};
struct Downloading {
  std::string version;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
struct Ready {
  std::string version;
  std::optional<std::string> notes;
};
struct Refused {
  std::string version;
};
struct Failed {
  std::string message;
};
using UpdateState = std::variant<Idle, Checking, UpToDate, Downloading, Ready, Refused, Failed>;

// {"state": <variant name>, <the variant's fields in order>}.
nlohmann::ordered_json state_json(const UpdateState& state);

// ---- Configuration, fixed at set-up

inline constexpr std::string_view EVENT = "update-state";
inline constexpr std::int64_t FIRST_CHECK_MS = 5'000;
inline constexpr std::int64_t CHECK_INTERVAL_MS = 21'600'000;
inline constexpr std::int64_t MANIFEST_TIMEOUT_MS = 30'000;
// The download: connecting, and any stretch without a byte (a whole-transfer limit would fail
// every package that takes longer to arrive).
inline constexpr std::int64_t DOWNLOAD_CONNECT_MS = 30'000;
inline constexpr std::int64_t DOWNLOAD_STALL_MS = 30'000;
inline constexpr std::uint64_t MANIFEST_LIMIT = 1 << 20;
inline constexpr std::uint64_t PACKAGE_LIMIT = std::uint64_t{512} << 20;
inline constexpr std::uint64_t PROGRESS_STEP = 524'288;
inline constexpr std::string_view NOTHING_READY = "There is no update ready to install.";

struct UpdaterConfig {
  std::string current_version;                    // the application's (application.json)
  std::string downloads_base;                     // "https://…/downloads/mail"
  std::string pubkey;                             // base64 of the minisign public key's text
  std::filesystem::path trust_store;              // PEM roots; empty: the system's
  std::string arch;                               // "x86_64" or "aarch64"
  std::filesystem::path data_dir;                 // deb and rpm packages wait in a private folder under it
  std::filesystem::path executable;               // started again after a deb or rpm install
  std::optional<std::filesystem::path> appimage;  // $APPIMAGE: replaced by the new one
  std::vector<std::string> arguments;             // the process's arguments after the program
};

// The configuration of this build and process: the deployment's base and key, the system's
// trust store, this machine's arch, and the install's paths from `facts`.
UpdaterConfig deployed_config(std::string current_version, std::filesystem::path data_dir,
                              const shell::InstallFacts& facts, std::vector<std::string> arguments);

// "linux-<arch>-<kind>": the manifest entry of this install.
std::string platform_key(std::string_view arch, std::string_view kind);

// ---- The managed record

// Receives every "update-state" event; failures are the callee's to ignore.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// A verified package waiting for the restart.
struct StoredUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string bytes;
  std::string signature;  // base64 of the signature file's text, checked again at install
};

// How the process starts again: in the shell it stops the shell's tasks, takes
// services::hold_for_restart of the engine (its tasks stopped, its store held, so no write is
// cut off), then execs `program` with `arguments` (exec_program); tests record the call. It
// returns only when the start failed, with the reason.
struct RestartSeam {
  std::function<std::expected<void, std::string>(const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments)>
      restart;
};

class Updates;
void set_state(Updates& updates, UpdateState state);
UpdateState check_and_download(Updates& updates, std::string_view manifest_url, std::stop_token stop = {});
std::expected<std::filesystem::path, std::string> install_and_restart(Updates& updates, const RestartSeam& seam);

class Updates {
 public:
  Updates(shell::InstallInfo install, UpdaterConfig config, Emit emit);

  const shell::InstallInfo& install() const { return install_; }
  const UpdaterConfig& config() const { return config_; }

  UpdateState state() const;
  bool busy() const;
  bool has_stored() const;
  // Drops the stored package: a new version is being downloaded in its place.
  void drop_stored();

  // For tests that need stored bytes which no longer verify: runs `change` on the stored update
  // (nullptr when there is none) under the lock.
  void with_stored_for_test(const std::function<void(StoredUpdate*)>& change);

 private:
  friend void set_state(Updates&, UpdateState);
  friend UpdateState check_and_download(Updates&, std::string_view, std::stop_token);
  friend std::expected<std::filesystem::path, std::string> install_and_restart(Updates&, const RestartSeam&);

  const shell::InstallInfo install_;
  const UpdaterConfig config_;
  const Emit emit_;
  mutable std::mutex mu_;
  UpdateState state_ = Idle{};
  std::optional<StoredUpdate> stored_;
  bool busy_ = false;
};

// {"support": {"mode", "install"}, "currentVersion", "state": {...}} in this order.
nlohmann::ordered_json status(const Updates& updates);

// Replaces the state and emits "update-state" with the status read afterwards.
void set_state(Updates& updates, UpdateState state);

// ---- Checking

// True when the setting `update_channel` holds exactly "beta"; a missing key or a failed read
// gives false.
bool beta_channel_selected(const Result<std::map<std::string, std::string>>& settings);

// "<base>/<beta|stable>/latest.json".
std::string feed_url(const Updates& updates, bool beta);

// One check: outside "inApp" returns the state and does nothing; while a check runs returns the
// state at once. Otherwise reads the manifest, downloads and verifies a higher version, and ends
// with one "update-state" event of the resulting state (lines on standard error for failures,
// beginning "[updates] ").
UpdateState check_and_download(Updates& updates, std::string_view manifest_url, std::stop_token stop);

// The settings as the engine gives them, read again before every check.
using SettingsReader = std::function<Result<std::map<std::string, std::string>>()>;

// The periodic checker: waits 5 s, checks with the channel's manifest, then waits 6 hours from
// the end of each check and checks again, until `stop`. Every wait is on the process-wide clock
// (kw::time), so a test's ManualClock drives it. Start it only in "inApp" mode.
void run_checker(Updates& updates, const SettingsReader& settings, std::stop_token stop);

// ---- Verification (updates_verify.cpp)

enum class VerifyFailure { Key, Signature, Version };
struct VerifyError {
  VerifyFailure kind;
  std::string message;
};

// Checks `bytes` against `signature_b64` (base64 of a minisign signature file's text) with the
// key `pubkey_b64` (base64 of a minisign public key file's text), and that the signed trusted
// comment names exactly `version`.
std::expected<void, VerifyError> verify_package(std::string_view bytes, std::string_view signature_b64,
                                                std::string_view pubkey_b64, std::string_view version);

// Semantic versions (major.minor.patch, optional pre-release and build): -1, 0 or 1 as `a` is
// below, equal to or above `b` in precedence; none when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// ---- Installing (updates_install.cpp)

// Writes the stored package over the install: an AppImage through a temporary file (0755)
// beside $APPIMAGE renamed over it; a deb or rpm through `pkexec dpkg -i FILE` or `pkexec rpm -U
// FILE`, FILE 0600 in a 0700 folder of the data directory, removed afterwards. Gives the program
// to start again.
std::expected<std::filesystem::path, std::string> install_package(const UpdaterConfig& config, std::string_view kind,
                                                                  std::string_view bytes);

// The command `update_restart` after the Pollenroom child has stopped: takes the stored update
// (none: NOTHING_READY), checks its signature again (a failure: state "refused" with its
// version, the update dropped), installs it (a failure: the update goes back, still "ready") and
// restarts through the seam. Rejections are the texts given back; the returned path is the
// program started (only seen when the seam returns, as in tests).
std::expected<std::filesystem::path, std::string> install_and_restart(Updates& updates, const RestartSeam& seam);

// execv of `program` with `arguments` (argv[0] the program): returns only on failure.
std::expected<void, std::string> exec_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments);

}  // namespace kw::updates
