// The paths the user picked in the shell's native open and save dialogs during this run.
//
// The page may name paths in its calls, but no path it supplies is read or written unless the
// user chose it in a dialog (or it lies under the data directory and the engine made it). The
// shell's dialogs fill this list; tests and tools may fill it directly.
#pragma once

#include <filesystem>

#include "kw_base/error.hpp"

namespace kw::grants {

// Records a path chosen in an open dialog (reading) or a save dialog (writing).
void allow_read(const std::filesystem::path& path);
void allow_write(const std::filesystem::path& path);

bool may_read(const std::filesystem::path& path);
bool may_write(const std::filesystem::path& path);

// The same checks as a refusal: ApiError::file saying the file was not chosen in a dialog.
Result<void> check_read(const std::filesystem::path& path);
Result<void> check_write(const std::filesystem::path& path);

// Forgets every grant (tests).
void clear();

}  // namespace kw::grants
