// Files of the data directory that belong to an account, removed by the rule of account removal:
// only what resolves under the data directory, following no symbolic link.
#pragma once

#include <filesystem>
#include <string_view>

namespace kw::auth {

// Whether an id can name a folder of its own: one plain path component (not empty, ".", "..",
// and without "/" or NUL).
bool is_path_component(std::string_view id);

// Removes `path` (a relative one taken from the data directory) with everything in it, only when
// it resolves strictly under the data directory and no folder on the way is a symbolic link (a
// link at the end is removed itself, never followed). Failures are ignored.
void remove_under_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// Removes the folder `path` by the same rule, only when it is empty (the check and the removal
// are one step, so a file placed meanwhile keeps it). Failures are ignored.
void remove_empty_dir_under_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& path);

}  // namespace kw::auth
