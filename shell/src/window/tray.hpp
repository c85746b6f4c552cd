// The tray icon and its menu. The indicator library is loaded at run time: a desktop without it
// simply has no tray icon, and the menu and close rules are the same either way.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace kw::shell {

struct App;

struct TrayItem {
  std::string_view id;  // empty: separator
  std::string_view label;
};
inline constexpr TrayItem TRAY_ITEMS[] = {
    {"tray_open", "Open Kestrelwing Mail"},
    {"tray_new", "New message"},
    {"tray_pollenroom", "Agents"},
    {"", ""},
    {"tray_quit", "Quit"},
};

class Tray {
 public:
  inline static constexpr std::string_view ID = "main";
  inline static constexpr std::string_view TOOLTIP = "Kestrelwing Mail";

  // The menu must be made (an error fails the set-up); the icon is optional.
  static std::expected<std::unique_ptr<Tray>, std::string> build(App& app);
  ~Tray();

  GtkMenu* menu() const { return menu_; }
  // Activates the entry with that id as a click would (tests and keyboard access).
  bool activate(std::string_view id);

 private:
  Tray() = default;
  GtkMenu* menu_ = nullptr;
  void* indicator_ = nullptr;
};

}  // namespace kw::shell
