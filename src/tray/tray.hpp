#pragma once
// The tray icon and its menu, and the one dispatcher of the tray and shortcut actions.
// The icon goes through libayatana-appindicator3 (or libappindicator3), opened at run time;
// without it there is no tray and the rest of the program works on.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tray/tray_model.hpp"
#include "util/result.hpp"

namespace vantrelo {

struct AppState;

struct TrayHandles {
  // GtkMenuItem widgets; touched on the GUI thread only.
  void* status_item = nullptr;
  void* end_item = nullptr;

  std::mutex recording_lock;
  bool listening = false;
  bool mic = false;
};

// Builds the menu and the icon; on the GUI thread. The error is what the setup hook prints
// as "[tray] {}".
Result<std::shared_ptr<TrayHandles>> build_tray(AppState& app);

// Shows the recording state in the menu and the icon when it changed.
void set_tray_recording_state(AppState& app, bool listening, bool mic);

// The PNG of the active or idle icon when it decodes.
std::optional<std::string> tray_icon_image(bool active);

// Runs a tray or shortcut action: "toggle", "capture", "ask", "type", "end", "pause",
// "open", "quit"; anything else only refreshes the cursor flags.
void run_tray_action(AppState& app, std::string_view action);
void on_tray_menu_event(AppState& app, std::string_view item_id);
// The indicator hosts deliver no clicks on the icon itself; this is the rule for a shell that
// does.
void on_tray_icon_event(AppState& app, const TrayIconEvent& event);

// What the menu and the icon show now (for checks and tests).
struct TrayShown {
  std::string status_text;
  bool end_enabled = false;
  std::string tooltip;
  bool active_icon = false;
  std::string icon_path;  // the PNG file the indicator shows, "" without one
};
std::optional<TrayShown> tray_shown(AppState& app);

}  // namespace vantrelo
