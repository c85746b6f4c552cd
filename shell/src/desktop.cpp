// The framework commands the page calls, each a small layer on GTK and GIO: dialogs, the opener,
// start at login and the main window's controls. They run on the main thread; the dialogs
// answer when the user has chosen.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "commands.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/log.hpp"
#include "shell.hpp"

namespace kw::shell {

namespace {

// One command's view of the request, made of references that are meant for the handler's run only.
// A handler that answers later must move respond out and keep no pointer to this struct.
struct Call {
  App& app;
  const Invocation& call;
  const config::Permitted& permitted;
  Responder& respond;
};
using FrameworkFn = void (*)(Call&);

// A missing key, a value that is not a string and arguments that are not an object all give the
// fallback; an empty string that is present is returned as it is.
std::string text_or(const Json& args, std::string_view key, std::string fallback) {
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// ---- event: listeners live in the page's bridge script; the calls are accepted for the page's
// framework layer, which may still send them.
void event_ack(Call& c) { c.respond(Answer::resolve(nullptr)); }

// ---- dialogs

struct DialogReply {
  Responder respond;
};

// Returns as soon as the dialog is shown; the answer follows from its response signal. A missing
// title falls back to the product name, while a message that cannot be read rejects the call at
// once.
void dialog_message(Call& c) {
  auto message = read_text_arg(c.call.args, "message", c.call.name);
  if (!message) return c.respond(Answer::reject(message.error()));
  std::string title = text_or(c.call.args, "title", c.app.context.app.product_name);
  // The text goes in through %s, so percent signs in the message are shown and not taken as format
  // directives.
  GtkWidget* dialog = gtk_message_dialog_new(c.app.main_window, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_YES_NO, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // This function returns before the user answers, so the responder moves to the heap. The handler
  // below deletes it after use.
  auto* reply = new DialogReply{std::move(c.respond)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<DialogReply*>(data);
                     // Closing the dialog without a choice arrives as another response code and
                     // therefore counts as no.
                     r->respond(Answer::resolve(response == GTK_RESPONSE_YES));
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   reply);
  gtk_widget_show(dialog);
}

// Shared by open and save, whose answers differ in shape: open resolves to an array, empty when
// cancelled, and save to a single path or null. The answer is given in the response handler, after
// this function has returned.
void dialog_file(Call& c, bool save) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      save ? "Save" : "Open", c.app.main_window, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  const Json& args = c.call.args;
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    std::string def = text_or(args, "defaultPath", "");
    if (!def.empty()) {
      // /data/a.txt preselects the folder /data and the name a.txt; a relative x/a.txt gives only
      // the name, as the folder is taken from absolute paths alone.
      std::filesystem::path p(def);
      if (p.has_parent_path() && p.is_absolute()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  } else {
    gtk_file_chooser_set_select_multiple(fc, args.is_object() && args.value("multiple", false) == true);
    // The contains() test must come first: args is const, and indexing a const object with a
    // missing key is undefined.
    if (args.is_object() && args.contains("filters") && args["filters"].is_array())
      for (const auto& f : args["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_or(f, "name", "").c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& ext : f["extensions"])
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(fc, filter);
      }
  }
  struct Pending {
    Responder respond;
    bool save;
  };
  auto* pending = new Pending{std::move(c.respond), save};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     Json picked = Json::array();
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         std::filesystem::path path(static_cast<char*>(it->data));
                         // The user chose it: the engine may now read (open) or write (save) it.
                         if (p->save) grants::allow_write(path); else grants::allow_read(path);
                         picked.push_back(path.string());
                       }
                       g_slist_free_full(files, g_free);
                     }
                     if (p->save) p->respond(Answer::resolve(picked.empty() ? Json(nullptr) : picked[0]));
                     else p->respond(Answer::resolve(std::move(picked)));
                     delete p;
                     // A native chooser is not a widget, so it is ended by dropping the reference
                     // from its creation, which has kept it alive until now.
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}
void dialog_open(Call& c) { dialog_file(c, false); }
void dialog_save(Call& c) { dialog_file(c, true); }

// ---- opener

void open_url(Call& c) {
  auto url = read_text_arg(c.call.args, "url", c.call.name);
  if (!url) return c.respond(Answer::reject(url.error()));
  // The scopes come with the permission for this call; the URL has to pass them before anything is
  // launched.
  if (auto ok = config::check_url(c.permitted, *url); !ok) return c.respond(Answer::reject(ok.error()));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the desktop could not open it";
    if (error) g_error_free(error);
    return c.respond(Answer::reject(fmt::format("Failed to open {}: {}", *url, text)));
  }
  c.respond(Answer::resolve(nullptr));
}

// Works synchronously, so the calling thread waits for the bus call, up to five seconds. A failed
// call and a missing session bus both lead to opening the parent folder, /data for /data/a.txt.
void reveal_item(Call& c) {
  auto path = read_text_arg(c.call.args, "path", c.call.name);
  if (!path) return c.respond(Answer::reject(path.error()));
  GFile* file = g_file_new_for_path(path->c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  // The file manager's ShowItems selects the file; without one, its folder is opened.
  GError* error = nullptr;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus != nullptr) {
    // g_variant_new consumes the builder and the call consumes the resulting floating variant, so
    // only the branch without a bus clears the builder. The format holds an array of URIs and an
    // empty startup id.
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    shown = result != nullptr;
    if (result) g_variant_unref(result);
    if (error) g_clear_error(&error);
    g_object_unref(bus);
  } else {
    g_variant_builder_clear(&uris);
  }
  g_free(uri);
  if (!shown) {
    GFile* parent = g_file_new_for_path(std::filesystem::path(*path).parent_path().c_str());
    gchar* parent_uri = g_file_get_uri(parent);
    g_app_info_launch_default_for_uri(parent_uri, nullptr, nullptr);
    g_free(parent_uri);
    g_object_unref(parent);
  }
  c.respond(Answer::resolve(nullptr));
}

// ---- start at login: an XDG autostart entry that starts the program as a normal launch.

std::filesystem::path autostart_file(const App& app) {
  // The three login commands share this path, so what enable writes is what is_enabled looks for
  // and disable removes.
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / app.context.app.desktop_entry;
}

void autostart_is_enabled(Call& c) {
  std::error_code ec;
  c.respond(Answer::resolve(std::filesystem::exists(autostart_file(c.app), ec)));
}

void autostart_enable(Call& c);
void autostart_disable(Call& c) {
  std::error_code ec;
  // Removing a file that is not there is no error, so disabling twice resolves both times.
  std::filesystem::remove(autostart_file(c.app), ec);
  if (ec) return c.respond(Answer::reject(fmt::format("could not remove the login entry: {}", ec.message())));
  c.respond(Answer::resolve(nullptr));
}

// ---- the main window's controls (label "main" only)

GtkWindow* labelled_window(Call& c) {
  // No label means the main window; any other label gives null, which with_window turns into a
  // rejection.
  std::string label = text_or(c.call.args, "label", std::string(MAIN_LABEL));
  return label == MAIN_LABEL ? c.app.main_window : nullptr;
}

// Resolves once act has returned, whatever it did: start_dragging without a pointer still
// resolves. It takes a plain function pointer, so GTK functions of that shape are passed directly
// and lambdas must not capture.
void with_window(Call& c, void (*act)(GtkWindow*)) {
  GtkWindow* w = labelled_window(c);
  if (w == nullptr) return c.respond(Answer::reject("window not found"));
  act(w);
  c.respond(Answer::resolve(nullptr));
}

void window_minimize(Call& c) { with_window(c, gtk_window_iconify); }
void window_toggle_maximize(Call& c) {
  with_window(c, [](GtkWindow* w) { gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w); });
}
// A close request, as the window manager's would be: keep_in_tray decides in the window events.
void window_close(Call& c) { with_window(c, gtk_window_close); }
void window_start_dragging(Call& c) {
  with_window(c, [](GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    // These are root-window coordinates, as gtk_window_begin_move_drag expects; the 1 passed to it
    // is the primary mouse button.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  });
}

struct Framework {
  std::string_view name;
  FrameworkFn run;
};
// Names are compared whole and have the form of the grant set's command keys, so a row's text must
// equal the name the page sends, prefix included.
constexpr Framework FRAMEWORK[] = {
    {"plugin:event|listen", event_ack},
    {"plugin:event|unlisten", event_ack},
    {"plugin:dialog|message", dialog_message},
    {"plugin:dialog|open", dialog_open},
    {"plugin:dialog|save", dialog_save},
    {"plugin:opener|open_url", open_url},
    {"plugin:opener|reveal_item_in_dir", reveal_item},
    {"plugin:autostart|is_enabled", autostart_is_enabled},
    {"plugin:autostart|enable", autostart_enable},
    {"plugin:autostart|disable", autostart_disable},
    {"plugin:window|minimize", window_minimize},
    {"plugin:window|toggle_maximize", window_toggle_maximize},
    {"plugin:window|close", window_close},
    {"plugin:window|start_dragging", window_start_dragging},
};

void autostart_enable(Call& c) {
  std::filesystem::path file = autostart_file(c.app);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Unlike the launcher's entry this one has no %U, so a login start is handed no links.
  std::string body = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon={}\nX-GNOME-Autostart-enabled=true\n",
      c.app.context.app.product_name, desktop_exec_quote(exe.string()), c.app.context.app.identifier);
  // Written beside the target and then renamed over it, so a reader finds the old entry or the new
  // one and not a partly written file. Staying in the same folder keeps the rename within one
  // filesystem.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    // The block ends the stream's life, which flushes and closes the file before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << body;
    if (!out) return c.respond(Answer::reject("could not write the login entry"));
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return c.respond(Answer::reject(fmt::format("could not write the login entry: {}", ec.message())));
  c.respond(Answer::resolve(nullptr));
}

}  // namespace

// False means no row matched and respond is untouched, so the caller can still answer. True means
// a handler ran; a dialog's answer may still be pending then.
bool run_framework_command(App& app, const Invocation& call, const config::Permitted& permitted, Responder& respond) {
  for (const auto& f : FRAMEWORK) {
    if (f.name != call.name) continue;
    Call c{app, call, permitted, respond};
    f.run(c);
    return true;
  }
  return false;
}

}  // namespace kw::shell
