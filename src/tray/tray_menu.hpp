#pragma once
// The tray menu as one dbusmenu tree: exported on the session bus for the desktop's
// StatusNotifier host, and drawn as a GtkMenu when the icon falls back to the XEmbed tray.
// GUI thread only.
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelo {

// Where the menu lives on the bus, beside the item.
inline constexpr const char* kTrayMenuPath = "/MenuBar";

class TrayMenu {
 public:
  // Runs with the item's id when an enabled item is clicked, from the bus or from the GtkMenu.
  using ClickHandler = std::function<void(std::string_view id)>;

  // `shortcuts`: the actions whose global shortcut is registered; only their items show it.
  TrayMenu(ClickHandler on_click, std::vector<std::string> shortcuts);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Serves the tree at kTrayMenuPath on the session bus.
  void export_on_bus();

  DbusmenuMenuitem* status_item() const { return status_item_; }
  DbusmenuMenuitem* end_item() const { return end_item_; }

  // A new GtkMenu showing the tree as it stands now; its items click through the tree.
  GtkWidget* make_gtk_menu() const;

 private:
  std::string_view shown_accelerator(std::string_view id) const;

  ClickHandler on_click_;
  std::vector<std::string> shortcuts_;
  DbusmenuMenuitem* root_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* status_item_ = nullptr;
  DbusmenuMenuitem* end_item_ = nullptr;
};

}  // namespace vantrelo
