// What the GUI tests of the whole application on the demo mailbox share: kw-fake-service started
// with it, the application set up against it, the page driven the way a person names its
// controls, and the sign-in.
#pragma once

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "window/shell.hpp"

namespace kw::test::gui {

// Finds and drives the page's controls the way a person would name them.
inline constexpr const char* PAGE_HELPERS = R"JS(
  const named = (el) => (el.getAttribute('aria-label') || el.title || el.textContent || '').trim();
  const button = (name) => [...document.querySelectorAll('button')].find((b) => named(b) === name && !b.disabled);
  const press = (name) => { const b = button(name); if (!b) return false; b.click(); return true; };
  const fill = (el, text) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const has = (text) => document.body.innerText.includes(text);
)JS";

inline Json page(WebKitWebView* view, const std::string& body) { return run_js(view, PAGE_HELPERS + body); }

// Turns the loop until the page's script answers true; the script runs no more once it has (a
// press must not be repeated).
inline bool page_until(WebKitWebView* view, const std::string& body) {
  bool held = false;
  return wait_for([&] { return held = held || page(view, body) == true; });
}

// kw-fake-service (the program named) with the demo mailbox on a free port; its address once it
// listens.
class FakeServiceProcess {
 public:
  explicit FakeServiceProcess(const char* program) {
    const gchar* argv[] = {program, "--port", "0", "--seed", "demo", "--deliver-every", "0", nullptr};
    GError* error = nullptr;
    proc_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (proc_ == nullptr) {
      ADD_FAILURE() << (error ? error->message : "kw-fake-service did not start");
      if (error) g_error_free(error);
      return;
    }
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
    gchar* line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, nullptr);
    if (line != nullptr && g_str_has_prefix(line, "listening ")) api_ = line + std::strlen("listening ");
    g_free(line);
    g_object_unref(lines);
  }
  ~FakeServiceProcess() {
    if (proc_ == nullptr) return;
    g_subprocess_send_signal(proc_, SIGTERM);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;
  const std::string& api() const { return api_; }

 private:
  GSubprocess* proc_ = nullptr;
  std::string api_;
};

// The application set up as it starts (the built-in configuration, `setup_app`) against `fake`,
// its front end drawn; null, with a test failure, when a step did not come.
inline shell::App* demo_app(const FakeServiceProcess& fake) {
  if (fake.api().empty()) {
    ADD_FAILURE() << "kw-fake-service gave no address";
    return nullptr;
  }
  ::setenv("KW_API_BASE", fake.api().c_str(), 1);
  auto ctx = config::build_context();
  if (!ctx) {
    ADD_FAILURE() << "the built-in configuration does not build";
    return nullptr;
  }
  auto* app = new shell::App(std::move(*ctx));
  if (auto ok = shell::setup_app(*app); !ok) {
    ADD_FAILURE() << ok.error();
    return nullptr;
  }
  if (!wait_for([&] { return page_loaded(app->main_view); }) || !front_end_drawn(app->main_view)) {
    ADD_FAILURE() << "the front end did not draw";
    return nullptr;
  }
  return app;
}

// Past the slides and signed in to the demo mailbox, with the inbox listed; false when a step
// did not come.
inline bool sign_in_demo(WebKitWebView* view) {
  if (!page_until(view, "return has('Every address, one inbox');")) return false;
  // Escape again while the slides still show: the first may come before their key listener.
  if (!page_until(view,
                  "if (document.querySelector('input[type=email]')) return true;"
                  "if (has('Every address, one inbox'))"
                  "  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
                  "return false;"))
    return false;
  page(view,
       "fill(document.querySelector('input[type=email]'), 'demo@kestrelwing.test');"
       "fill(document.querySelector('input[type=password]'), 'demo-password'); return true;");
  return page_until(view, "return press('Sign in');") &&
         page_until(view, "return document.querySelectorAll('.kw-row').length > 0;");
}

}  // namespace kw::test::gui
