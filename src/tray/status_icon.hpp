#pragma once
// The tray icon on a desktop without a StatusNotifierWatcher: a GtkStatusIcon, which an XEmbed
// system tray (the X11 notification area) embeds. It has a left click and a tooltip of its
// own; a right click pops up the tray menu. GUI thread only.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "tray/tray_model.hpp"

namespace vantrelo {

// Whether an XEmbed system tray holds the display's tray selection now. False off X11.
bool xembed_tray_present();
// Whether a GtkStatusIcon can be shown at all here (an X11 display).
bool status_icon_supported();

class FallbackStatusIcon {
 public:
  struct Options {
    GdkPixbuf* idle_icon = nullptr;  // borrowed; nullptr when it did not decode
    GdkPixbuf* active_icon = nullptr;
    std::string title;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    // A new menu to pop up, owned by the icon from then on.
    std::function<GtkWidget*()> make_menu;
    // A tray embedded the icon (true) or let it go (false).
    std::function<void(bool)> on_embedded;
  };

  explicit FallbackStatusIcon(Options options);
  ~FallbackStatusIcon();
  FallbackStatusIcon(const FallbackStatusIcon&) = delete;
  FallbackStatusIcon& operator=(const FallbackStatusIcon&) = delete;

  void show(const std::string& tooltip, bool active);
  void set_visible(bool visible);
  // Whether a tray shows the icon now.
  bool embedded() const;

 private:
  void popup_menu(guint button, guint32 time);

  Options options_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool active_ = false;
};

}  // namespace vantrelo
