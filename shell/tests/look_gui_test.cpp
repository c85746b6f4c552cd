// The page's look in the real window (run under tests/gui/session.sh): the application set up as it
// starts, on a kw-fake-service with the demo mailbox that this test starts, and the fake agents tool
// on the real Node.js. What only WebKitGTK shows, checked on the window's own pictures: native
// controls drawn in the dark look, and a newsletter wider than the reader shown without a scroll
// bar of its own; and what GTK reports while the agents tab first shows. Screenshots of both looks
// at the default size and at the window's minimum land in the build folder.
#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui_demo.hpp"
#include "gui_support.hpp"
#include "launch/pollenroom.hpp"
#include "window/shell.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;

void settle(int ms) {
  const gint64 until = g_get_monotonic_time() + ms * 1000;
  wait_for([&] { return g_get_monotonic_time() >= until; });
}

// Puts the page in the light or the dark look (the theme's class on its root) and lets the frames
// rebuilt for it report their size.
void set_dark(WebKitWebView* view, bool dark) {
  page(view, std::string("document.documentElement.classList.toggle('dark', ") + (dark ? "true" : "false") +
                 "); return true;");
  settle(600);
}

// What the view shows now, as 8-bit RGB read from the snapshot.
class Picture {
 public:
  explicit Picture(WebKitWebView* view) {
    cairo_surface_t* shot = take_snapshot(view);
    EXPECT_NE(shot, nullptr);
    if (shot == nullptr) return;
    // Drawn into an image surface of our own, whatever kind the snapshot is.
    const int w = cairo_image_surface_get_width(shot), h = cairo_image_surface_get_height(shot);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(w, 1), std::max(h, 1));
    cairo_t* cr = cairo_create(surface_);
    cairo_set_source_surface(cr, shot, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(shot);
    cairo_surface_flush(surface_);
  }
  ~Picture() {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  bool taken() const { return surface_ != nullptr; }
  void save(const std::string& file) const {
    EXPECT_EQ(cairo_surface_write_to_png(surface_, file.c_str()), CAIRO_STATUS_SUCCESS);
  }

  // The brightest channel of the pixel at (x, y), 0 to 255 (255 outside the picture).
  int brightness(int x, int y) const {
    const int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
    if (x < 0 || y < 0 || x >= w || y >= h) return 255;
    const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    const unsigned char* px = row + x * 4;  // B, G, R, unused on a little-endian machine
    return std::max({px[0], px[1], px[2]});
  }

  // How many pixels of the rectangle are near white (every channel 240 or more).
  int near_white(int left, int top, int width, int height) const {
    int n = 0;
    for (int y = top; y < top + height; ++y)
      for (int x = left; x < left + width; ++x) n += brightness(x, y) >= 240 ? 1 : 0;
    return n;
  }

 private:
  cairo_surface_t* surface_ = nullptr;
};

// The box of the first element the selector finds, in the view's pixels: {left, top, width, height},
// or an empty array.
std::vector<int> box_of(WebKitWebView* view, const std::string& selector) {
  const Json box = page(view, "const el = document.querySelector(" + Json(selector).dump() +
                                  "); if (!el) return '[]'; const r = el.getBoundingClientRect();"
                                  "return JSON.stringify([r.left, r.top, r.width, r.height].map(Math.round));");
  const Json parsed = box.is_string() ? Json::parse(box.get<std::string>(), nullptr, false) : box;
  std::vector<int> out;
  if (parsed.is_array())
    for (const auto& v : parsed) out.push_back(v.get<int>());
  return out;
}

class Look : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    // What GTK, GDK and GLib report from here on (their checks that failed, their warnings).
    for (const char* domain : {"Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO"}) {
      g_log_set_handler(
          domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
          [](const gchar* from, GLogLevelFlags, const gchar* message, gpointer) {
            complaints_.push_back(std::string(from ? from : "") + ": " + message);
          },
          nullptr);
    }
    ::setenv("KW_AGENTS_SCRIPT", KW_FAKE_AGENTS_JS, 1);
    fake_ = new FakeServiceProcess(KW_FAKE_SERVICE);
    app_ = demo_app(*fake_);
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(sign_in_demo(app_->main_view)) << "no inbox rows";
  }
  static void TearDownTestSuite() {
    if (app_ != nullptr && app_->pollenroom) {
      app_->pollenroom->stop();
      app_->pollenroom->wait_idle(60'000);
    }
    if (app_ != nullptr) {
      close_and_settle(app_->main_window);
      app_->main_window = nullptr;
    }
    delete fake_;
  }

  static WebKitWebView* view() { return app_->main_view; }

  // The window at `width` × `height`, once the page has followed.
  static void resize(int width, int height) {
    gtk_window_resize(app_->main_window, width, height);
    ASSERT_TRUE(page_until(view(), "return window.innerWidth === " + std::to_string(width) +
                                       " && window.innerHeight === " + std::to_string(height) + ";"));
    settle(400);
  }

  // Screenshots of the window in both looks, named after what they show and the window's size.
  static void shoot(const std::string& name) {
    const Json size = page(view(), "return `${window.innerWidth}x${window.innerHeight}`;");
    for (const bool dark : {false, true}) {
      set_dark(view(), dark);
      Picture picture(view());
      ASSERT_TRUE(picture.taken());
      picture.save(std::string(KW_SCREENSHOT_DIR) + "/look-" + name + "-" + size.get<std::string>() +
                   (dark ? "-dark" : "-light") + ".png");
    }
    set_dark(view(), false);
  }

  static void open(const std::string& subject) {
    ASSERT_TRUE(
        page_until(view(), "const r = [...document.querySelectorAll('.kw-row')].find((e) => e.innerText.includes(" +
                               Json(subject).dump() + ")); if (!r) return false; r.click(); return true;"));
    ASSERT_TRUE(page_until(view(),
                           "return [...document.querySelectorAll('.kw-thread-subject')].some((h) => "
                           "h.textContent === " +
                               Json(subject).dump() + ");"));
  }

  static inline std::vector<std::string> complaints_;
  static inline FakeServiceProcess* fake_ = nullptr;
  static inline App* app_ = nullptr;
};

