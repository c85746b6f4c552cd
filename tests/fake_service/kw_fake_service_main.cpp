// kw-fake-service: the loopback fake of the mailbox service as a program, for `make run` and the
// browser tests. Serves on 127.0.0.1 only.
//
//   kw-fake-service [--port N] [--seed demo] [--deliver-every SECONDS] [--ai-bridge-port N]
//
// Prints "listening http://127.0.0.1:N/v1" once ready and runs until stopped (SIGINT/SIGTERM).
// With --ai-bridge-port it also runs the fake local AI bridge on that port (0: a free one) and
// prints "ai-bridge http://127.0.0.1:N" first.
// Test commands come one per line on standard input; the end of the input changes nothing:
//   revoke <address>   ends every session of that mailbox (its streams hear "session_ended")
//   role <email> <role>   the workspace role of that operator in GET /auth/me (Owner, Admin,
//                      Developer, Viewer)
//   deliver            with the demo seed, one new message in the demo inbox
//   bridge deny        the bridge's next pairing is refused in its terminal (and it forgets the
//                      pairing it had)
//   bridge version N   the version the bridge reports
//   bridge pair-delay MS   how long the bridge's terminal takes to answer a pairing (0 to 60000;
//                      400 unless set)
//   server-ai off|on   the workspace API's own AI: off, its providers read as not installed
// With the demo seed one message also arrives on its own every 90 s (`--deliver-every 0`:
// never), so the app shows mail arriving live.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "demo_seed.hpp"
#include "fake_ai_bridge.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: kw-fake-service [--port N] [--seed demo] [--deliver-every SECONDS] [--ai-bridge-port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int bridge_port = -1;  // -1: no bridge
  long deliver_every_s = 90;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return usage();
      port = static_cast<int>(value);
    } else if (arg == "--ai-bridge-port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return usage();
      bridge_port = static_cast<int>(value);
    } else if (arg == "--deliver-every" && i + 1 < argc) {
      char* end = nullptr;
      deliver_every_s = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || deliver_every_s < 0) return usage();
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = argv[++i];
      if (seed != "demo") return usage();
    } else {
      return usage();
    }
  }

  std::unique_ptr<kw::test::FakeService> server;
  std::unique_ptr<kw::test::FakeAiBridge> bridge;
  try {
    server = std::make_unique<kw::test::FakeService>(port);
    if (bridge_port >= 0) bridge = std::make_unique<kw::test::FakeAiBridge>(bridge_port);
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
  if (bridge) std::printf("ai-bridge %s\n", bridge->url().c_str());
  std::printf("listening %s\n", fake.url("/v1").c_str());
  std::fflush(stdout);

  std::mutex delivering;
  int delivered = 0;
  auto deliver = [&] {
    std::lock_guard lock(delivering);
    kw::test::deliver_demo(mail, ++delivered);
  };
  auto revoke = [&](const std::string& address) {
    const auto mailbox = mailboxes.mailbox_by_address(address);
    if (!mailbox) {
      std::fprintf(stderr, "kw-fake-service: no mailbox %s\n", address.c_str());
      return;
    }
    mail.end_sessions(mailbox->id, mailbox->address);
  };
  // Detached: a read of standard input cannot be interrupted, and the process ends anyway.
  std::thread([&] {
    constexpr std::string_view revoke_command = "revoke ";
    constexpr std::string_view role_command = "role ";
    constexpr std::string_view version_command = "bridge version ";
    constexpr std::string_view pair_delay_command = "bridge pair-delay ";
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "deliver" && seed == "demo") {
        deliver();
      } else if (line.starts_with(revoke_command)) {
        revoke(line.substr(revoke_command.size()));
      } else if (line.starts_with(role_command) && line.find(' ', role_command.size()) != std::string::npos) {
        const auto space = line.find(' ', role_command.size());
        mail.workspace().set_role(line.substr(role_command.size(), space - role_command.size()),
                                  line.substr(space + 1));
      } else if (line == "bridge deny" && bridge) {
        bridge->deny();
      } else if (line.starts_with(version_command) && bridge) {
        bridge->set_version(std::atoi(line.c_str() + version_command.size()));
      } else if (line.starts_with(pair_delay_command) && bridge) {
        bridge->set_pair_delay_ms(std::clamp(std::atoll(line.c_str() + pair_delay_command.size()), 0LL, 60000LL));
      } else if (line == "server-ai off" || line == "server-ai on") {
        mail.workspace().set_server_ai(line == "server-ai on");
      } else if (!line.empty()) {
        std::fprintf(stderr, "kw-fake-service: unknown command: %s\n", line.c_str());
      }
    }
  }).detach();
  // Heartbeats keep the open streams alive; the demo's own deliveries come on their period.
  const auto started = std::chrono::steady_clock::now();
  long ticks = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    for (; ticks < seconds; ++ticks) {
      const long at = ticks + 1;
      if (at % 25 == 0 && seed == "demo") mail.send_event(std::string(kw::test::DEMO_MAILBOX_ID), "heartbeat", {});
      if (seed == "demo" && deliver_every_s > 0 && at % deliver_every_s == 0) deliver();
    }
  }
  mail.close_streams();
  if (bridge) bridge->service().stop();
  fake.stop();
  std::_Exit(0);
}
