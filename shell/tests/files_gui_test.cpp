// The files tab in the real window (run under tests/gui/session.sh), on a kw-fake-service with the
// demo mailbox that this test starts: the demo's long PDF drawn in WebKitGTK with the PDF library's
// worker loaded from the app's own assets under the page policy, and a file saved through the GTK
// save dialog.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "gui_demo.hpp"
#include "gui_support.hpp"
#include "shell.hpp"
#include "test_support.hpp"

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

TEST(FilesTab, APdfDrawsWithItsWorkerAndSaveWritesThroughTheDialog) {
  ASSERT_TRUE(start_gui()) << "no display";
  FakeServiceProcess fake(KW_FAKE_SERVICE);
  ASSERT_FALSE(fake.api().empty()) << "kw-fake-service gave no address";
  ::setenv("KW_API_BASE", fake.api().c_str(), 1);

  auto ctx = kw::config::build_context();
  ASSERT_TRUE(ctx);
  auto* app = new App(std::move(*ctx));
  auto ok = setup_app(*app);
  ASSERT_TRUE(ok) << ok.error();
  WebKitWebView* v = app->main_view;
  ASSERT_TRUE(wait_for([&] { return page_loaded(v); }));
  ASSERT_TRUE(front_end_drawn(v));
  ASSERT_TRUE(sign_in_demo(v)) << "no inbox rows";

  ASSERT_TRUE(page_until(v, "return press('Files');"));
  ASSERT_TRUE(pick(v, "annual-report.pdf"));
  // The first page drawn: a canvas with pixels that are not all white, and no failure text.
  ASSERT_TRUE(page_until(v,
                         "const c = document.querySelector('.kw-files-pdf canvas');"
                         "if (!c || c.width === 0) return false;"
                         "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                         "for (let i = 0; i < d.length; i += 28) if (d[i] < 240) return true;"
                         "return false;"))
      << "the PDF's first page was not drawn";
  EXPECT_EQ(page(v, "return has(\"This PDF couldn't be shown\");"), false);
  EXPECT_EQ(
      page(v,
           "return performance.getEntriesByType('resource').some((e) => "
           "/\\/assets\\/pdf\\.worker\\.min-[\\w-]+\\.mjs$/.test(e.name) && e.name.startsWith(location.origin));"),
      true)
      << "the worker did not come from the app's own assets";

  // Save: the GTK save dialog, a path chosen in it, the file written and the flash.
  ASSERT_TRUE(pick(v, "takings.csv"));
  ASSERT_TRUE(page_until(v, "return press('Save');"));
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  kw::test::TempDir dir;
  gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
  gtk_file_chooser_set_current_name(chooser, "takings-copy.csv");
  const std::string expected = (dir / "takings-copy.csv").string();
  ASSERT_TRUE(wait_for([&] {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool there = chosen != nullptr && expected == chosen;
    g_free(chosen);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(page_until(v, "return has('Saved takings.csv.');"));
  EXPECT_EQ(kw::test::read_file(expected), "Week;Takings;Volunteers\n1;412,50;6\n2;388,00;5\n3;455,20;7\n");
  EXPECT_TRUE(save_snapshot(v, std::string(KW_SCREENSHOT_DIR) + "/files-window.png"));

  close_and_settle(app->main_window);
  app->main_window = nullptr;
}

}  // namespace
