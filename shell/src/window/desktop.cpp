// The framework commands the page calls, each a small layer on GTK and GIO: dialogs, the opener,
// start at login and the main window's controls. They run on the main thread and never wait on
// it: the dialogs answer when the user has chosen, the reveal when the desktop has answered.
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "kw_base/file_io.hpp"
#include "kw_base/json.hpp"
#include "kw_base/log.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/services.hpp"
#include "window/commands.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace {

struct Call {
  App& app;
  const Invocation& call;
  const config::Permitted& permitted;
  Responder& respond;
};
using FrameworkFn = void (*)(Call&);

std::string text_or(const Json& args, std::string_view key, std::string fallback) {
  const Json* value = json::member(args, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

// ---- event: listeners live in the page's bridge script; the calls are accepted for the page's
// framework layer, which may still send them.
void event_ack(Call& c) { c.respond(Answer::resolve(nullptr)); }

// ---- dialogs

struct DialogReply {
  Responder respond;
};

void dialog_message(Call& c) {
  auto message = read_text_arg(c.call.args, "message", c.call.name);
  if (!message) return c.respond(Answer::reject(message.error()));
  std::string title = text_or(c.call.args, "title", c.app.context.app.product_name);
  GtkWidget* dialog = gtk_message_dialog_new(c.app.main_window, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_YES_NO, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* reply = new DialogReply{std::move(c.respond)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogReply> r(static_cast<DialogReply*>(data));
                     guarded("plugin:dialog|message", r->respond,
                             [&] { r->respond(Answer::resolve(response == GTK_RESPONSE_YES)); });
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   reply);
  gtk_widget_show(dialog);
}

std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& ch : ext) ch = g_ascii_tolower(ch);
  return ext;
}

// The user chose where to save: the engine may now write it.
void answer_saved(const Responder& respond, const std::filesystem::path& path) {
  grants::allow_write(path);
  respond(Answer::resolve(path.string()));
}

// A name the dialog completed with ".txt" names another file than the one the dialog confirmed:
// when that one exists, the user is asked before it is replaced. No answers null, as a cancel.
void confirm_replacing(GtkWindow* parent, std::filesystem::path path, Responder respond) {
  const std::string name = path.filename().string();
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                             "A file named \u201c%s\u201d already exists. Do you want to replace it?", name.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "Saving will replace what it holds.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  struct Asking {
    std::filesystem::path path;
    Responder respond;
  };
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Asking> a(static_cast<Asking*>(data));
                     guarded("plugin:dialog|save", a->respond, [&] {
                       if (response == GTK_RESPONSE_ACCEPT)
                         answer_saved(a->respond, a->path);
                       else
                         a->respond(Answer::resolve(nullptr));
                     });
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   (new Asking{std::move(path), std::move(respond)}));
  gtk_widget_show(dialog);
}

struct FileDialog {
  App& app;
  Responder respond;
  bool save;
  bool keep_txt;  // save: the suggested name ended in ".txt", so the saved one does too
};

void on_file_dialog(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<FileDialog> p(static_cast<FileDialog*>(data));
  const char* where = p->save ? "plugin:dialog|save" : "plugin:dialog|open";
  guarded(where, p->respond, [&] {
    std::vector<std::filesystem::path> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* it = files; it != nullptr; it = it->next) picked.emplace_back(static_cast<char*>(it->data));
      g_slist_free_full(files, g_free);
    }
    if (!p->save) {
      Json paths = Json::array();
      // The user chose them: the engine may now read them.
      for (const auto& path : picked) {
        grants::allow_read(path);
        paths.push_back(path.string());
      }
      return p->respond(Answer::resolve(std::move(paths)));
    }
    if (picked.empty()) return p->respond(Answer::resolve(nullptr));
    std::filesystem::path path = picked.front();
    // The log export's name rule: a name the engine would add ".txt" to gets it here, so the
    // confirmed file is the written one.
    if (p->keep_txt && !services::has_log_extension(path)) {
      path += ".txt";
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        return confirm_replacing(p->app.main_window, std::move(path), std::move(p->respond));
    }
    answer_saved(p->respond, path);
  });
  g_object_unref(d);
}

void dialog_file(Call& c, bool save) {
  const Json& args = c.call.args;
  // Every argument is read before anything is shown: one that does not fit refuses the call.
  const std::string def = text_or(args, "defaultPath", "");
  bool multiple = false;
  if (!save) {
    auto read = read_opt_bool_arg(args, "multiple", c.call.name);
    if (!read) return c.respond(Answer::reject(read.error()));
    multiple = read->value_or(false);
  }

  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(save ? "Save" : "Open", c.app.main_window,
                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  bool keep_txt = false;
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!def.empty()) {
      std::filesystem::path p(def);
      if (p.has_parent_path() && p.is_absolute()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      keep_txt = lower_extension(p) == ".txt";
    }
  } else {
    gtk_file_chooser_set_select_multiple(fc, multiple);
    // Filters only narrow what the dialog lists: entries of another shape are passed over.
    const Json* filters = json::member(args, "filters");
    if (filters != nullptr && filters->is_array())
      for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_or(f, "name", "").c_str());
        const Json* extensions = json::member(f, "extensions");
        if (extensions != nullptr && extensions->is_array())
          for (const auto& ext : *extensions)
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(fc, filter);
      }
  }
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_dialog),
                   (new FileDialog{c.app, std::move(c.respond), save, keep_txt}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}
