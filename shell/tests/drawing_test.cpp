#include "window/drawing.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace kw::shell;
namespace fs = std::filesystem;

// A device folder holding the given files (a name ending in "/" is a folder), and the answer.
TEST(Drawing, AGpuIsARenderNodeOrNvidiasDevice) {
  struct Case {
    std::vector<std::string> files;
    bool gpu;
  };
  const Case cases[] = {
      {{}, false},
      {{"dri/"}, false},
      {{"dri/card0", "dri/by-path/"}, false},  // a display controller alone draws nothing
      {{"dri/card0", "dri/renderD128"}, true},
      {{"dri/renderD129"}, true},
      {{"nvidia0", "nvidiactl"}, true},
      {{"nvidiactl"}, false},
      {{"renderD128"}, false},  // only inside dri/
  };
  for (const auto& c : cases) {
    kw::test::TempDir dir;
    const fs::path dev = dir.path() / "dev";
    fs::create_directories(dev);
    for (const auto& f : c.files) {
      if (f.ends_with('/'))
        fs::create_directories(dev / f);
      else
        kw::test::write_file(dev / f, "");
    }
    std::string shown;
    for (const auto& f : c.files) shown += f + " ";
    EXPECT_EQ(drawing::has_gpu(dev), c.gpu) << shown;
  }
  // No device folder at all: no GPU, and no failure.
  kw::test::TempDir empty;
  EXPECT_FALSE(drawing::has_gpu(empty.path() / "missing"));
}

// The GL loader's driver list is never left in the environment, where WebKit's web process (which
// needs its GL) would inherit it; GTK's switch only until GTK has started, and a user's own stays.
TEST(Drawing, TheEnvironmentIsGivenBack) {
  if (!drawing::cpu_only()) GTEST_SKIP() << "this machine has a GPU: nothing is changed";
  unsetenv("GDK_GL");
  drawing::before_gtk_start();
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
  drawing::after_gtk_start();
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);

  setenv("GDK_GL", "gles", 1);
  drawing::before_gtk_start();
  drawing::after_gtk_start();
  EXPECT_STREQ(std::getenv("GDK_GL"), "gles");
  unsetenv("GDK_GL");
}

}  // namespace
