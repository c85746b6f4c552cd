// Diagnostics of the process as the shell starts them: logging into the data folder's logs and
// crash recording. The rest of the module (records, upload, the diagnostics methods) is the
// engine's own (src/diagnostics/diagnostics_internal.hpp).
//
// `start` runs twice in a normal start (the shell's set-up with the application's version, then
// the engine's opening without one); the first call that creates the logs folder does the work.
// After it, an uncaught exception or a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// leaves one crash record, one "panic recorded" line in mail.log and one line on standard error.
// The signal handler runs on an alternate stack only on the thread that called `start`, so a
// stack overflow is recorded there; on other threads it ends the process unrecorded.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kw::diagnostics {

// Starts diagnostics for the process (see the top of this file). Gives the error of creating the
// logs folder; callers may ignore it, and a later call tries again.
std::error_code start(const std::filesystem::path& data_dir, std::string_view version);

}  // namespace kw::diagnostics
