/*
 * Builds and writes the files through which a Linux desktop starts the program: PNG icons and a
 * desktop entry. ensure_desktop_entry picks the program path, stops when an installation already
 * provides the entry, and otherwise calls write_desktop_files, which renders the icons and then
 * composes the entry text. Both kinds of file go through one compare-then-replace step, so a
 * repeated run with the same inputs rewrites nothing. Failures travel up as error codes as far as
 * ensure_desktop_entry, which drops them.
 */
#include "core/desktop_entry.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "kw_base/file_io.hpp"

namespace kw::shell {

namespace {

// Files the desktop reads keep the mode the umask gives, as the desktop's own do.
constexpr mode_t DESKTOP_FILE_MODE = 0666;

// The characters that make an Exec argument need quotes.
constexpr std::string_view EXEC_RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// An unreadable file gives the same empty string as an empty one, so write_if_changed sees a
// difference from any non-empty content and tries to replace it.
std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` as `file` unless it already holds exactly them.
std::error_code write_if_changed(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec) && read_whole(file) == bytes) return {};
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec;
  return file_io::write_replacing(file, bytes, DESKTOP_FILE_MODE);
}

std::string icon_png(int size) {
  GdkPixbuf* icon = app_icon(size);
  gchar* buffer = nullptr;
  gsize length = 0;
  // PNG data can hold zero bytes, so the string is built from the length. The two nulls mean no
  // error report and the end of the option list.
  const bool saved = gdk_pixbuf_save_to_buffer(icon, &buffer, &length, "png", nullptr, nullptr);
  g_object_unref(icon);
  std::string out = saved ? std::string(buffer, length) : std::string();
  g_free(buffer);
  return out;
}

}  // namespace

// Two layers of escaping, applied in the opposite order to a reader's. For /opt/a$b the `$` forces
// quotes and gets a backslash, giving "/opt/a\$b"; the second loop doubles that backslash, so the
// file holds "/opt/a\\$b".
std::string desktop_exec_quote(std::string_view arg) {
  const bool quoted = arg.find_first_of(EXEC_RESERVED) != std::string_view::npos;
  std::string word = quoted ? "\"" : "";
  for (char c : arg) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    if (c == '%') word += '%';
    word += c;
  }
  if (quoted) word += '"';
  // The value's own escapes, which a reader undoes before it reads the quotes.
  std::string out;
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry_text(const config::ApplicationConfig& config, const std::filesystem::path& program) {
  std::string types;
  // Each type ends with a semicolon, so schemes a and b give
  // x-scheme-handler/a;x-scheme-handler/b; as the list.
  for (const auto& scheme : config.deep_link_schemes) types += "x-scheme-handler/" + scheme + ";";
  // %U stays outside desktop_exec_quote, which would double its percent sign.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %U\nIcon={}\nTerminal=false\nCategories=Network;Email;\n"
      "MimeType={}\nStartupWMClass={}\n",
      config.product_name, desktop_exec_quote(program.string()), config.identifier, types, config.identifier);
}

std::filesystem::path launch_program() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') return appimage;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::optional<std::filesystem::path> installed_entry(const config::ApplicationConfig& config,
                                                     const std::filesystem::path& program) {
  const std::filesystem::path bin = program.parent_path();
  if (!program.is_absolute() || bin.filename() != "bin") return std::nullopt;
  const std::filesystem::path share = bin.parent_path() / "share";
  const std::filesystem::path entry = share / "applications" / config.desktop_entry;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(entry, ec)) return std::nullopt;
  // Compared by file identity, so a symlink or a trailing slash still matches; a listed folder
  // that does not exist only counts as no match.
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    if (std::filesystem::equivalent(std::filesystem::path(*dir), share, ec)) return entry;
  }
  return std::nullopt;
}

std::error_code write_desktop_files(const config::ApplicationConfig& config, const std::filesystem::path& program,
                                    const std::filesystem::path& share) {
  // The entry goes last, so it is written only after each icon was written or found current. The
  // first failure stops the work but leaves the finished files, which a later run skips.
  for (int size : ICON_SIZES) {
    const std::string png = icon_png(size);
    if (png.empty()) return std::make_error_code(std::errc::io_error);
    const std::filesystem::path file =
        share / "icons" / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / (config.identifier + ".png");
    if (auto ec = write_if_changed(file, png)) return ec;
  }
  return write_if_changed(share / "applications" / config.desktop_entry, desktop_entry_text(config, program));
}

void ensure_desktop_entry(const config::ApplicationConfig& config, const std::filesystem::path& program) {
  const std::filesystem::path exe = program.empty() ? launch_program() : program;
  if (exe.empty() || installed_entry(config, exe)) return;
  (void)write_desktop_files(config, exe, g_get_user_data_dir());
}

}  // namespace kw::shell
