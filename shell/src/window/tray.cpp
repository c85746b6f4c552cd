/*
 * Builds the tray menu from TRAY_ITEMS and, where the indicator library can be loaded, hangs it on
 * a desktop icon. A click travels from the GTK "activate" signal to on_tray_menu with the id
 * stored on the menu item, and Tray::activate goes through the same signal. The handlers keep the
 * address of the App, so it must outlive the menu items. Without the library the Tray is still
 * returned, with its menu but no icon.
 */
#include "window/tray.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "kw_base/log.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace {

// The few entry points of libayatana-appindicator3 the tray needs, resolved with dlsym.
struct Indicator {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  // True once the required entry points are resolved; the pointers may be called only then.
  bool loaded = false;
};
constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;

// The static runs the lookup once and keeps its result, a failed one included. The library handle
// stays open because the pointers lead into it.
const Indicator& indicator_library() {
  static const Indicator lib = [] {
    Indicator l;
    void* handle = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return l;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    };
    sym(l.create, "app_indicator_new");
    sym(l.set_status, "app_indicator_set_status");
    sym(l.set_menu, "app_indicator_set_menu");
    sym(l.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    sym(l.set_title, "app_indicator_set_title");
    sym(l.set_icon_full, "app_indicator_set_icon_full");
    // set_title is left out on purpose: a library without it still counts as loaded, and build()
    // tests that pointer before the call.
    l.loaded = l.create && l.set_status && l.set_menu && l.set_icon_theme_path && l.set_icon_full;
    return l;
  }();
  return lib;
}

// The indicator names its icon from a theme folder: our icon written as a PNG into the
// runtime folder.
std::string tray_icon_folder(const App& app) {
  // The file is named after the identifier because build() passes that same identifier as the icon
  // name.
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / app.context.app.identifier / "tray";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  GdkPixbuf* icon = app_icon(32);
  gdk_pixbuf_save(icon, (folder / (app.context.app.identifier + ".png")).c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  return folder.string();
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(App& app) {
  std::unique_ptr<Tray> tray(new Tray());
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return std::unexpected(std::string("the tray menu could not be created"));
  // A new menu has a floating reference; sinking it makes the Tray an owner, so the early returns
  // below release the menu through the destructor.
  tray->menu_ = GTK_MENU(g_object_ref_sink(menu));
  for (const auto& item : TRAY_ITEMS) {
    GtkWidget* widget =
        item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(std::string(item.label).c_str());
    if (widget == nullptr) return std::unexpected(std::string("a tray menu item could not be created"));
    if (!item.id.empty()) {
      // The pointer is stored without a copy, which holds because the ids are string literals:
      // they last for the whole run and end in a null byte.
      g_object_set_data(G_OBJECT(widget), "kw-id", const_cast<char*>(item.id.data()));
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kw-id"));
                         on_tray_menu(*static_cast<App*>(data), id);
                       }),
                       &app);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  const Indicator& lib = indicator_library();
  if (lib.loaded) {
    tray->indicator_ =
        lib.create(app.context.app.identifier.c_str(), app.context.app.identifier.c_str(), CATEGORY_APPLICATION_STATUS);
    if (tray->indicator_ != nullptr) {
      lib.set_icon_theme_path(tray->indicator_, tray_icon_folder(app).c_str());
      lib.set_icon_full(tray->indicator_, app.context.app.identifier.c_str(), std::string(TOOLTIP).c_str());
      if (lib.set_title) lib.set_title(tray->indicator_, std::string(TOOLTIP).c_str());
      lib.set_menu(tray->indicator_, tray->menu_);
      // Activated last, so the icon appears with its image and menu already set.
      lib.set_status(tray->indicator_, STATUS_ACTIVE);
    }
  } else {
    KW_INFO(LOG_TARGET, "no tray: the indicator library is not installed");
  }
  return tray;
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

bool Tray::activate(std::string_view id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  bool found = false;
  for (GList* it = children; it != nullptr && !found; it = it->next) {
    auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "kw-id"));
    // Separators carry no "kw-id" and are passed over, so an empty id finds nothing and returns
    // false.
    if (item_id != nullptr && id == item_id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
      found = true;
    }
  }
  // Frees only the list; the items still belong to the menu.
  g_list_free(children);
  return found;
}

}  // namespace kw::shell
