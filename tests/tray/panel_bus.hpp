#pragma once
// What a desktop panel runs on the session bus for tray icons, in a small form of the tests'
// own: a StatusNotifierWatcher that items register with, and a host that reads an item and its
// dbusmenu and calls them. It has a bus connection of its own. The item answers on the test's
// GUI thread, so every call here is sent asynchronously and the GUI loop runs until the reply.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace vantrelo::testing {

// A GVariant owned by the holder.
struct Variant {
  GVariant* v = nullptr;
  Variant() = default;
  explicit Variant(GVariant* owned) : v(owned) {}
  Variant(const Variant& o) : v(o.v ? g_variant_ref(o.v) : nullptr) {}
  Variant& operator=(const Variant& o) {
    Variant copy(o);
    std::swap(v, copy.v);
    return *this;
  }
  ~Variant() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
  std::string print() const;
};

struct Registration {
  std::string service;  // what the item passed
  std::string sender;   // the unique name of the connection that registered
};

// One menu entry as GetLayout gives it.
struct MenuEntry {
  int id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  std::vector<std::vector<std::string>> shortcut;
};

class PanelBus {
 public:
  PanelBus();
  ~PanelBus();

  // The watcher's name comes onto the bus (once the bus confirms it) or leaves it.
  void start_watcher();
  void stop_watcher();
  std::vector<Registration> registrations() const { return registrations_; }

  // A method call; the reply, or nothing with the error's text in `error`.
  Variant call(const std::string& dest, const std::string& path, const std::string& iface,
               const std::string& method, GVariant* params, std::string* error = nullptr);
  Variant property(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& name);
  // The owner of a bus name, "" when it has none.
  std::string name_owner(const std::string& name);

  // The top-level entries of a dbusmenu.
  std::vector<MenuEntry> menu_layout(const std::string& dest, const std::string& path);
  bool menu_click(const std::string& dest, const std::string& path, int id);

  // Counts the signals of the item interface sent by `sender` from now on.
  void count_item_signals(const std::string& sender);
  int signal_count(const std::string& member) const;

 private:
  GDBusConnection* conn_ = nullptr;
  unsigned object_id_ = 0;
  unsigned own_id_ = 0;
  bool owned_ = false;
  std::vector<Registration> registrations_;
  unsigned signal_sub_ = 0;
  std::map<std::string, int> signals_;
};

}  // namespace vantrelo::testing
