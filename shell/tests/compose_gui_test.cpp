// The main road in the real window (run under tests/gui/session.sh): the application set up as it
// starts, on a kw-fake-service with the demo mailbox that this test starts; sign in, the inbox, the
// newsletter drawn in its frame, a reply with a file attached through the GTK file chooser, sent
// with undo, undone (the draft reopens), and sent again with undo off into Sent. The page is driven
// by script run in the main view; a screenshot of each state in light and dark.
#include <filesystem>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gui_demo.hpp"
#include "gui_support.hpp"
#include "test_support.hpp"
#include "window/shell.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;

// The engine's answer to one method, asked through the page's bridge as the front end asks.
Json mail(WebKitWebView* view, const std::string& method, const Json& args) {
  return invoke(view, "mail", {{"method", method}, {"args", args}});
}

// The window as it is, in the light and in the dark look (the page's theme class on its root).
void shoot(WebKitWebView* view, const std::string& name) {
  for (const char* look : {"light", "dark"}) {
    page(view, std::string("document.documentElement.classList.toggle('dark', ") +
                   (std::string(look) == "dark" ? "true" : "false") + "); return true;");
    // Let the frames follow the look and the page settle before the picture.
    const gint64 until = g_get_monotonic_time() + 400'000;
    wait_for([&] { return g_get_monotonic_time() >= until; });
    EXPECT_TRUE(save_snapshot(view, std::string(KW_SCREENSHOT_DIR) + "/compose-" + name + "-" + look + ".png"));
  }
  page(view, "document.documentElement.classList.remove('dark'); return true;");
}

TEST(MainRoad, SignInReadReplyAttachSendUndoAndSend) {
  ASSERT_TRUE(start_gui()) << "no display";
  FakeServiceProcess fake(KW_FAKE_SERVICE);
  App* app = demo_app(fake);
  ASSERT_NE(app, nullptr);
  WebKitWebView* v = app->main_view;

  // Sign in: past the slides, the address and password typed into the form; the inbox lists the
  // demo mailbox.
  ASSERT_TRUE(sign_in_demo(v)) << "no inbox rows";
  shoot(v, "inbox");

  // The newsletter: its frame's script ran under the webview's policy and grew it past its start.
  ASSERT_TRUE(page_until(v,
                         "const r = [...document.querySelectorAll('.kw-row')].find((e) => e.innerText.includes('This "
                         "week at the bakery'));"
                         "if (!r) return false; r.click(); return true;"));
  ASSERT_TRUE(page_until(v,
                         "const f = document.querySelector('iframe[title=\"Message body\"]');"
                         "return !!f && f.getBoundingClientRect().height > 120;"))
      << "the newsletter's frame kept its first height";
  shoot(v, "newsletter");

  // Reply from the inline composer, with a fixture file attached through the file chooser.
  ASSERT_TRUE(page_until(v, "return press('Reply');"));
  ASSERT_TRUE(page_until(v, "return !!document.querySelector('textarea[aria-label=\"Write your reply\"]');"));
  EXPECT_EQ(page(v,
                 "const t = document.querySelector('textarea[aria-label=\"Write your reply\"]');"
                 "return /^Hi .+ — $/.test(t.value) && t.selectionStart === t.value.length;"),
            true);
  page(v,
       "const t = document.querySelector('textarea[aria-label=\"Write your reply\"]');"
       "fill(t, t.value + 'Lovely pictures, see you Saturday.'); return true;");

  kw::test::TempDir files;
  const auto fixture = files / "opening-hours.txt";
  kw::test::write_file(fixture, "Saturday 8-14\n");
  ASSERT_TRUE(page_until(v, "return press('Attach a file');"));
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, fixture.c_str()));
  ASSERT_TRUE(wait_for([&] {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool there = chosen != nullptr && fixture.string() == chosen;
    g_free(chosen);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(page_until(v,
                         "const c = [...document.querySelectorAll('.kw-compose-chip')]"
                         ".find((e) => e.innerText.includes('opening-hours.txt'));"
                         "return !!c && !c.innerText.includes('Uploading');"))
      << "the attachment did not upload";
  page(v, "document.querySelector('.kw-compose-inline').scrollIntoView({ block: 'end' }); return true;");
  shoot(v, "reply");

  // Send with undo, then Undo: the draft reopens in the full composer.
  ASSERT_TRUE(mail(v, "setSetting", {{"key", "undo_send"}, {"value", "on"}}).contains("ok"));
  ASSERT_TRUE(page_until(v, "return press('Send');"));
  ASSERT_TRUE(page_until(v, "return has('Reply sent from demo@kestrelwing.test. Delivery status shows in Sent.');"));
  shoot(v, "undo-flash");
  ASSERT_TRUE(page_until(v, "return press('Undo');"));
  ASSERT_TRUE(page_until(v,
                         "const t = document.querySelector('textarea[aria-label=\"Write your message\"]');"
                         "return !!t && t.value.includes('see you Saturday');"))
      << "the undone draft did not reopen";
  shoot(v, "undone");

  // With undo off (set through the mail command: nothing waits out the window), Send goes to Sent.
  ASSERT_TRUE(mail(v, "setSetting", {{"key", "undo_send"}, {"value", "off"}}).contains("ok"));
  ASSERT_TRUE(page_until(v, "return press('Send');"));
  ASSERT_TRUE(page_until(v, "return /Sent to .+ from demo@kestrelwing\\.test\\./.test(document.body.innerText);"));
  const Json query = {
      {"query", {{"folder", "sent"}, {"accountId", nullptr}, {"filter", "all"}, {"label", nullptr}, {"limit", 500}}}};
  ASSERT_TRUE(wait_for([&] {
    mail(v, "refresh", {{"accountId", nullptr}, {"folder", "sent"}});
    const Json listed = mail(v, "list", query);
    if (!listed.contains("ok")) return false;
    for (const auto& row : listed["ok"]["rows"])
      if (row.value("snippet", "").find("see you Saturday") != std::string::npos) return true;
    return false;
  })) << "the reply is not in Sent";
  page(v, "return press('Sent');");
  shoot(v, "sent");

  close_and_settle(app->main_window);
  app->main_window = nullptr;
}

}  // namespace
