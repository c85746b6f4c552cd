#include "window/drawing.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace kw::shell::drawing {

namespace {

// GTK's GL switch, and the GL loader's (libglvnd's) list of EGL drivers: /dev/null lists none.
constexpr const char* GDK_GL = "GDK_GL";
constexpr const char* EGL_VENDOR_FILES = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* EGL_VENDOR_DIRS = "__EGL_VENDOR_LIBRARY_DIRS";

bool gdk_gl_set_here = false;

// Makes the loader read its driver list now. It reads it once, at the first call that needs its
// drivers, such as the client extensions.
void start_egl_loader() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (egl == nullptr) return;
  using QueryString = const char* (*)(void*, int);
  constexpr int EGL_EXTENSIONS = 0x3055;
  if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString")); query != nullptr)
    (void)query(nullptr, EGL_EXTENSIONS);
  // The library stays: WebKit links it anyway.
}

}  // namespace

bool has_gpu(const std::filesystem::path& dev) {
  std::error_code ec;
  if (std::filesystem::exists(dev / "nvidia0", ec)) return true;
  for (std::filesystem::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec))
    if (std::string_view(it->path().filename().c_str()).starts_with("renderD")) return true;
  return false;
}

bool cpu_only() {
  static const bool answer = !has_gpu("/dev");
  return answer;
}

void before_gtk_start() {
  if (!cpu_only()) return;
  if (std::getenv(GDK_GL) == nullptr) gdk_gl_set_here = setenv(GDK_GL, "disable", 0) == 0;
  if (std::getenv(EGL_VENDOR_FILES) == nullptr && std::getenv(EGL_VENDOR_DIRS) == nullptr &&
      setenv(EGL_VENDOR_FILES, "/dev/null", 0) == 0) {
    start_egl_loader();
    unsetenv(EGL_VENDOR_FILES);
  }
}

void after_gtk_start() {
  if (std::exchange(gdk_gl_set_here, false)) unsetenv(GDK_GL);
}

void apply(WebKitWebView* view) {
  if (!cpu_only()) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace kw::shell::drawing
