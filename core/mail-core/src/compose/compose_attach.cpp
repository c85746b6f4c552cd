// A draft's files from the device: the copy, the upload and its record, removal, and the limits.
#include "compose/compose_attach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/auth_paths.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/sending.hpp"
#include "mail_core/grants.hpp"
#include "store/store.hpp"

namespace kw::compose {
namespace {

namespace fs = std::filesystem;

// AttachmentKey::of tests a state for this prefix, but the key it makes keeps the whole state
// text, prefix included.
constexpr std::string_view FORWARD_PREFIX = "forward:";

// The test subtracts instead of adding, so it cannot wrap itself: with b = 1 and a at the maximum,
// a > maximum - 1 holds and the maximum comes back. A capped total still compares as larger than
// any lower limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

ApiError attachment_gone() { return ApiError::new_("attachment_gone", "That file was removed."); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 stands for no descriptor. A failed open puts it here, and the destructor then closes
  // nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A regular file read whole, or (`too_large`) only its size when it holds more than `limit`
// bytes. O_NONBLOCK keeps a FIFO from holding the open; the type and size are then checked on the
// descriptor itself, so nothing swapped in after a check is read, and a file that grows while it
// is read is cut at `limit` + 1 bytes and counts as too large.
struct FileRead {
  std::string bytes;
  // The size fstat gave, raised only when reading runs past the limit. For a file read whole,
  // `bytes.size()` is the count of what was really read.
  std::uint64_t size = 0;
  bool too_large = false;
};

Result<FileRead> read_regular_file(const fs::path& path, std::uint64_t limit) {
  // O_CLOEXEC keeps the descriptor out of programs the process starts, and O_NOCTTY keeps a
  // terminal opened by this path from becoming the controlling one. Symbolic links are followed,
  // so the checks below judge the file a link leads to.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  if (!S_ISREG(st.st_mode)) return fail(ApiError::file("not a regular file"));
  FileRead read{.size = static_cast<std::uint64_t>(st.st_size)};
  // A file already over the limit is reported from its size alone, without reading any of it.
  if (read.size > limit) {
    read.too_large = true;
    return read;
  }
  std::string& out = read.bytes;
  // The one byte past the limit tells a file that ends exactly there from a longer one: with a
  // limit of 10, 10 bytes pass and an 11th makes it too large.
  const std::uint64_t want = saturating_add(limit, 1);
  std::array<char, 64 * 1024> buffer{};
  while (out.size() < want) {
    // The last chunk is trimmed so `out` never grows past `want`. With a limit of 100000, a full
    // first read takes 65536 bytes and the next asks for at most 34465.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), want - out.size()));
    const ssize_t n = ::read(file.fd, buffer.data(), chunk);
    if (n < 0) {
      // A signal interrupted the read before it gave any data, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(ApiError::file(std::error_code(errno, std::generic_category())));
    }
    // Only a read of zero bytes is the end of the file; a short read just goes round the loop
    // again.
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > limit) {
    read.too_large = true;
    // fstat may have seen a size within the limit before the file grew. With 90 seen, a limit of
    // 100 and 101 bytes read, the size becomes 101, so the error never names a size below the
    // limit.
    read.size = std::max<std::uint64_t>(read.size, out.size());
    out.clear();
  }
  return read;
}

// The copy's name: "{n}-{name}" with "/", "\" and NUL of the name made "_", fitted to the
// system's limit (the entry keeps the whole name; only the copy on disk is cut).
std::string copy_name(std::size_t n, std::string_view name) {
  std::string safe;
  safe.reserve(name.size());
  // Without separators the name stays one path component. The number in front also turns a name
  // such as ".." into "3-..", which is an ordinary file name.
  for (const char c : name) safe.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
  return file_io::fit_name(fmt::format("{}-{}", n, safe));
}

// Writes the copy into the draft's folder under the first free "{n}-{name}" from `position` on,
// so it never replaces the copy of another entry.
Result<fs::path> write_copy(Engine& engine, const Draft& draft, std::size_t position, std::string_view name,
                            std::string_view bytes) {
  // Both ids become folder names below, so they are checked before any path is built from them.
  if (!auth::is_path_component(draft.account_id) || !auth::is_path_component(draft.id)) {
    return fail(ApiError::file("the draft's folder has no safe name"));
  }
  const fs::path folder = engine.data_dir() / "outgoing" / draft.account_id / draft.id;
  if (auto made = file_io::create_private_dirs(folder); made) return fail(ApiError::file(made));
  // The list's length is only a first guess, since removals shorten the list while later copies
  // keep their numbers. With 0-a, 1-a and 2-a on disk and the first entry removed, the guess is 2,
  // which is taken, so the next "a" becomes 3-a.
  for (std::size_t n = position;; ++n) {
    const fs::path target = folder / copy_name(n, name);
    std::error_code probe;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as a
    // taken name.
    if (fs::exists(fs::symlink_status(target, probe))) continue;
    if (auto written = file_io::write_replacing(target, bytes, 0600); written) return fail(ApiError::file(written));
    return target;
  }
}

// Deletes a local copy only where it lies under the data directory.
void remove_local_copy(Engine& engine, const std::string& local_path) {
  // The path is normalised before the comparison, so ".." parts inside it are resolved first. An
  // empty result or one that starts with ".." lies outside the data directory, and the file is
  // left alone.
  const fs::path relative = fs::path(local_path).lexically_normal().lexically_relative(engine.data_dir());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return;
  auth::remove_under_data_dir(engine.data_dir(), relative);
}

}  // namespace

AttachmentKey AttachmentKey::of(const DraftAttachment& entry) {
  // The path comes first because attach_file rewrites the state when it records an outcome, while
  // an entry's path goes on naming it.
  if (entry.local_path) return {.local_path = entry.local_path};
  if (entry.state.starts_with(FORWARD_PREFIX)) return {.forward_state = entry.state};
  return {};
}

bool AttachmentKey::names(const DraftAttachment& entry) const {
  // Once the key has a path, the state is not looked at. An entry without a path never equals a
  // key that has one.
  if (local_path) return entry.local_path == local_path;
  return forward_state && entry.state == *forward_state;
}

// The first match wins, and an empty key matches nothing, so it gives nullopt for any list.
std::optional<std::size_t> AttachmentKey::find_in(std::span<const DraftAttachment> list) const {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (names(list[i])) return i;
  }
  return std::nullopt;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = 1'048'576;
  // The remainder is tested separately because adding almost a MiB before dividing could wrap for
  // a total capped at the maximum. 0 bytes read "0 MiB" and 1 byte reads "1 MiB".
  return fmt::format("{} MiB", bytes / MIB + (bytes % MIB != 0 ? 1 : 0));
}

// Rounding up keeps the message sensible for a limit of whole MiB: one byte over 25 MiB reads as
// 26 MiB against 25 MiB.
ApiError file_too_large_error(std::string_view name, std::uint64_t size, std::uint64_t max_bytes) {
  return ApiError::new_("attachment_too_large", fmt::format("{} is {} \u2014 each file can be up to {}.", name,
                                                            size_text(size), size_text(max_bytes)));
}

Result<void> check_attachment_limits(const api::AttachmentLimits& limits, std::span<const DraftAttachment> current,
                                     std::string_view name, std::uint64_t size) {
  if (size > limits.max_bytes) return fail(file_too_large_error(name, size, limits.max_bytes));
  // The total starts from the new file, which is not in `current` yet. The capped addition keeps a
  // huge sum from wrapping round to a small one that would pass.
  std::uint64_t total = size;
  for (const auto& a : current) total = saturating_add(total, a.size_bytes);
  if (total > limits.max_message_bytes) {
    return fail(ApiError::new_("attachments_too_large",
                               fmt::format("Together these files are {} \u2014 a message can carry up to {}.",
                                           size_text(total), size_text(limits.max_message_bytes))));
  }
  // The new file is not counted in `current`, hence >=: with a maximum of 10, nine entries let it
  // join and ten refuse it.
  if (current.size() >= limits.max_count) {
    return fail(
        ApiError::new_("too_many_attachments", fmt::format("A message can carry up to {} files.", limits.max_count)));
  }
  return {};
}

Result<void> check_attachment_limits(Engine& engine, std::span<const DraftAttachment> current, std::string_view name,
                                     std::uint64_t size) {
  // The limits are read from the store on each call, so a changed setting counts from the next
  // file on.
  auto limits = store::attachment_limits(engine);
  if (!limits) return fail(limits.error());
  return check_attachment_limits(*limits, current, name, size);
}

std::string guess_content_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"7z", "application/x-7z-compressed"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"eml", "message/rfc822"},
      {"epub", "application/epub+zip"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"heic", "image/heic"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ics", "text/calendar"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"json", "application/json"},
      {"key", "application/vnd.apple.keynote"},
      {"m4a", "audio/mp4"},
      {"md", "text/markdown"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"txt", "text/plain"},
      {"vcf", "text/vcard"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
  };
  // Only the part after the last dot counts: "a.tar.gz" is looked up as "gz", and "notes." has no
  // extension. A name such as ".pdf" is looked up as "pdf".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Only ASCII letters are lowered, whatever the locale. The keys of TYPES must stay lower case,
  // or they would never match.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : TYPES) {
    if (known == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<std::string> attachment_server_id(const DraftAttachment& attachment) {
  if (attachment.id) return attachment.id;
  return file_reference_owned(attachment);
}

std::vector<std::string> uploaded_attachment_ids(std::span<const DraftAttachment> attachments) {
  std::vector<std::string> out;
  // Entries without an id are skipped, so a position in the result does not match a position in
  // the draft's list.
  for (const auto& a : attachments) {
    if (auto id = attachment_server_id(a)) out.push_back(std::move(*id));
  }
  return out;
}

DraftAttachment remove_attachment_at(std::vector<DraftAttachment>& attachments, std::size_t index) {
  // The entry is moved out first, because erase shifts the later ones over its slot.
  DraftAttachment removed = std::move(attachments[index]);
  attachments.erase(attachments.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

Result<Draft> attach(Engine& engine, std::string_view draft_id, const fs::path& path, std::stop_token stop) {
  // The grant is checked before the file is opened, so a path that was not picked is never
  // touched.
  if (auto granted = grants::check_read(path); !granted) return fail(granted.error());
  const std::string filename = path.filename().string();
  // A path that ends in a slash has an empty file name, and "file" stands in for it.
  const std::string name = filename.empty() ? std::string("file") : utf8::lossy(filename);
  auto limits = store::attachment_limits(engine);
  if (!limits) return fail(limits.error());
  // This applies just the per-file limit, to avoid loading a file that is too large. attachBytes
  // then checks the bytes really read against all three limits.
  auto file = read_regular_file(path, limits->max_bytes);
  if (!file) return fail(file.error());
  if (file->too_large) return fail(file_too_large_error(name, file->size, limits->max_bytes));
  return attachBytes(engine, draft_id, name, file->bytes, stop);
}

Result<Draft> attachBytes(Engine& engine, std::string_view draft_id, std::string_view name, std::string_view bytes,
                          std::stop_token stop) {
  auto loaded = draft(engine, draft_id);
  if (!loaded) return loaded;
  // The check comes before the copy is written, so a refused file leaves nothing on disk.
  if (auto ok = check_attachment_limits(engine, loaded->attachments, name, bytes.size()); !ok) {
    return fail(ok.error());
  }
  auto copy = write_copy(engine, *loaded, loaded->attachments.size(), name, bytes);
  if (!copy) return fail(copy.error());
  auto stored = update_draft(
      engine, loaded->id,
      [&](Draft& d) -> Result<bool> {
        // The entry is stored without an id. Its path is what attach_file finds it by, so it must
        // be the same text as in the key passed below.
        d.attachments.push_back(DraftAttachment{.filename = std::string(name),
                                                .content_type = guess_content_type(name),
                                                .size_bytes = bytes.size(),
                                                .local_path = copy->string(),
                                                .state = "uploading"});
        return true;
      },
      /*push=*/true);
  if (!stored) {
    // No stored entry names the copy, so it is deleted. A failed delete is ignored so that the
    // store's error is the one returned.
    std::error_code ignored;
    fs::remove(*copy, ignored);
    return stored;
  }
  // When the upload fails, the entry and its copy stay in place; only the error is returned.
  if (auto uploaded = attach_file(engine, loaded->id, {.local_path = copy->string()}, *copy, stop); !uploaded) {
    return fail(uploaded.error());
  }
  // `stored` still shows the entry as "uploading", so the draft is loaded again to give the
  // recorded outcome.
  return draft(engine, loaded->id);
}

Result<void> attach_file(Engine& engine, std::string_view draft_id, const AttachmentKey& key,
                         const fs::path& local_path, std::stop_token stop) {
  auto loaded = draft(engine, draft_id);
  if (!loaded) return fail(loaded.error());
  const auto before = key.find_in(loaded->attachments);
  if (!before) return fail(attachment_gone());
  // A copy of the entry, so the upload uses the name and type as they stood before it began.
  const DraftAttachment wanted = loaded->attachments[*before];
  // One below the maximum, so that limit + 1 still fits. In effect there is no size limit here;
  // attachBytes has checked the limits already.
  auto file = read_regular_file(local_path, std::numeric_limits<std::uint64_t>::max() - 1);
  if (!file) return fail(file.error());
  const std::string& bytes = file->bytes;
  const auto attached = uploaded_attachment_ids(loaded->attachments);
  // A failed upload does not return at once: `view` is kept so the failure can be written on the
  // entry first.
  auto view = auth::authed_send(
      engine, loaded->account_id,
      [&](const std::string& token) {
        return api::upload_attachment(engine.api(), token, bytes, wanted.content_type, wanted.filename, attached, stop);
      },
      stop);
  const std::string path_text = local_path.string();
  auto recorded = update_draft(
      engine, loaded->id,
      [&](Draft& d) -> Result<bool> {
        // The list may have changed during the upload, so the position found before it is not used
        // again.
        const auto at = key.find_in(d.attachments);
        if (!at) return false;
        DraftAttachment& a = d.attachments[*at];
        if (view) {
          a.id = view->id;
          a.uploaded_at = time::now_ms();
          a.state = "ready";
          // This clears the message a failed earlier try may have left.
          a.error.reset();
          // An entry found by its "forward:" state gets its path here. Its state is now "ready",
          // so from here on the path is what identifies it.
          a.local_path = path_text;
        } else {
          a.state = "failed";
          a.error = view.error().message;
        }
        return true;
      },
      /*push=*/true);
  // When both the upload and its recording failed, the caller gets the recording error.
  if (!recorded) return fail(recorded.error());
  if (!view) return fail(view.error());
  return {};
}

// The service copy is deleted only by the entry's own id. An entry known just by a "file:"
// reference leaves the file it refers to alone.
Result<Draft> removeAttachment(Engine& engine, std::string_view draft_id, std::uint64_t index, std::stop_token stop) {
  std::optional<DraftAttachment> removed;
  auto stored = update_draft(
      engine, draft_id,
      [&](Draft& d) -> Result<bool> {
        if (index < d.attachments.size()) {
          removed = remove_attachment_at(d.attachments, static_cast<std::size_t>(index));
        }
        return true;
      },
      /*push=*/true);
  // If the store failed, the entry may still be in the draft, so returning here keeps the copies
  // it names.
  if (!stored) return stored;
  // The draft no longer names the entry, so its copies can go; neither failure fails the method.
  if (removed && removed->id) delete_attachment_on_server(engine, stored->account_id, *removed->id, stop);
  if (removed && removed->local_path) remove_local_copy(engine, *removed->local_path);
  return stored;
}

}  // namespace kw::compose
