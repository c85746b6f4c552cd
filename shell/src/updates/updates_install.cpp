// Installing a verified update and starting the new version.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kw_base/file_io.hpp"
#include "kw_base/rt.hpp"
#include "updates/updates.hpp"

// Declared at global scope, since inside the namespace it would name a different variable. run
// passes it on, so the installer gets this process's environment.
extern char** environ;

namespace kw::updates {
namespace {

// The folder of the data directory where a deb or rpm package waits for its installer.
constexpr std::string_view INSTALL_FOLDER = "update-install";

std::string system_error(std::string_view what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Writes `bytes` into a new file (O_EXCL, never through a link) with `mode` exactly, synced.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode) {
  // Starts with owner access only; the requested mode is set on the descriptor before any byte is
  // written. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error("The update could not be written", errno));
  // The umask would narrow the mode given to open; the AppImage must stay executable.
  const bool ok = ::fchmod(fd, mode) == 0 && file_io::write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved at once, because close may overwrite errno.
  const int error = errno;
  // close stands first so that it runs even after a failed write; the other order would leak the
  // descriptor. Its own failure counts as well, since a write error may surface only there. A
  // partial file is then removed.
  if (::close(fd) != 0 || !ok) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(system_error("The update could not be written", ok ? errno : error));
  }
  return {};
}

// A fresh name for each attempt keeps a file left by an interrupted install from blocking the next
// one, as write_new_file refuses existing paths.
std::expected<std::string, std::string> random_name() {
  auto hex = rt::random_hex(8);
  if (!hex) return std::unexpected(hex.error().message);
  return *hex;
}

// Starts the program directly, without a shell, so a path with spaces stays one argument. Blocks
// until the program ends, including the time the user needs to answer pkexec.
std::expected<void, std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; the cast only satisfies the signature,
  // as posix_spawnp does not change the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself, so the message uses rc and not
  // errno.
  if (int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return std::unexpected(system_error(fmt::format("{} could not be started", argv[0]), rc));
  }
  int status = 0;
  // A signal handler can interrupt the wait while the installer is still running; only EINTR is
  // tried again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error("The installer could not be followed", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // Leaves out the last argument, the generated file path, so a message reads "pkexec dpkg -i
  // exited with status 1".
  std::string command = fmt::format("{}", fmt::join(argv.begin(), argv.end() - 1, " "));
  if (WIFEXITED(status)) {
    return std::unexpected(
        fmt::format("The update could not be installed: {} exited with status {}.", command, WEXITSTATUS(status)));
  }
  return std::unexpected(fmt::format("The update could not be installed: {} ended by signal {}.", command,
                                     WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

std::expected<std::filesystem::path, std::string> install_appimage(const UpdaterConfig& config,
                                                                   std::string_view bytes) {
  // A bare file name such as "Mail.AppImage" has an empty parent path and is refused too, because
  // it names no folder for the temporary file.
  if (!config.appimage || config.appimage->parent_path().empty()) {
    return std::unexpected(std::string("The AppImage to replace is not known."));
  }
  const std::filesystem::path& target = *config.appimage;
  auto name = random_name();
  if (!name) return std::unexpected(name.error());
  // In the target's own folder, because rename does not work across file systems. "Mail.AppImage"
  // gives ".Mail.AppImage.update-" and the random part.
  const std::filesystem::path temp =
      target.parent_path() / fmt::format(".{}.update-{}", target.filename().string(), *name);
  if (auto written = write_new_file(temp, bytes, 0755); !written) return std::unexpected(written.error());
  std::error_code ec;
  // Replaces the name in one step, so the path holds either the old or the new AppImage in full.
  // The running process keeps its old file open.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(fmt::format("The AppImage could not be replaced: {}", ec.message()));
  }
  return target;
}

std::expected<std::filesystem::path, std::string> install_system_package(const UpdaterConfig& config,
                                                                         std::string_view kind,
                                                                         std::string_view bytes) {
  const std::filesystem::path folder = config.data_dir / INSTALL_FOLDER;
  if (auto ec = file_io::create_private_dirs(folder)) {
    return std::unexpected(fmt::format("The update could not be written: {}", ec.message()));
  }
  // A folder left from before keeps only its owner's access.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(system_error("The update could not be written", errno));
  }
  auto name = random_name();
  if (!name) return std::unexpected(name.error());
  const std::filesystem::path file = folder / fmt::format("kestrelwing-mail-{}.{}", *name, kind);
  // Mode 0600 is enough, since pkexec runs the installer as root.
  if (auto written = write_new_file(file, bytes, 0600); !written) return std::unexpected(written.error());
  auto installed =
      kind == "deb" ? run({"pkexec", "dpkg", "-i", file.string()}) : run({"pkexec", "rpm", "-U", file.string()});
  // Removed before the result is looked at, so the package file goes after a failed install as
  // well.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (!installed) return std::unexpected(installed.error());
  // The package manager puts the new files in place, so the program to start is the configured
  // executable, not the package file.
  return config.executable;
}

}  // namespace

std::expected<std::filesystem::path, std::string> install_package(const UpdaterConfig& config, std::string_view kind,
                                                                  std::string_view bytes) {
  // These kinds are the same words platform_key puts into the manifest key.
  if (kind == "appimage") return install_appimage(config, bytes);
  if (kind == "deb" || kind == "rpm") return install_system_package(config, kind, bytes);
  return std::unexpected(fmt::format("An install of the kind {} does not update itself.", kind));
}

std::expected<std::filesystem::path, std::string> install_and_restart(Updates& updates, const RestartSeam& seam) {
  std::optional<StoredUpdate> taken;
  {
    std::lock_guard lock(updates.mu_);
    // Takes the package out under the lock, so a second call finds nothing and gets NOTHING_READY.
    // The slow verification and install then run without the lock.
    taken.swap(updates.stored_);
  }
  if (!taken) return std::unexpected(std::string(NOTHING_READY));
  const UpdaterConfig& config = updates.config();
  if (auto verified = verify_package(taken->bytes, taken->signature, config.pubkey, taken->version); !verified) {
    // The package is not put back: it ends with taken on return, and another attempt needs a new
    // download.
    set_state(updates, Refused{taken->version});
    return std::unexpected(verified.error().message);
  }
  auto installed = install_package(config, updates.install().kind, taken->bytes);
  if (!installed) {
    // Kept for another try; a check that stored a newer package meanwhile wins.
    std::lock_guard lock(updates.mu_);
    if (!updates.stored_) updates.stored_ = std::move(taken);
    return std::unexpected(installed.error());
  }
  if (auto restarted = seam.restart(*installed, config.arguments); !restarted) {
    return std::unexpected(restarted.error());
  }
  return *installed;
}

std::expected<void, std::string> exec_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // Gathered only once argv is complete, since a later insertion could move the strings and leave
  // these pointers dangling.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  // Reached only when execv failed; on success the new program has replaced this process.
  return std::unexpected(system_error("The new version could not be started", errno));
}

}  // namespace kw::updates