// In the dark look the select-all checkbox and the composer's From select are drawn dark, as the
// page draws them, not as the desktop's light theme would.
TEST_F(Look, NativeControlsFollowTheDarkLook) {
  open("This week at the bakery");
  ASSERT_TRUE(page_until(view(), "return press('Reply');"));
  ASSERT_TRUE(page_until(view(), "return !!document.querySelector('select.kw-compose-from');"));
  // The composer under the message, scrolled into the reader's view once the frame rebuilt for the
  // look has its height (by the reader's own scroll area: scrollIntoView would also shift the panes
  // that clip it).
  auto show_composer = [] {
    const std::string in_view =
        "const b = document.querySelector('.kw-reader-body'); const s = "
        "document.querySelector('select.kw-compose-from');"
        "const r = s.getBoundingClientRect(); if (r.top > 60 && r.bottom < window.innerHeight - 10) return true;"
        "b.scrollTop += r.top - b.getBoundingClientRect().top - 120; return false;";
    ASSERT_TRUE(page_until(view(), in_view));
    settle(300);
    ASSERT_TRUE(page_until(view(), in_view));
  };
  for (const auto& [width, height] : {std::pair{1220, 780}, std::pair{900, 560}}) {
    resize(width, height);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    for (const bool dark : {false, true}) {
      set_dark(view(), dark);
      show_composer();
      Picture picture(view());
      ASSERT_TRUE(picture.taken());
      picture.save(std::string(KW_SCREENSHOT_DIR) + "/look-reply-" + size + (dark ? "-dark" : "-light") + ".png");
      for (const char* control : {".kw-bulk-all", "select.kw-compose-from"}) {
        const auto box = box_of(view(), control);
        ASSERT_EQ(box.size(), 4u) << control;
        // The control's inside, away from its border and its text: a few points on its left.
        const int x = box[0] + 4, y = box[1] + box[3] / 2;
        const int inside =
            std::max({picture.brightness(x, y), picture.brightness(x, y - 2), picture.brightness(x + 1, y + 2)});
        if (dark) {
          // The page's panel colour there is 27 at its brightest; GTK's own grey button is 52.
          EXPECT_LT(inside, 40) << control << " is light in the dark look at " << size << " (" << inside << ")";
        } else {
          EXPECT_GT(inside, 200) << control << " is dark in the light look at " << size << " (" << inside << ")";
        }
      }
    }
  }
  set_dark(view(), false);
  resize(1220, 780);
}