void dialog_open(Call& c) { dialog_file(c, false); }
void dialog_save(Call& c) { dialog_file(c, true); }

// ---- opener

void open_url(Call& c) {
  auto url = read_text_arg(c.call.args, "url", c.call.name);
  if (!url) return c.respond(Answer::reject(url.error()));
  if (auto ok = config::check_url(c.permitted, *url); !ok) return c.respond(Answer::reject(ok.error()));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the desktop could not open it";
    if (error) g_error_free(error);
    return c.respond(Answer::reject(fmt::format("Failed to open {}: {}", *url, text)));
  }
  c.respond(Answer::resolve(nullptr));
}

// The file manager's ShowItems selects the file; without one (or when it fails), the file's
// folder is opened. Each step is asynchronous: the main thread goes on turning while the bus or
// the desktop is slow, and the page hears the answer when the last step is done.
struct Reveal {
  Responder respond;
  std::string uri;
  std::string folder_uri;
};

void reveal_done(std::unique_ptr<Reveal> r) {
  guarded("plugin:opener|reveal_item_in_dir", r->respond, [&] { r->respond(Answer::resolve(nullptr)); });
}

void reveal_in_folder(std::unique_ptr<Reveal> r) {
  const std::string folder = r->folder_uri;
  g_app_info_launch_default_for_uri_async(
      folder.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> owned(static_cast<Reveal*>(data));
        g_app_info_launch_default_for_uri_finish(result, nullptr);  // failure ignored, as the page does
        reveal_done(std::move(owned));
      },
      r.release());
}

void reveal_with_file_manager(GDBusConnection* bus, std::unique_ptr<Reveal> r) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", r->uri.c_str());
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> owned(static_cast<Reveal*>(data));
        GVariant* shown = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (shown == nullptr) return reveal_in_folder(std::move(owned));
        g_variant_unref(shown);
        reveal_done(std::move(owned));
      },
      r.release());
}

void reveal_item(Call& c) {
  auto path = read_text_arg(c.call.args, "path", c.call.name);
  if (!path) return c.respond(Answer::reject(path.error()));
  auto uri_of = [](const std::filesystem::path& p) {
    GFile* file = g_file_new_for_path(p.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string out = uri;
    g_free(uri);
    g_object_unref(file);
    return out;
  };
  auto r = std::make_unique<Reveal>(
      Reveal{std::move(c.respond), uri_of(*path), uri_of(std::filesystem::path(*path).parent_path())});
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> owned(static_cast<Reveal*>(data));
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) return reveal_in_folder(std::move(owned));
        reveal_with_file_manager(bus, std::move(owned));
        g_object_unref(bus);
      },
      r.release());
}

// ---- start at login: an XDG autostart entry that starts the program as a normal launch.

std::filesystem::path autostart_file(const App& app) {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / app.context.app.desktop_entry;
}

void autostart_is_enabled(Call& c) {
  std::error_code ec;
  c.respond(Answer::resolve(std::filesystem::exists(autostart_file(c.app), ec)));
}

void autostart_enable(Call& c);
void autostart_disable(Call& c) {
  std::error_code ec;
  std::filesystem::remove(autostart_file(c.app), ec);
  if (ec) return c.respond(Answer::reject(fmt::format("could not remove the login entry: {}", ec.message())));
  c.respond(Answer::resolve(nullptr));
}

// ---- the main window's controls (label "main" only)

GtkWindow* labelled_window(Call& c) {
  std::string label = text_or(c.call.args, "label", std::string(MAIN_LABEL));
  return label == MAIN_LABEL ? c.app.main_window : nullptr;
}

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
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  });
}

struct Framework {
  std::string_view name;
  FrameworkFn run;
};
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
  std::string body = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon={}\nX-GNOME-Autostart-enabled=true\n",
      c.app.context.app.product_name, desktop_exec_quote(launch_program().string()), c.app.context.app.identifier);
  // A login entry keeps the mode the umask gives, as the desktop's own do.
  if (auto written = file_io::write_replacing(file, body, 0666)) {
    return c.respond(Answer::reject(fmt::format("could not write the login entry: {}", written.message())));
  }
  c.respond(Answer::resolve(nullptr));
}

}  // namespace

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
