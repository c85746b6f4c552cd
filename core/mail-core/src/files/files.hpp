// The files view: the mailbox's files listed a page at a time, and a bounded local cache of
// downloaded files from which the shell saves, opens or reads them.
//
//   auto opened = files::files_open(engine, account_id, part_id, "report.pdf");
//   if (opened) show(opened->path);   // <data dir>/files-cache/<account>/<part id>/payload/<name>
//
// Cache layout under the data directory (folders 0700, files 0600):
//   files-cache/.tmp/<uuid>.part                          downloads in progress
//   files-cache/<auth::safe_file_name(account)>/<part id>/meta.json      the entry's CacheMeta
//   files-cache/<auth::safe_file_name(account)>/<part id>/payload/<safe_file_name(filename)>
// A cached copy is served for 24 hours; after every download, and once at engine open, the sweep
// keeps the cache within 256 MiB. Every removal goes through auth::remove_under_data_dir (inside
// the data directory only, no symbolic link followed).
//
// Locks: one process-wide table gives each entry folder its own mutex, held across that entry's
// whole open (its download included); opens of different entries run in parallel. The sweep takes
// no entry locks: a download writes only under ".tmp" until its file is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_api/files.hpp"
#include "mail_core/engine.hpp"

namespace kw::files {

inline constexpr std::string_view LOG_TARGET = "mail_core::files";

inline constexpr std::string_view CACHE_DIR = "files-cache";
inline constexpr std::string_view TMP_DIR = ".tmp";
inline constexpr std::size_t MAX_PART_ID_CHARS = 64;
inline constexpr std::uint64_t MAX_FILE_BYTES = 67108864;  // 64 MiB, shown as 64 MB
inline constexpr std::int64_t FRESH_MS = 86'400'000;       // 24 h
inline constexpr std::int64_t IN_USE_AFTER_DOWNLOAD_S = 300;
inline constexpr std::int64_t IN_USE_AT_OPEN_S = 0;
inline constexpr std::int64_t ORPHAN_AGE_MS = 3'600'000;        // orphans and ".part" files go after this
inline constexpr std::uint64_t CACHE_BUDGET_BYTES = 268435456;  // 256 MiB
// A cached copy's name keeps at most this many characters (and file_io::NAME_MAX_BYTES bytes).
inline constexpr std::size_t MAX_NAME_CHARS = 120;

// The entry's record in meta.json, written compactly with the keys in this order.
struct CacheMeta {
  std::string filename;      // as shown to the user, not sanitised
  std::string content_type;  // lower-case, without parameters
  std::uint64_t size_bytes = 0;
  std::int64_t last_used_ms = 0;
  std::int64_t fetched_ms = 0;  // 0 when absent: such an entry is stale

  // Writes <entry>/".meta.json.<uuid>" (0600, a link never followed) and renames it over
  // <entry>/"meta.json". "data" when it cannot be serialised, "file" when it cannot be written.
  static Result<void> write(const std::filesystem::path& entry, const CacheMeta& meta);
  // The payload path and the record of a valid entry: meta.json reads (unknown keys ignored, a
  // key given twice or a missing required one refused) and the payload file has exactly
  // `size_bytes` bytes. None otherwise.
  static std::optional<std::pair<std::filesystem::path, CacheMeta>> deserialize(const std::filesystem::path& entry);
  // The record's JSON text.
  static std::string text(const CacheMeta& meta);
  bool operator==(const CacheMeta&) const = default;
};

// The result of `files_open`.
struct OpenedFile {
  std::string path;  // absolute; bad UTF-8 replaced by U+FFFD
  std::string content_type;
  std::string filename;  // the file's own name; the path ends in its safe form
  std::uint64_t size_bytes = 0;
  bool operator==(const OpenedFile&) const = default;
};
// {"contentType", "filename", "path", "sizeBytes"}.
void to_json(Json& out, const OpenedFile& file);

// ---- Operations

// The file `part_id` of the account's files as a local file: the cached copy while it is fresh
// (nothing is sent; only its lastUsedMs moves), else a download into the cache. Refusals:
// "bad_argument" "partId: not a file id" (before the account is looked at), "account_not_found",
// "account_locked", "files_unavailable", "file_not_found", "file_too_large" (over 64 MiB),
// "file" (the disk), and the service's own failures.
Result<OpenedFile> files_open(Engine& engine, std::string_view account_id, std::string_view part_id,
                              const std::optional<std::string>& filename);

// One page of the account's files, checked as the view asks: kind one of FILE_KINDS (exactly),
// q trimmed and cut to 200 characters, cursor at most 200 bytes, limit within 1 to 200.
// "files_unavailable" when the service has no files list.
Result<api::FilesPage> files_list(Engine& engine, std::string_view account_id, const std::optional<std::string>& kind,
                                  const std::optional<std::string>& q, const std::optional<std::string>& cursor,
                                  std::optional<std::uint32_t> limit);

// The kinds of the files list, in the order of the refusal's message; "all" lists every kind.
inline constexpr std::string_view FILE_KINDS[] = {"all",   "image", "pdf",  "document", "spreadsheet",
                                                  "video", "audio", "text", "other"};

// The sweep: removes ".part" files and unreadable entries older than an hour, entries fetched
// 24 h ago or more, then the least recently used entries until the cache holds at most
// CACHE_BUDGET_BYTES. An entry used within `max_age_s` is in use and only counted; `keep` is
// counted, never removed. Never fails.
void evict_cache(const std::filesystem::path& root, const std::optional<std::filesystem::path>& keep,
                 std::int64_t max_age_s);

// Engine open: removes every folder of "files-cache" that is neither ".tmp" nor the folder of an
// account that is signed in and not locked, then sweeps with no window. Fails only when the
// accounts cannot be listed.
Result<void> clean_cache_at_open(Engine& engine);

// A file name chosen by a sender as a name that is safe to create on disk: the last path
// component, invisible and control characters dropped or replaced, no leading dots, no trailing
// dots or blanks, reserved device names prefixed with "_", long names fitted to
// MAX_NAME_CHARS characters and file_io::NAME_MAX_BYTES bytes (file_io::fit_name); "file" when
// nothing is left.
std::string safe_file_name(std::string_view name);

// True when the path's modification time (a link's own) is more than an hour before now_ms;
// false when it cannot be read or lies in the future.
bool older_than_an_hour(const std::filesystem::path& path);

// The service has no Files route: a "not_found" whose message begins with "Cannot ".
bool is_missing_route(const ApiError& error);
// "files_unavailable": "Files isn't available on this server yet."
ApiError files_unavailable();

// The part id checked: white space trimmed, 1 to 64 of "-", 0-9, a-f, A-F, lower-cased.
Result<std::string> checked_part_id(std::string_view part_id);

}  // namespace kw::files

namespace kw::rpc {
// The files page as the front end receives it: the service's rows, each received row with a
// file-type check carrying its FileSafetyNote under "file".
Json files_page_to_value(const api::FilesPage& page);
}  // namespace kw::rpc
