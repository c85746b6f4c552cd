// kw-engine-cli: drives the engine from the command line, through the same `mail` command the
// front end uses.
//
//   kw-engine-cli --describe
//   kw-engine-cli --data-dir DIR --key HEX64 [--api-base URL] [--background]
//                 [--grant-read PATH]... [--grant-write PATH]... METHOD [ARGS_JSON]
//
// Prints one JSON line: the result (exit 0), the error envelope or the plain-text rejection as a
// JSON string (exit 1), or the envelope of an engine that did not open (exit 2). With "-" as
// METHOD it reads one {"method", "args"} object per line and answers each on one line.
// `--describe` prints the door's method table as one JSON line (`rpc::describe_methods`): the
// front end's tests compare the page's contract with it.
//
// KW_FAULT_STOP="name:n" stops the process (SIGSTOP) the n-th time it reaches the named fault
// point (mail_core/fault.hpp), for the tests that kill the engine at such a moment.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/json.hpp"
#include "mail_core/deployment.hpp"
#include "mail_core/engine.hpp"
#include "mail_core/fault.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/rpc.hpp"
#include "mail_core/version.hpp"

namespace {

using kw::Json;

int print_version() {
  auto cipher = kw::sqlcipher_version();
  std::printf("kw-engine-cli %.*s\n", static_cast<int>(kw::ENGINE_VERSION.size()), kw::ENGINE_VERSION.data());
  if (!cipher) {
    std::fprintf(stderr, "%s\n", cipher.error().message.c_str());
    return 2;
  }
  std::printf("SQLCipher %s\n", cipher->c_str());
  return 0;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "kw-engine-cli: %s\n"
               "usage: kw-engine-cli --version\n"
               "       kw-engine-cli --describe\n"
               "       kw-engine-cli --data-dir DIR --key HEX64 [--api-base URL] [--background]\n"
               "                     [--grant-read PATH]... [--grant-write PATH]... METHOD [ARGS_JSON]\n",
               why);
  return 2;
}

void print_line(const Json& value) {
  std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// One answer line; gives the exit status of a single call.
int answer(kw::Engine& engine, Json payload) {
  auto out = kw::rpc::mail(engine, std::move(payload));
  switch (out.kind) {
    case kw::rpc::MailAnswer::Kind::Ok: std::cout << out.text << '\n' << std::flush; return 0;
    case kw::rpc::MailAnswer::Kind::Err: print_line(out.value); return 1;
    case kw::rpc::MailAnswer::Kind::Rejected: print_line(Json(out.text)); return 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  kw::EngineOptions options;
  if (const char* base = std::getenv("KW_API_BASE"))
    options.api_base = base;
  else
    options.api_base = std::string(kw::deployment::API_BASE);
  std::vector<std::string_view> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--version") return print_version();
    if (arg == "--describe") {
      print_line(kw::rpc::describe_methods());
      return 0;
    }
    if (arg == "--background") {
      options.background = true;
    } else if (arg == "--data-dir" || arg == "--key" || arg == "--api-base" || arg == "--grant-read" ||
               arg == "--grant-write") {
      const char* v = value();
      if (v == nullptr) return usage("an option is missing its value");
      if (arg == "--data-dir")
        options.data_dir = v;
      else if (arg == "--key")
        options.db_key = v;
      else if (arg == "--api-base")
        options.api_base = v;
      else if (arg == "--grant-read")
        kw::grants::allow_read(v);
      else
        kw::grants::allow_write(v);
    } else {
      rest.push_back(arg);
    }
  }
  if (options.data_dir.empty() || options.db_key.empty()) return usage("--data-dir and --key are required");
  if (rest.empty() || rest.size() > 2) return usage("give one METHOD and at most one ARGS_JSON");

  kw::fault::install_stop_hook_from_environment();
  auto engine = kw::Engine::open(options);
  if (!engine) {
    print_line(kw::error::envelope(engine.error()));
    return 2;
  }

  if (rest[0] == "-") {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto payload = kw::json::parse(line);
      if (!payload || !payload->is_object()) {
        print_line(Json("invalid args: each line must be one JSON object {\"method\", \"args\"}"));
        continue;
      }
      answer(**engine, std::move(*payload));
    }
    return 0;
  }

  Json args = Json::object();
  if (rest.size() == 2) {
    auto parsed = kw::json::parse(rest[1]);
    if (!parsed) return usage("ARGS_JSON is not JSON");
    args = std::move(*parsed);
  }
  return answer(**engine, Json{{"method", std::string(rest[0])}, {"args", std::move(args)}});
}
