// kw-seed-store: writes a large mailbox into a new store that kw-engine-cli can open.
//
//   kw-seed-store --data-dir DIR --key HEX64 --messages N [--accounts A] [--seed S]
//
// The store is the same for the same arguments (see list_seed.hpp for what it holds): the engine
// runs on a manual clock at the seed's end, so every time the writers stamp comes from the seed
// too. Refuses a store that already has accounts (exit 1) and a key that is not 64 hexadecimal
// characters (exit 2).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kw_base/time.hpp"
#include "list_seed.hpp"
#include "mail_core/engine.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kw-seed-store --data-dir DIR --key HEX64 --messages N [--accounts A] [--seed S]\n");
  return 2;
}

bool number(const char* text, long long min, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= min;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, key;
  long long messages = -1, accounts = 3, seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--data-dir") {
      data_dir = value;
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--messages") {
      if (!number(value, 0, messages)) return usage();
    } else if (arg == "--accounts") {
      if (!number(value, 1, accounts) || accounts > 50) return usage();
    } else if (arg == "--seed") {
      if (!number(value, 0, seed)) return usage();
    } else {
      return usage();
    }
  }
  if (data_dir.empty() || messages < 0) return usage();
  if (!kw::engine::is_database_key(key)) {
    std::fprintf(stderr, "kw-seed-store: the key must be 64 hexadecimal characters\n");
    return 2;
  }
  // Installed before the engine opens and kept until it has closed.
  kw::time::ManualClock clock(kw::bench::SEED_END_MS);
  kw::time::ScopedClock on_clock(clock);
  auto engine = kw::Engine::open(kw::EngineOptions{"http://127.0.0.1:9/v1", data_dir, key, false});
  if (!engine) {
    std::fprintf(stderr, "kw-seed-store: %s\n", engine.error().message.c_str());
    return 1;
  }
  {
    auto db = (*engine)->db();
    auto existing = db.integer("SELECT count(*) FROM accounts");
    if (!existing || *existing != 0) {
      std::fprintf(stderr, "kw-seed-store: the store in %s is not empty\n", data_dir.c_str());
      return 1;
    }
  }
  kw::bench::seed_store(**engine,
                        {messages, static_cast<int>(accounts), static_cast<std::uint64_t>(seed), true, &clock});
  return 0;
}
