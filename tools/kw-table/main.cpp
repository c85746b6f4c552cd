// kw-table: shows a file as the files view's table preview would, for checks from outside.
//
//   kw-table FILE [--type MEDIA_TYPE] [--name FILENAME]
//
// Prints the preview's JSON (exit 0) or the error envelope (exit 1); a usage error exits 2.
// Without --name the file's own base name is the name; without --type there is no media type.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/services.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kw-table FILE [--type MEDIA_TYPE] [--name FILENAME]\n");
  return 2;
}

int print_error(const kw::ApiError& error) {
  std::cout << kw::error::envelope(error).dump() << '\n';
  return 1;
}

// At most one byte past the size limit is read: that is enough for the table step to refuse it.
kw::Result<std::string> read_head(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno != 0 ? errno : EIO;
    return kw::fail(kw::ApiError::file(std::error_code(code, std::generic_category())));
  }
  std::string bytes(kw::services::TABLE_MAX_FILE_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return kw::fail(kw::ApiError::file(std::make_error_code(std::errc::io_error)));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> file;
  std::string type;
  std::optional<std::string> name;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--type" || arg == "--name") && i + 1 < argc) {
      (arg == "--type" ? type : name.emplace()) = argv[++i];
    } else if (!arg.starts_with("--") && !file) {
      file = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!file) return usage();
  const std::filesystem::path path(*file);
  if (!name) name = path.filename().string();

  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return print_error(kw::ApiError::file(std::make_error_code(std::errc::is_a_directory)));
  }
  auto bytes = read_head(path);
  if (!bytes) return print_error(bytes.error());
  auto preview = kw::services::table_preview(*bytes, type, *name);
  if (!preview) return print_error(preview.error());
  std::cout << preview->dump() << '\n';
  return 0;
}
