// The engine's door, `mail`, with arbitrary payloads, on one engine for the whole run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mail_rpc_inputs.hpp"

namespace {

// Passes each input to call_mail and aborts with the text of the broken rule if one comes back.
// fuzz_engine opens the engine on a fresh temporary folder at the first input and hands out the
// same pair afterwards, so inputs run against whatever state earlier ones left.
struct FuzzEngine {
  std::filesystem::path dir;
  std::shared_ptr<kw::Engine> engine;
};

FuzzEngine& fuzz_engine() {
  // Held through a pointer that is not deleted, so the reference is still valid when the exit
  // handler asks for dir.
  static FuzzEngine* held = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto opened = kw::Engine::open(
        kw::EngineOptions{std::string(kw::fuzz::CLOSED_SERVICE), pattern, std::string(64, 'a'), false});
    if (!opened) {
      std::fprintf(stderr, "the engine did not open: %s\n", opened.error().message.c_str());
      std::abort();
    }
    auto* made = new FuzzEngine{pattern, std::move(*opened)};
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz_engine().dir, ec);
    });
    return made;
  }();
  return *held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = kw::fuzz::call_mail(*fuzz_engine().engine, data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "mail: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
