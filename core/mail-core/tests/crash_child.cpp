// Started by the crash tests: starts diagnostics in the data folder given as the second argument,
// writes one log line, then crashes in the way the first argument names.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "diagnostics/diagnostics_internal.hpp"
#include "kw_base/log.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/rt.hpp"

namespace {

// Deep enough to run out of any stack; the volatile buffer keeps the frames from being folded.
int recurse(int depth) {
  if (depth < 0) return 0;  // never: the stack runs out first
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}

// A real fault even in a sanitizer build, whose null checks would otherwise end the process first.
__attribute__((no_sanitize("undefined"))) int read_through_null() {
  volatile int* nothing = nullptr;
  return *nothing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  if (kw::diagnostics::start(argv[2], "1.4.2")) return 3;
  KW_INFO("mail_core::crash_child", "about to crash", {"mode", mode});

  if (mode == "throw") throw std::runtime_error("index 7 out of range for ann@example.com");
  if (mode == "throw-other") throw 42;
  if (mode == "throw-holding-log-lock") {
    // The exception escapes while this thread holds the log's lock and its writing flag: the
    // handler must record the crash without taking either lock again.
    std::shared_ptr<kw::log::LogFile> file = kw::diagnostics::app_version_lock()->log_file;
    file->with_lock([] {
      kw::log::enter_writing();
      throw std::runtime_error("thrown while writing a line for ann@example.com");
    });
  }
  if (mode == "segv") return read_through_null();
  if (mode == "overflow") return recurse(0);
  // On threads the engine starts: the task set's (a jthread of rt) and the worker pool's. Their
  // owners wait in their destructors for the task, which never returns.
  if (mode == "overflow-task") {
    kw::rt::TaskSet tasks;
    tasks.spawn("sync-loop", [](std::stop_token) { recurse(0); });
  }
  if (mode == "overflow-worker") {
    kw::rt::WorkerPool pool("worker");
    pool.submit([] { recurse(0); });
  }
  return 4;
}
