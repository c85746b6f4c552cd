// Attachments and workspace files on the desktop: save a copy where the user chooses, open it
// with the desktop's default application, show it in the file manager, hand its bytes to the
// page, and write bytes the page made itself to a path the user picked.
//
// Every command is a task of its own on the engine's worker pool and answers once; failures are
// error envelopes of kind Refused. The local copies belong to the engine's caches: a message part
// comes from the engine's "download", a workspace file from its "filesOpen".
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "kw_base/error.hpp"
#include "window/bridge.hpp"

namespace kw::shell {

struct App;

// The kinds that may be handed to the desktop's default application, by lower-cased extension.
// The page keeps the same list (ui/src/files/openable.ts); a test holds the two together.
inline constexpr std::array<std::string_view, 46> OPENABLE_EXTENSIONS = {
    // documents
    "pdf", "txt", "md", "rtf", "csv", "tsv", "log", "json", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods",
    "odp", "pages", "numbers", "key", "epub",
    // images
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "avif",
    // audio
    "mp3", "m4a", "wav", "aac", "flac", "ogg", "oga", "opus",
    // video
    "mp4", "m4v", "mov", "webm", "mkv", "avi"};

inline constexpr std::string_view NOT_OPENABLE =
    "This kind of file isn't opened from Kestrelwing Mail. Save it, or show it in its folder.";

// Success when the extension of the path's last component (the text after its last "."; none for
// a name whose only "." is its first character) is on the list, ASCII letters compared in lower
// case; else Refused "file_open_refused".
Result<void> check_openable_kind(const std::filesystem::path& path);

// The name proposed in the save dialog: the path's last component as UTF-8 (invalid sequences
// replaced by U+FFFD) fitted to the system's limit (file_io::fit_name: a replacement can make it
// longer), or "file" when it is empty, "." or "..".
std::string plain_file_name(const std::filesystem::path& path);

// ---- Writing where the user chose

// Copies `source` to `dest` through a temporary file beside `dest` and a rename, so a failed copy
// leaves no partial file and an existing `dest` as it was. A replaced file keeps its permission
// bits; a new one gets 0666 less the umask. Failures are ApiError::file.
Result<void> copy_replacing(const std::filesystem::path& source, const std::filesystem::path& dest);
// The same for bytes in memory.
Result<void> write_bytes_replacing(const std::filesystem::path& dest, std::string_view bytes);

// `save_bytes`'s body after its arguments: data as standard padded base64 (Refused
// "bad_argument" "data: not base64"), then the write grant of the save dialog, then the write.
Result<void> save_bytes(const std::filesystem::path& dest, std::string_view data);

// ---- What the commands do with the local file

// The open road: the kind check, the file's metadata (its absence is "file_open_failed" with the
// system's text), then the desktop opener.
Result<void> open_local_file(const std::filesystem::path& path);
// The reveal road: the canonical path (a failure is "file_open_failed" with the system's text),
// then the file manager. Any kind may be shown.
Result<void> reveal_local_file(const std::filesystem::path& path);
// The bytes road: the whole file, read once; ApiError::file when it cannot be read.
Result<std::string> read_local_file(const std::filesystem::path& path);

// ---- The desktop

// The file: URI of a path, as the desktop's services take it.
std::string file_uri(const std::filesystem::path& path);

// Opens the file with the desktop's default application: GIO's default handler for the file's
// URI, then "xdg-open", then "gio open" (each found through the search path and waited for),
// until one succeeds. A failure is "file_open_failed" with the last failure's text.
Result<void> open_with_desktop(const std::filesystem::path& path);
// Shows the file selected in the desktop's file manager (org.freedesktop.FileManager1.ShowItems);
// without one, opens its folder. A failure of both is "file_open_failed".
Result<void> show_in_file_manager(const std::filesystem::path& path);

// ---- The commands, rows of the command table

void save_attachment(App& app, Invocation call, Responder respond);
void open_attachment(App& app, Invocation call, Responder respond);
void reveal_attachment(App& app, Invocation call, Responder respond);
void attachment_bytes(App& app, Invocation call, Responder respond);
void save_file(App& app, Invocation call, Responder respond);
void open_file(App& app, Invocation call, Responder respond);
void reveal_file(App& app, Invocation call, Responder respond);
void file_bytes(App& app, Invocation call, Responder respond);
void save_bytes(App& app, Invocation call, Responder respond);

}  // namespace kw::shell
