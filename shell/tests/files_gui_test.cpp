// The files tab in the real window (run under tests/gui/session.sh), on a kw-fake-service with the
// demo mailbox that this test starts: the demo's long PDF drawn in WebKitGTK by the PDF library's
// module worker loaded from the app's own assets under the page policy, the scanned PDF with its
// JPEG 2000 image, and a file saved through the GTK save dialog.
#include <algorithm>
#include <string>

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "gui_demo.hpp"
#include "gui_support.hpp"
#include "test_support.hpp"
#include "window/shell.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;

// Picks the file of that name in the files list and waits for its detail.
bool pick(WebKitWebView* view, const std::string& name) {
  const std::string quoted = Json(name).dump();
  return page_until(view,
                    "const r = [...document.querySelectorAll('.kw-files-row')].find((e) => "
                    "e.querySelector('.kw-files-row-name')?.textContent === " +
                        quoted + "); if (!r) return false; r.click(); return true;") &&
         page_until(view, "return document.querySelector('.kw-files-detail-name')?.textContent === " + quoted + ";");
}

// True once the preview shows `pages` canvases and the first is drawn with at least that share of
// its pixels darker than mid grey (every seventh pixel read back from the canvas).
std::string first_page_drawn(int pages, double dark_share) {
  return "const all = document.querySelectorAll('.kw-files-pdf canvas'); const c = all[0];"
         "if (all.length !== " +
         std::to_string(pages) +
         " || !c || c.width === 0) return false;"
         "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
         "let dark = 0, n = 0;"
         "for (let i = 0; i < d.length; i += 28, n++) if (d[i] + d[i + 1] + d[i + 2] < 384) dark++;"
         "return dark / n > " +
         std::to_string(dark_share) + ";";
}

// What the display shows of the window now (WebKit's own snapshot leaves out canvases drawn on
// the GPU); null when it could not be read.
GdkPixbuf* shown(GtkWindow* window) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  return w ? gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w)) : nullptr;
}

// The share of the pixels the display shows inside the first page's canvas that are darker than
// mid grey; -1 when there is no picture or no canvas in view.
double shown_dark_share(WebKitWebView* view, GtkWindow* window) {
  const Json box = page(view,
                        "const c = document.querySelector('.kw-files-pdf canvas'); if (!c) return null;"
                        "const r = c.getBoundingClientRect();"
                        "return JSON.stringify([r.left, r.top, r.right, Math.min(r.bottom, innerHeight)]);");
  GdkPixbuf* picture = shown(window);
  if (picture == nullptr || !box.is_array()) {
    if (picture) g_object_unref(picture);
    return -1;
  }
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int x0 = std::max(0, static_cast<int>(box[0].get<double>() * scale));
  const int y0 = std::max(0, static_cast<int>(box[1].get<double>() * scale));
  const int x1 = std::min(width, static_cast<int>(box[2].get<double>() * scale));
  const int y1 = std::min(height, static_cast<int>(box[3].get<double>() * scale));
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  long dark = 0, all = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++all) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] + p[1] + p[2] < 384) ++dark;
    }
  g_object_unref(picture);
  return all > 0 ? static_cast<double>(dark) / static_cast<double>(all) : -1;
}

// Writes what the display shows of the window to a PNG file.
bool save_shown(GtkWindow* window, const std::string& file) {
  GdkPixbuf* picture = shown(window);
  if (picture == nullptr) return false;
  const bool written = gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return written;
}

TEST(FilesTab, PdfsDrawWithTheirWorkerAndSaveWritesThroughTheDialog) {
  ASSERT_TRUE(start_gui()) << "no display";
  FakeServiceProcess fake(KW_FAKE_SERVICE);
  App* app = demo_app(fake);
  ASSERT_NE(app, nullptr);
  WebKitWebView* v = app->main_view;
  ASSERT_TRUE(sign_in_demo(v)) << "no inbox rows";
  ASSERT_TRUE(page_until(v, "return press('Files');"));

  // Every worker the page starts from here on, with the address it resolved and its type.
  page(v,
       "const Real = window.Worker; window.kwWorkers = [];"
       "window.Worker = function (url, options) {"
       "  window.kwWorkers.push({ url: String(new URL(url, location.href)), type: options && options.type });"
       "  return new Real(url, options); };"
       "return true;");

  // The 250-page PDF: its first page drawn (the heading bar and text are well over 1 % of it).
  ASSERT_TRUE(pick(v, "annual-report.pdf"));
  ASSERT_TRUE(page_until(v, first_page_drawn(100, 0.01))) << "the PDF's first page was not drawn";
  EXPECT_EQ(page(v, "return has(\"This PDF couldn't be shown\");"), false);
  // One module worker, the hashed asset on the page's own origin; none of the library's work ran
  // on the page instead (its stand-in for a failed worker sets this global).
  EXPECT_EQ(page(v,
                 "const w = window.kwWorkers; return w.length === 1 && w[0].type === 'module' &&"
                 "w[0].url.startsWith(location.origin + '/assets/pdf.worker.min-') && w[0].url.endsWith('.mjs') &&"
                 "globalThis.pdfjsWorker === undefined;"),
            true)
      << page(v, "return JSON.stringify(window.kwWorkers);").dump();
  // And the window shows it: the page's heading bar and text darken its canvas's box on screen.
  EXPECT_TRUE(wait_for([&] { return shown_dark_share(v, app->main_window) > 0.01; }))
      << "the window shows the page blank (" << shown_dark_share(v, app->main_window) << ")";
  EXPECT_TRUE(save_shown(app->main_window, std::string(KW_SCREENSHOT_DIR) + "/files-window-pdf.png"));

  // The scanned receipt: its JPEG 2000 image drawn (a fifth of the page is dark; its caption line
  // alone is under 1 %).
  ASSERT_TRUE(pick(v, "receipt-scan.pdf"));
  ASSERT_TRUE(page_until(v, first_page_drawn(1, 0.05))) << "the scan's image was not drawn";
  EXPECT_EQ(page(v, "return has(\"This PDF couldn't be shown\");"), false);
  EXPECT_TRUE(wait_for([&] { return shown_dark_share(v, app->main_window) > 0.05; }))
      << "the window shows the scan without its image (" << shown_dark_share(v, app->main_window) << ")";
  EXPECT_TRUE(save_shown(app->main_window, std::string(KW_SCREENSHOT_DIR) + "/files-window-scan.png"));

  // Save: the GTK save dialog, a path chosen in it, the file written and the flash.
  ASSERT_TRUE(pick(v, "takings.csv"));
  ASSERT_TRUE(page_until(v, "return press('Save');"));
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  kw::test::TempDir dir;
  save_in(chooser, dir.path(), "takings-copy.csv");
  ASSERT_TRUE(page_until(v, "return has('Saved takings.csv.');"));
  EXPECT_EQ(kw::test::read_file(dir / "takings-copy.csv"),
            "Week;Takings;Volunteers\n1;412,50;6\n2;388,00;5\n3;455,20;7\n");

  close_and_settle(app->main_window);
  app->main_window = nullptr;
}

}  // namespace
