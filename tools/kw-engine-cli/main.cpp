// kw-engine-cli: drives the engine from the command line.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mail_core/store.hpp"
#include "mail_core/version.hpp"

namespace {

int print_version() {
  auto cipher = kw::store::sqlcipher_version();
  std::printf("kw-engine-cli %.*s\n", static_cast<int>(kw::ENGINE_VERSION.size()), kw::ENGINE_VERSION.data());
  if (!cipher) {
    std::fprintf(stderr, "%s\n", cipher.error().message.c_str());
    return 2;
  }
  std::printf("SQLCipher %s\n", cipher->c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kw-engine-cli --version\n"
               "       kw-engine-cli --data-dir DIR --key HEX64 [--api-base URL] [--background]\n"
               "                     [--grant-read PATH]... [--grant-write PATH]... METHOD [ARGS_JSON]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") return print_version();
  }
  return usage();
}
