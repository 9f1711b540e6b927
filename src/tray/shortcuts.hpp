#pragma once
// Global shortcuts through X11 key grabs, on an X connection and an event thread of our own
// (so GTK's connection and its error handling are never touched). Each combination is
// grabbed also with Caps Lock and Num Lock, so it works whatever their state.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/tray_model.hpp"
#include "util/result.hpp"

namespace vantrelo {

struct AppState;

class ShortcutService {
 public:
  // Runs on the service's own event thread.
  using Handler = std::function<void(const Shortcut&, KeyState)>;

  // Connects to `display` (DISPLAY when null) and starts the event thread; nullptr when there
  // is no X11 display (on Wayland without Xwayland, for one).
  static std::unique_ptr<ShortcutService> start(Handler handler, const char* display = nullptr);
  ~ShortcutService();
  ShortcutService(const ShortcutService&) = delete;
  ShortcutService& operator=(const ShortcutService&) = delete;

  // Grabs Control+Shift+key; fails when another program holds the combination (no part of
  // it stays grabbed then).
  Status register_shortcut(const Shortcut& shortcut);
  void unregister_all();

  struct Impl;

 private:
  explicit ShortcutService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's service, handing every event to `handler`. Where the windows are not on X11
// it says so once on standard error and the program goes on without shortcuts.
void install_global_shortcuts(ShortcutService::Handler handler);
// Registers the seven rows in table order; a row that is taken is reported with
// "[shortcuts] {} is taken by another app: {}" and skipped. The actions registered.
std::vector<std::string> register_shortcut_actions();
// Both steps with on_global_shortcut as the handler, on the state registered when the key comes
// (held while its action runs: the service lives as long as the process, the state may not).
std::vector<std::string> start_global_shortcuts();

// The shortcut handler: a pressed Control+Shift+key of the table runs its action.
void on_global_shortcut(AppState& app, const Shortcut& shortcut, KeyState state);

}  // namespace vantrelo
