// The set-up's small decisions, kept apart from GTK so they are tested as tables: the service
// base, the device label, the keep-in-tray flag and the install kind.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"

namespace kw::shell {

// KW_API_BASE unchanged when set and valid UTF-8 (an empty value stays empty), else `builtin`.
std::string api_base_url(std::string_view builtin);

// The host name trimmed, ".local" then ".lan" removed from its end as often as they occur,
// control characters dropped, at most 80 characters kept, trimmed again. May be empty.
std::string device_label_from(std::string_view host_name);
// The label of this host (empty when the host name cannot be read).
std::string host_device_label();

// True when the setting is "on" (the engine's rule of a switched-on setting); true when it is
// absent or the settings could not be read.
bool keep_in_tray_from(const Result<std::map<std::string, std::string>>& settings);

enum class UpdateMode { InApp, PackageManager, Store, Off };
std::string_view update_mode_name(UpdateMode mode);

struct InstallInfo {
  std::string kind;  // "flatpak", "snap", "appimage", "deb", "rpm", "system", "unknown"
  UpdateMode mode;
};

// What the detection looks at, gathered by `install_facts` (tests fill it directly).
struct InstallFacts {
  std::filesystem::path executable;
  std::optional<std::string> appimage;  // $APPIMAGE
  bool appimage_dir_writable = false;
  std::string package_type;  // recorded in the executable by the packaging step: "deb", "rpm" or empty
  bool flatpak = false;      // $FLATPAK_ID or /.flatpak-info
  bool snap = false;         // $SNAP
};
InstallInfo detect_install(const InstallFacts& facts);
// The facts of this process (its own executable), or of the program `executable` started with
// this process's environment.
InstallFacts install_facts();
InstallFacts install_facts_of(const std::filesystem::path& executable);

// The section of an executable in which the packaging step records the package type.
inline constexpr std::string_view PACKAGE_TYPE_SECTION = ".kw_package";
// The package type recorded in the ELF file `executable`: "deb" or "rpm", the content of its
// section ".kw_package" (trailing NULs and line breaks dropped); empty when the file has no
// such section (a build that was not packaged), holds anything else, or cannot be read.
std::string recorded_package_type(const std::filesystem::path& executable);

// Whether a file can be made in `folder`: the probe ".kw-update-probe-<pid>" is created with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 and removed again; only a file this call made is
// removed, so an existing file or link of that name is never touched.
bool folder_writable(const std::filesystem::path& folder);

}  // namespace kw::shell
