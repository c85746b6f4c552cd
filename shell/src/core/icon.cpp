// The application's icon, drawn in code so it scales to every size the desktop asks for: a
// kestrel-blue disc with a light swept wing.
#include <algorithm>
#include <cmath>

#include "core/desktop_entry.hpp"

namespace kw::shell {

GdkPixbuf* app_icon(int size) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const double r = size / 2.0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      const double fx = (x + 0.5 - r) / r, fy = (y + 0.5 - r) / r;
      const double d = std::sqrt(fx * fx + fy * fy);
      // Anti-aliased disc edge.
      const double edge = std::clamp((1.0 - d) * r, 0.0, 1.0);
      // The wing: a crescent between two offset circles, swept up to the right.
      const double w1 = std::hypot(fx + 0.25, fy - 0.55), w2 = std::hypot(fx + 0.05, fy - 0.85);
      const bool wing = w1 < 0.95 && w2 > 0.9 && fy < 0.45 && fx > -0.7;
      const double shade = 0.5 + 0.5 * (1.0 - (fy + 1.0) / 2.0);
      if (wing) {
        p[0] = 250, p[1] = 246, p[2] = 236;
      } else {
        p[0] = static_cast<guchar>(28 * shade + 10), p[1] = static_cast<guchar>(90 * shade + 20),
        p[2] = static_cast<guchar>(170 * shade + 40);
      }
      p[3] = static_cast<guchar>(255 * edge);
    }
  return pixbuf;
}

}  // namespace kw::shell
