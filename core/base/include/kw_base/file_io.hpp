// Files as the program writes them: private folders, whole writes on a descriptor, and the one
// writer of a file that readers may see while it changes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kw::file_io {

// Linux refuses a file name (one path component) longer than this many bytes.
inline constexpr std::size_t NAME_MAX_BYTES = 255;
// The most bytes after the last "." that still count as an extension a cut name keeps.
inline constexpr std::size_t MAX_EXTENSION_BYTES = 16;

// The one rule for every file name made from text the program did not choose (a sender's
// attachment name, a name the page gives, a target the user picked): `name` as it is when it has
// at most `max_bytes` bytes and `max_chars` characters, else its beginning cut between two UTF-8
// characters (an ill-formed byte counts as one) with the extension (the last "." and at most
// MAX_EXTENSION_BYTES bytes after it) kept whole. A caller that adds bytes of its own around the
// name (a prefix, a temporary suffix) passes what is left of NAME_MAX_BYTES.
std::string fit_name(std::string_view name, std::size_t max_bytes = NAME_MAX_BYTES,
                     std::size_t max_chars = std::string::npos);

// The name of a hidden temporary file beside a file named `name`: ".", the name fitted, then
// `suffix`, within NAME_MAX_BYTES as a whole.
std::string temporary_name(std::string_view name, std::string_view suffix);

// Creates `dir` and every missing parent with mode 0700 (logs and exports hold personal data).
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`, going on after a short write or an interruption; false when the
// system refuses. Only system calls, so the crash handlers may use it.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` as the whole new content of `target`: into an exclusive temporary file beside
// it (`temporary_name` with the suffix ".<pid>-<n>.tmp", so any target the system accepts can
// be written), created with O_EXCL and O_NOFOLLOW and `mode` (which the umask narrows), synced
// to disk, then renamed over the target. A reader sees the old file or the whole new one; a
// symbolic link at the target is replaced, never followed. On failure the temporary file is gone
// and the target is as it was. The parent folder must exist.
std::error_code write_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// The same writer for content that is not in memory: `fill` writes it to the temporary file's
// descriptor (it may also change the file's mode there); an error it gives fails the write as a
// refused write would.
std::error_code write_replacing_with(const std::filesystem::path& target,
                                     const std::function<std::error_code(int fd)>& fill, mode_t mode = 0600);

}  // namespace kw::file_io
