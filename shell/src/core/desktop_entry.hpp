// The program as the desktop knows it: its desktop entry (the launcher, the link schemes it
// handles, the window class that ties its windows to the launcher), the icons the entry names,
// and the file the desktop starts. The running shell writes them for the user; the install step
// writes the same files into an installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/config.hpp"

namespace kw::shell {

// The sizes of the application's icons, in pixels: the window's, the user's and the installed
// ones (the configuration's 32, 128 and 128@2x icons).
inline constexpr int ICON_SIZES[] = {32, 128, 256};

// The default window icon (our own artwork), RGBA, size × size.
GdkPixbuf* app_icon(int size);

// One argument of a desktop entry's Exec key, as the entry format asks: quoted only when it holds
// a reserved character (a blank, a quote, `\`, `$`, `;`, `~` …; desktop tools that read the
// program's path take the quotes for part of it), `%` doubled, then escaped as every string
// value of an entry is (`\` doubled, line breaks and tabs written as escapes).
std::string desktop_exec_quote(std::string_view arg);

// The application's entry "<identifier>.desktop", starting `program` with the links it is given
// and declaring the link schemes as its types.
std::string desktop_entry_text(const config::ApplicationConfig& config, const std::filesystem::path& program);

// The file the desktop starts to start this program again: the AppImage ($APPIMAGE) when the
// program runs from one (its own executable lies in the image's mount, gone once it ends),
// else the program's own executable; empty when neither is known.
std::filesystem::path launch_program();

// The entry of the installation `program` belongs to ("<prefix>/share/applications/<entry>" for
// "<prefix>/bin/<program>") when it exists and the desktop reads that folder (the prefix's share
// folder is one of the system data folders); none otherwise.
std::optional<std::filesystem::path> installed_entry(const config::ApplicationConfig& config,
                                                     const std::filesystem::path& program);

// The entry naming `program` and the icons it names, under the data folder `share`:
// "applications/<entry>" and "icons/hicolor/<n>x<n>/apps/<identifier>.png"; each file written
// only when it is missing or differs from what this build writes.
std::error_code write_desktop_files(const config::ApplicationConfig& config, const std::filesystem::path& program,
                                    const std::filesystem::path& share);

// The user's entry and icons (in the user's data folder) for `program` (`launch_program()` when
// empty), written as `write_desktop_files` does; nothing when the program runs from an
// installation whose own entry the desktop reads, which a user entry would shadow.
void ensure_desktop_entry(const config::ApplicationConfig& config, const std::filesystem::path& program = {});

}  // namespace kw::shell
