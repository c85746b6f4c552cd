// kw-fake-service: the loopback fake of the mailbox service as a program, for `make run` and the
// browser tests. Serves on 127.0.0.1 only.
//
//   kw-fake-service [--port N] [--seed demo]
//
// Prints "listening http://127.0.0.1:N/v1" once ready and runs until stopped (SIGINT/SIGTERM).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "demo_seed.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr, "usage: kw-fake-service [--port N] [--seed demo]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return usage();
      port = static_cast<int>(value);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = argv[++i];
      if (seed != "demo") return usage();
    } else {
      return usage();
    }
  }

  std::unique_ptr<kw::test::FakeService> server;
  try {
    server = std::make_unique<kw::test::FakeService>(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kw-fake-service: %s (port %d)\n", e.what(), port);
    return 1;
  }
  kw::test::FakeService& fake = *server;
  kw::test::FakeMailboxes mailboxes(fake);
  kw::test::FakeMail mail(fake, mailboxes);
  if (seed == "demo") kw::test::seed_demo(mailboxes, mail);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("listening %s\n", fake.url("/v1").c_str());
  std::fflush(stdout);
  while (!g_stop) ::pause();
  fake.stop();
  return 0;
}
