// kw-page-policy: prints the content security policy that the application's URI scheme sends with
// index.html in this build, so browser tests can serve the page under the webview's own policy.
// Test tooling, never installed.
#include <cstdio>

#include "core/assets.hpp"
#include "core/config.hpp"

int main() {
  auto context = kw::config::build_context();
  if (!context) {
    std::fprintf(stderr, "kw-page-policy: %s\n", context.error().message.c_str());
    return 1;
  }
  auto served = kw::assets::serve(context->assets, "/", context->app.csp);
  if (!served || !served->csp) {
    std::fprintf(stderr, "kw-page-policy: %s\n",
                 served ? "index.html carries no policy" : served.error().message.c_str());
    return 1;
  }
  std::puts(served->csp->c_str());
  return 0;
}
