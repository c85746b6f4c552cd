// Files as the program writes them: private folders, whole writes on a descriptor, and the one
// writer of a file that readers may see while it changes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace kw::file_io {

// Creates `dir` and every missing parent with mode 0700 (logs and exports hold personal data).
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`, going on after a short write or an interruption; false when the
// system refuses. Only system calls, so the crash handlers may use it.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` as the whole new content of `target`: into an exclusive temporary file beside
// it (".<name>.<pid>-<n>.tmp", created with O_EXCL and O_NOFOLLOW and `mode`, which the umask
// narrows), synced to disk, then renamed over the target. A reader sees the old file or the
// whole new one; a symbolic link at the target is replaced, never followed. On failure the
// temporary file is gone and the target is as it was. The parent folder must exist.
std::error_code write_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// The same writer for content that is not in memory: `fill` writes it to the temporary file's
// descriptor (it may also change the file's mode there); an error it gives fails the write as a
// refused write would.
std::error_code write_replacing_with(const std::filesystem::path& target,
                                     const std::function<std::error_code(int fd)>& fill, mode_t mode = 0600);

}  // namespace kw::file_io