// The 600 px newsletter in a narrower reader: one scroll area (the page's), nothing of it out of
// reach, and no scroll bar inside the message's frame (drawn in GTK's light colours in the dark
// look), with its pictures held back and once they have loaded.
TEST_F(Look, AWideNewsletterHasNoScrollBarOfItsOwn) {
  // In the dark look, with the newsletter's pictures as they are now.
  auto check = [](const std::string& where) {
    set_dark(view(), true);
    // The frame rebuilt for the look has reported its document and widened to it.
    ASSERT_TRUE(page_until(view(),
                           "const f = document.querySelector(\"iframe[title='Message body']\");"
                           "return !!f && f.getBoundingClientRect().width >= 600;"))
        << "the frame never takes the newsletter's width, " << where;
    settle(300);
    const auto frame = box_of(view(), "iframe[title='Message body']");
    const auto shown = box_of(view(), ".kw-frame");
    ASSERT_EQ(frame.size(), 4u);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_GE(frame[2], 600) << "the frame keeps the newsletter's width, " << where;
    EXPECT_EQ(page(view(),
                   "const s = document.querySelector('.kw-frame-scroll'); if (!s) return false;"
                   "s.scrollLeft = s.scrollWidth; const f = s.querySelector('iframe').getBoundingClientRect();"
                   "const b = s.getBoundingClientRect(); const end = f.right <= b.right + 1; s.scrollLeft = 0;"
                   "return end;"),
              true)
        << "the frame's right edge cannot be scrolled to, " << where;
    // Where the frame's own scroll bars would be drawn: its right edge within the shown box, and
    // its bottom edge when that is in the window.
    Picture picture(view());
    ASSERT_TRUE(picture.taken());
    const int right = std::min(frame[0] + frame[2], shown[0] + shown[2]);
    const int view_height = page(view(), "return window.innerHeight;").get<int>();
    const int top = frame[1] + 10, bottom = std::min(frame[1] + frame[3], view_height);
    EXPECT_EQ(picture.near_white(right - 14, top, 12, std::max(bottom - top - 10, 0)), 0)
        << "a light scroll bar at the frame's right edge, " << where;
    if (frame[1] + frame[3] <= view_height) {
      EXPECT_EQ(picture.near_white(shown[0] + 10, bottom - 14, std::max(right - shown[0] - 20, 0), 12), 0)
          << "a light scroll bar at the frame's bottom edge, " << where;
    }
    set_dark(view(), false);
  };
  for (const auto& [width, height] : {std::pair{1220, 780}, std::pair{900, 560}}) {
    resize(width, height);
    open("This week at the bakery");
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (page(view(), "return has('images not loaded');") == true) {
      check("its pictures held back, at " + size);
      shoot("newsletter-blocked");
      ASSERT_TRUE(page_until(view(), "return press('Load images');"));
      ASSERT_TRUE(page_until(view(), "return !has('images not loaded');"));
      settle(1500);
    }
    check("its pictures loaded, at " + size);
    shoot("newsletter-loaded");
  }
  resize(1220, 780);
}

// The agents tab's first showing starts the tool and lays its view over the pane; GTK reports
// nothing meanwhile.
TEST_F(Look, TheAgentsTabShowsWithoutComplaintsFromGtk) {
  complaints_.clear();
  ASSERT_TRUE(page_until(view(),
                         "const t = document.querySelector(\"[role=tab][aria-label='Agents']\");"
                         "if (!t) return false; t.click(); return true;"));
  ASSERT_TRUE(
      page_until(view(), "return document.querySelector('.kw-agents-rail [role=status]')?.textContent === 'Running';"));
  ASSERT_TRUE(wait_for(
      [] { return app_->pollenroom_view != nullptr && gtk_widget_get_visible(GTK_WIDGET(app_->pollenroom_view)); }));
  settle(1500);
  ASSERT_TRUE(page_until(
      view(), "const t = document.querySelector(\"[role=tab][aria-label='Mail']\"); t?.click(); return !!t;"));
  ASSERT_TRUE(wait_for([] { return !gtk_widget_get_visible(GTK_WIDGET(app_->pollenroom_view)); }));
  for (const auto& c : complaints_) ADD_FAILURE() << c;
}

}  // namespace
