// How the windows are drawn. On a machine with no GPU, the only GL there is a software one
// (Mesa's llvmpipe): compositing through it costs WebKit's web process hundreds of milliseconds
// before its first frame and a hundred MiB, and merely starting it maps LLVM into the
// application's process. There the views paint on the CPU instead, and the application's own
// process starts no GL at all (WebKit's web process still starts its own, which it needs).
#pragma once

#include <filesystem>

#include <webkit2/webkit2.h>

namespace kw::shell::drawing {

// Whether `dev` shows a GPU that could draw: a DRM render node (dri/renderD*) or NVIDIA's device.
bool has_gpu(const std::filesystem::path& dev);

// The machine's answer, read once per process.
bool cpu_only();

// Before GTK starts, while the process has no other thread: on a machine without a GPU, GTK is
// told to use no GL, and the GL loader of this process is started with no driver (the
// environment that says so is undone at once, so no child process inherits it). Settings the
// user made in the environment are kept.
void before_gtk_start();
// After GTK has started: the environment is as the process was given it again.
void after_gtk_start();

// The view paints on the CPU where there is no GPU; elsewhere WebKit's own choice stands.
void apply(WebKitWebView* view);

}  // namespace kw::shell::drawing
