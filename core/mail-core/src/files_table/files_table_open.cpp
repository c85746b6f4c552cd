// The table of a file of the files view: the file comes through the files cache, and is read and
// turned into a table on the engine's worker pool.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "files/files.hpp"
#include "files_table/files_table.hpp"

namespace kw::files_table {
namespace {

// The file's bytes, at most `max` of them.
Result<std::string> read_at_most(const std::string& path, std::size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ApiError::file(std::error_code(errno, std::generic_category())));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < max) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return fail(ApiError::file(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Result<TablePreview> read_table(const std::string& path, std::string_view content_type, std::string_view filename) {
  // One byte past the limit, so a file that grew on disk still reads as too large.
  auto bytes = read_at_most(path, MAX_FILE_BYTES + 1);
  if (!bytes) return fail(std::move(bytes.error()));
  return build_table(*bytes, content_type, filename);
}

Result<TablePreview> files_table(Engine& engine, std::string_view account_id, std::string_view part_id,
                                 const std::optional<std::string>& filename) {
  auto file = files::files_open(engine, account_id, part_id, filename);
  if (!file) return fail(std::move(file.error()));
  if (!detect_kind(file->content_type, file->filename)) return fail(no_table());
  if (file->size_bytes > MAX_FILE_BYTES) return fail(too_large());

  auto job = std::make_shared<std::promise<Result<TablePreview>>>();
  auto done = job->get_future();
  engine.workers().submit([job, file = std::move(*file)] {
    try {
      job->set_value(read_table(file.path, file.content_type, file.filename));
    } catch (...) {
      job->set_value(fail(unreadable()));
    }
  });
  return done.get();
}

}  // namespace kw::files_table
