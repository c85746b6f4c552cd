// kw-devbridge: the real engine for a page in an ordinary browser (browser tests, front-end work
// by hand). Test tooling, never installed.
//
//   kw-devbridge --origin http://127.0.0.1:5173 [--data-dir DIR --key HEX64] [--api-base URL]
//                [--port N] [--background]
//
// Without --data-dir the engine opens in a fresh temporary folder (removed at the end) with a
// random key. Standard output says "listening <url>" once the server answers and
// "events-open" whenever a page's event stream is subscribed. Standard input takes one command
// per line: "notice <code> <message>" sends that notice through the engine's event bus, "quit"
// ends the program, as do the end of the input, SIGINT and SIGTERM.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "devbridge.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/engine.hpp"
#include "test_support.hpp"

namespace {

struct Options {
  kw::EngineOptions engine;
  kw::devbridge::ServerOptions server;
};

int usage() {
  std::fprintf(stderr,
               "usage: kw-devbridge --origin ORIGIN [--data-dir DIR --key HEX64] [--api-base URL]\n"
               "                    [--port N] [--background]\n");
  return 2;
}

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  options.engine.api_base = "http://localhost:4000/v1";  // what the page's api_origin answers
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--background") {
      options.engine.background = true;
    } else if (!has_value) {
      return std::nullopt;
    } else if (arg == "--origin") {
      options.server.origin = argv[++i];
    } else if (arg == "--data-dir") {
      options.engine.data_dir = argv[++i];
    } else if (arg == "--key") {
      options.engine.db_key = argv[++i];
    } else if (arg == "--api-base") {
      options.engine.api_base = argv[++i];
    } else if (arg == "--port") {
      try {
        options.server.port = std::stoi(argv[++i]);
      } catch (...) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  // A given folder keeps its key; a fresh one gets a random key.
  if (options.server.origin.empty() || options.engine.data_dir.empty() != options.engine.db_key.empty()) {
    return std::nullopt;
  }
  return options;
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads the control commands; at the end of the input it asks the main thread to finish.
void read_commands(std::weak_ptr<kw::Engine> engine) {
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    constexpr std::string_view notice = "notice ";
    if (!line.starts_with(notice)) {
      std::fprintf(stderr, "kw-devbridge: unknown command: %s\n", line.c_str());
      continue;
    }
    const std::string rest = line.substr(notice.size());
    const auto space = rest.find(' ');
    kw::events::Notice event{rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space + 1)};
    if (auto live = engine.lock()) live->emit(std::move(event));
  }
  ::kill(::getpid(), SIGTERM);  // to the process: raise() would aim at this thread, which blocks it
}

}  // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) return usage();

  // The signals wait for the main thread alone: every thread started below inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a page that left mid-stream is not a reason to stop

  std::optional<kw::test::TempDir> scratch;
  if (options->engine.data_dir.empty()) {
    scratch.emplace();
    options->engine.data_dir = scratch->path() / "data";
    options->engine.db_key = kw::rt::random_hex(32).value_or("");  // no key: the engine refuses to open
  }
  auto engine = kw::Engine::open(options->engine);
  if (!engine) {
    std::fprintf(stderr, "kw-devbridge: %s\n", kw::error::envelope(engine.error()).dump().c_str());
    return 1;
  }
  options->server.on_stream_open = [] { say("events-open"); };
  auto server = kw::devbridge::Server::start(kw::devbridge::engine_backend(*engine), options->server);
  if (!server) {
    std::fprintf(stderr, "kw-devbridge: %s\n", server.error().message.c_str());
    return 1;
  }
  say("listening " + (*server)->url());

  std::thread(read_commands, std::weak_ptr<kw::Engine>(*engine)).detach();
  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*server)->stop();
  server->reset();
  engine->reset();
  return 0;
}
