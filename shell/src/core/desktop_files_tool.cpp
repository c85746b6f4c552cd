// The install step's writer of the desktop files: the entry (naming the installed program) and
// the icons, the same ones the program writes for a user.
//   kw-desktop-files PROGRAM SHARE_DIR
#include <cstdio>

#include "core/config.hpp"
#include "core/desktop_entry.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kw-desktop-files PROGRAM SHARE_DIR\n");
    return 2;
  }
  auto context = kw::config::build_context();
  if (!context) {
    std::fprintf(stderr, "kw-desktop-files: the configuration does not build: %s\n", context.error().message.c_str());
    return 1;
  }
  if (auto ec = kw::shell::write_desktop_files(context->app, argv[1], argv[2])) {
    std::fprintf(stderr, "kw-desktop-files: %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  return 0;
}
