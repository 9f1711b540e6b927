#pragma once
// The tray icon and its menu, and the one dispatcher of the tray and shortcut actions.
// The icon is our own StatusNotifierItem on the session bus with its menu served through
// dbusmenu; where no StatusNotifierWatcher is on the bus it falls back to a GtkStatusIcon in the
// XEmbed system tray. Without either there is no icon and the rest of the program works on.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tray/tray_model.hpp"
#include "util/result.hpp"

struct _DbusmenuMenuitem;

namespace vantrelo {

struct AppState;

struct TrayHandles {
  // Items of the menu tree; touched on the GUI thread only.
  _DbusmenuMenuitem* status_item = nullptr;
  _DbusmenuMenuitem* end_item = nullptr;

  std::mutex recording_lock;
  bool listening = false;
  bool mic = false;
  bool session = false;
};

// Builds the menu and the icon; on the GUI thread. The error is what the setup hook prints
// as "[tray] {}".
Result<std::shared_ptr<TrayHandles>> build_tray(AppState& app);

// Shows the recording state in the menu and the icon when it changed.
void set_tray_recording_state(AppState& app, bool listening, bool mic);
// Whether a session is active, for "End Session" (offered while one is, whatever records).
void set_tray_session_active(AppState& app, bool active);

// The PNG of the active or idle icon when it decodes.
std::optional<std::string> tray_icon_image(bool active);

// Runs a tray or shortcut action: "toggle", "capture", "ask", "type", "end", "pause",
// "open", "quit"; anything else only refreshes the cursor flags.
void run_tray_action(AppState& app, std::string_view action);
void on_tray_menu_event(AppState& app, std::string_view item_id);
// A click or other pointer event on the icon itself; only a released left click acts.
void on_tray_icon_event(AppState& app, const TrayIconEvent& event);

}  // namespace vantrelo
