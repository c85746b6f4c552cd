// What the GUI tests share: turning the main loop until something holds, and running script in a
// webview's page.
#pragma once

#include <cairo.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "kw_base/json.hpp"

namespace kw::test::gui {

inline constexpr gint64 TIMEOUT_US = 60'000'000;  // generous: a loaded two-core machine

// Opens the display, and makes the test's thread the owner of the default main context for the
// whole run, as the application's running main loop is: code called from the test then counts as
// running on the main thread, and a worker thread can never take the context over.
inline bool start_gui() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  return g_main_context_acquire(g_main_context_default()) != 0;
}

// Turns the main loop until `done` holds or the time-out passes; gives `done()`.
inline bool wait_for(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + TIMEOUT_US;
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs an async function body in the view's page and gives its JSON-encoded result.
inline Json run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          gchar* s = jsc_value_to_string(value);
          o->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          o->text = Json({{"jsError", error ? error->message : "?"}}).dump();
          if (error) g_error_free(error);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(wait_for([&] { return out.done; }));
  Json parsed = Json::parse(out.text, nullptr, false);
  return parsed.is_discarded() ? Json(out.text) : parsed;
}

// {"ok": value} or {"err": value} of one command call from the page.
inline Json invoke(WebKitWebView* view, const std::string& cmd, const Json& args) {
  return run_js(view, "try { return JSON.stringify({ok: await window.__KW__.invoke(" + Json(cmd).dump() + ", " +
                          args.dump() + ")}); } catch (e) { return JSON.stringify({err: e}); }");
}

// Whether a process this one started still runs under a name beginning with `prefix` (WebKit's
// own web and network processes, for one).
inline bool child_running(const std::string& prefix) {
  GDir* dir = g_dir_open("/proc", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  const std::string self = std::to_string(getpid());
  while (const gchar* name = g_dir_read_name(dir)) {
    gchar* stat = nullptr;
    if (!g_file_get_contents((std::string("/proc/") + name + "/stat").c_str(), &stat, nullptr, nullptr)) continue;
    const std::string text = stat;
    g_free(stat);
    // "pid (comm) state ppid ..."
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    const std::string rest = text.substr(close + 2);
    const std::string ppid = rest.substr(2, rest.find(' ', 2) - 2);
    if (ppid == self && comm.rfind(prefix, 0) == 0) found = true;
  }
  g_dir_close(dir);
  return found;
}

// Closes the window and turns the main loop until WebKit's processes of this test have ended, so
// that none still writes into the session's folders when they are removed.
inline void close_and_settle(GtkWindow* window) {
  if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
  wait_for([] { return !child_running("WebKit"); });
}

inline bool page_loaded(WebKitWebView* view) {
  return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
}

// Turns the main loop until the front end has drawn into its root element.
inline bool front_end_drawn(WebKitWebView* view) {
  return wait_for(
      [view] { return run_js(view, "return document.getElementById('root')?.childElementCount || 0;") != 0; });
}

// Runs a program to its end, turning the main loop meanwhile; its standard output, and its exit
// status in `status` when given (-1 when it did not exit normally).
inline std::string run_program(const std::vector<const char*>& argv, int* status = nullptr) {
  std::vector<const char*> args = argv;
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child =
      g_subprocess_newv(args.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error);
  EXPECT_NE(child, nullptr) << (error ? error->message : "");
  if (child == nullptr) return {};
  struct Done {
    bool done = false;
    std::string out;
  } done;
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<Done*>(data);
        gchar* out = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr);
        d->out = out ? out : "";
        g_free(out);
        d->done = true;
      },
      &done);
  EXPECT_TRUE(wait_for([&] { return done.done; }));
  if (status != nullptr)
    *status = done.done && g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
  g_object_unref(child);
  return done.out;
}

// What the view shows now, as a surface of the caller's (null when no picture came).
inline cairo_surface_t* take_snapshot(WebKitWebView* view) {
  struct Snap {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } snap;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Snap*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &snap);
  if (!wait_for([&] { return snap.done; })) return nullptr;
  return snap.surface;
}

// Writes what the view shows now to a PNG file; false when no picture came.
inline bool save_snapshot(WebKitWebView* view, const std::string& file) {
  cairo_surface_t* surface = take_snapshot(view);
  if (surface == nullptr) return false;
  const bool written = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

// The file chooser dialog the shell shows (the native dialog falls back to it without a portal),
// if one is.
inline GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_FILE_CHOOSER(it->data);
  g_list_free(tops);
  return found;
}

// Types `name` into the save chooser in `folder` and presses Save once the chooser names that
// file (it changes folder asynchronously).
inline void save_in(GtkFileChooser* chooser, const std::filesystem::path& folder, const std::string& name) {
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  const std::string expected = (folder / name).string();
  EXPECT_TRUE(wait_for([&] {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool there = chosen != nullptr && expected == chosen;
    g_free(chosen);
    return there;
  })) << expected;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

// A python3-dbusmock process (Debian's Python) owning `name` on the session bus, started with
// `args` after "python3 -m dbusmock" and stopped at the end; `call` reaches its mock interface.
class BusMock {
 public:
  BusMock(const std::vector<std::string>& args, std::string name, std::string path)
      : name_(std::move(name)), path_(std::move(path)) {
    std::vector<const gchar*> argv = {"/usr/bin/python3", "-m", "dbusmock"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    proc_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_SILENCE, nullptr);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    EXPECT_NE(proc_, nullptr);
    EXPECT_TRUE(wait_for([&] { return owned(); })) << "the mock of " << name_ << " did not start";
  }
  BusMock(const BusMock&) = delete;
  BusMock& operator=(const BusMock&) = delete;
  ~BusMock() {
    if (proc_ != nullptr) {
      g_subprocess_force_exit(proc_);
      g_subprocess_wait(proc_, nullptr, nullptr);
      g_object_unref(proc_);
    }
    wait_for([&] { return !owned(); });
    g_object_unref(bus_);
  }
  bool owned() {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (r != nullptr) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    return has;
  }
  // A method of the mock interface; the caller unrefs the answer.
  GVariant* call(const char* method, GVariant* params) {
    GVariant* r = g_dbus_connection_call_sync(bus_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Mock", method,
                                              params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    EXPECT_NE(r, nullptr) << method;
    return r;
  }
  // The arguments (av) of every call of `method` made so far, in order.
  void for_each_call(const std::string& method, const std::function<void(GVariant*)>& each) {
    GVariant* r = call("GetCalls", nullptr);
    if (r == nullptr) return;
    GVariantIter* iter = nullptr;
    g_variant_get(r, "(a(tsav))", &iter);
    guint64 when = 0;
    const gchar* called = nullptr;
    GVariant* args = nullptr;
    while (g_variant_iter_next(iter, "(t&s@av)", &when, &called, &args)) {
      if (method == called) each(args);
      g_variant_unref(args);
    }
    g_variant_iter_free(iter);
    g_variant_unref(r);
  }
  void clear_calls() {
    if (GVariant* r = call("ClearCalls", nullptr)) g_variant_unref(r);
  }

 private:
  std::string name_;
  std::string path_;
  GSubprocess* proc_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace kw::test::gui
