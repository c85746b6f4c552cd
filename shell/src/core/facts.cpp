/*
 * Turns raw facts about the host, the environment and the running executable into values for the
 * shell's set-up. Gathering and deciding are separate: install_facts_of reads the environment,
 * probes the AppImage's folder and looks inside the executable, and detect_install maps the
 * resulting struct to an install kind and update mode without touching the system.
 * host_device_label is likewise a thin reader in front of device_label_from. Unreadable input
 * gives an empty or default value instead of an error.
 */
#include "core/facts.hpp"

#include <elf.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mail_core/services.hpp"

namespace kw::shell {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

void strip_suffixes(std::string_view& s, std::string_view suffix) {
  while (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
}

}  // namespace

std::string api_base_url(std::string_view builtin) {
  const char* value = std::getenv("KW_API_BASE");
  if (value != nullptr && g_utf8_validate(value, -1, nullptr)) return value;
  return std::string(builtin);
}

std::string device_label_from(std::string_view host_name) {
  std::string_view name = trim(host_name);
  // The order matters: mac.lan.local loses both endings, while mac.local.lan becomes mac.local
  // because .local is not tried again.
  strip_suffixes(name, ".local");
  strip_suffixes(name, ".lan");
  // Characters, not bytes: a host name may be UTF-8; an invalid one is taken byte by byte.
  std::string kept;
  std::size_t count = 0;
  const bool utf8 = g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
  for (std::size_t i = 0; i < name.size() && count < 80;) {
    std::size_t len = 1;
    if (utf8) {
      const char* next = g_utf8_next_char(name.data() + i);
      len = static_cast<std::size_t>(next - (name.data() + i));
      gunichar c = g_utf8_get_char(name.data() + i);
      if (g_unichar_iscntrl(c)) {
        i += len;
        continue;
      }
    } else if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f) {
      ++i;
      continue;
    }
    // Only kept characters count towards the 80: a hundred two-byte letters give 80 letters in 160
    // bytes.
    kept.append(name.substr(i, len));
    ++count;
    i += len;
  }
  // The cut at 80 or a dropped control character can leave a blank at either end.
  return std::string(trim(kept));
}

std::string host_device_label() {
  // One byte is held back from gethostname, so a truncated name still ends in a zero.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return device_label_from(buf);
}

bool keep_in_tray_from(const Result<std::map<std::string, std::string>>& settings) {
  if (!settings) return true;
  auto it = settings->find("keep_in_tray");
  return it == settings->end() || services::setting_is_on(it->second);
}

std::string_view update_mode_name(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::InApp: return "inApp";
    case UpdateMode::PackageManager: return "packageManager";
    case UpdateMode::Store: return "store";
    case UpdateMode::Off: return "off";
  }
  return "off";
}

// The first match wins, so the order is the rule. A recorded package type comes before the path:
// /usr/bin/app marked deb updates in the app, while unmarked it is a system install left to the
// package manager.
InstallInfo detect_install(const InstallFacts& f) {
  if (f.flatpak) return {"flatpak", UpdateMode::PackageManager};
  if (f.snap) return {"snap", UpdateMode::PackageManager};
  if (f.appimage) return {"appimage", f.appimage_dir_writable ? UpdateMode::InApp : UpdateMode::PackageManager};
  if (f.package_type == "deb") return {"deb", UpdateMode::InApp};
  if (f.package_type == "rpm") return {"rpm", UpdateMode::InApp};
  // The first component of an absolute path is the root, so the second is compared: /usr/bin/app
  // yields usr.
  auto first = f.executable.begin();
  if (f.executable.is_absolute() && first != f.executable.end() && ++first != f.executable.end() &&
      (*first == "usr" || *first == "opt"))
    return {"system", UpdateMode::PackageManager};
  return {"unknown", UpdateMode::Off};
}

InstallFacts install_facts() {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) executable.clear();
  return install_facts_of(executable);
}

InstallFacts install_facts_of(const std::filesystem::path& executable) {
  InstallFacts f;
  f.executable = executable;
  if (const char* appimage = std::getenv("APPIMAGE")) {
    f.appimage = appimage;
    // A bare file name has no parent, and then the flag stays false without a probe.
    std::filesystem::path parent = std::filesystem::path(appimage).parent_path();
    f.appimage_dir_writable = !parent.empty() && folder_writable(parent);
  }
  if (!executable.empty()) f.package_type = recorded_package_type(executable);
  std::error_code ec;
  f.flatpak = std::getenv("FLATPAK_ID") != nullptr || std::filesystem::exists("/.flatpak-info", ec);
  f.snap = std::getenv("SNAP") != nullptr;
  return f;
}

namespace {

// T must be plain data, as the file's bytes are copied over it. A failed read leaves the stream
// failed, so later reads fail too.
template <class T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(&out), sizeof out);
  return static_cast<bool>(in);
}

}  // namespace

std::string recorded_package_type(const std::filesystem::path& executable) {
  std::ifstream in(executable, std::ios::binary);
  Elf64_Ehdr header{};
  // The section entries must have exactly the size of Elf64_Shdr, because the offsets below are
  // multiples of it, and the name table's index must lie inside the section table.
  if (!in || !read_at(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum)
    return {};
  auto section = [&](std::uint64_t index, Elf64_Shdr& out) {
    return read_at(in, header.e_shoff + index * sizeof(Elf64_Shdr), out);
  };
  Elf64_Shdr names{};
  if (!section(header.e_shstrndx, names)) return {};
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s{};
    if (!section(i, s)) return {};
    // One byte longer than the wanted name, so that its final zero can be checked; a longer name
    // such as .kw_package2 is passed over.
    char name[PACKAGE_TYPE_SECTION.size() + 1] = {};
    if (s.sh_name >= names.sh_size || !read_at(in, names.sh_offset + s.sh_name, name) ||
        std::string_view(name, PACKAGE_TYPE_SECTION.size()) != PACKAGE_TYPE_SECTION || name[sizeof name - 1] != '\0')
      continue;
    char text[16] = {};
    // A NOBITS section has no bytes in the file, and the size must fit the buffer before the read.
    // Four bytes holding deb and a line break pass and become deb.
    if (s.sh_type == SHT_NOBITS || s.sh_size > sizeof text) return {};
    in.seekg(static_cast<std::streamoff>(s.sh_offset));
    in.read(text, static_cast<std::streamsize>(s.sh_size));
    if (!in) return {};
    std::string_view value(text, s.sh_size);
    while (!value.empty() && (value.back() == '\0' || value.back() == '\n')) value.remove_suffix(1);
    return value == "deb" || value == "rpm" ? std::string(value) : std::string();
  }
  return {};
}

bool folder_writable(const std::filesystem::path& folder) {
  std::filesystem::path probe = folder / fmt::format(".kw-update-probe-{}", getpid());
  // Creating a file also finds a read-only mount, which the folder's mode bits alone would not
  // show.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());  // ours: made just now with O_EXCL
  return true;
}

}  // namespace kw::shell
