#pragma once
// The tray icon as desktops with a StatusNotifierWatcher show it: our own item on the session
// bus (the freedesktop/KDE StatusNotifierItem interface), registered with the watcher and again
// whenever a watcher comes back. The menu is served apart (dbusmenu); the item names its path.
// GUI thread only: the bus calls to the item are answered there.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vantrelo {

struct StatusNotifierIcon {
  std::string name;                // IconName, a file in the icon theme path; "" without one
  int width = 0, height = 0;       // of `argb`
  std::vector<std::uint8_t> argb;  // ARGB32 in network byte order; empty when it did not decode
};

class StatusNotifierItem {
 public:
  struct Options {
    GDBusConnection* bus = nullptr;
    std::string id;
    std::string title;
    std::string icon_theme_path;
    StatusNotifierIcon idle_icon, active_icon;
    std::string menu_path;
    std::string tooltip;  // shown until the first show()
    // A left click on the icon (the host calls Activate).
    std::function<void()> on_activate;
    // True once a watcher holds the item; false when there is no watcher (from the start, or
    // since it left) or it refused the item.
    std::function<void(bool)> on_watcher;
    // A watcher is there and the item is about to register with it: the last moment to give
    // the item its named icons (set_named_icons) before a host reads them.
    std::function<void(StatusNotifierItem&)> before_register;
  };

  // Owns the item's bus name, serves the item and starts watching for the watcher.
  static Result<std::unique_ptr<StatusNotifierItem>> create(Options options);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Changes the tooltip and the icon; hosts hear of each change that happened.
  void show(const std::string& tooltip, bool active);

  // Icons by name in a theme folder, for hosts that prefer them to the pixmaps.
  void set_named_icons(std::string theme_path, std::string idle_name, std::string active_name);

  const std::string& bus_name() const { return bus_name_; }

 private:
  explicit StatusNotifierItem(Options options);
  void register_with_watcher();
  GVariant* property(const char* name) const;

  Options options_;
  std::string bus_name_;
  std::string tooltip_;
  bool active_ = false;
  unsigned object_id_ = 0;
  unsigned watch_id_ = 0;
  GCancellable* cancellable_ = nullptr;
};

}  // namespace vantrelo
