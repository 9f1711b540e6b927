#pragma once
// The one managed record of the running program, built by setup_app and alive until exit.
// Members that change after start-up each have their own lock or are atomic; no path holds
// two of these locks at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_capture.hpp"
#include "shell/tasks.hpp"
#include "util/event_sink.hpp"

namespace vantrelo {

class ConfigStore;
class TokenStore;
class ApiClient;
class ConversationService;
struct SpeechState;
struct TrayHandles;
struct FrozenScreen;

struct WindowRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct CursorFlags {
  bool masked = false;
  bool native = false;
};

// What this desktop lets the program do, found at start.
struct DesktopSupport {
  // The overlay stays above other windows (an X11 window manager, or a Wayland compositor's
  // overlay layer).
  bool keeps_on_top = true;
  // The actions whose global shortcut is registered, in the table's order.
  std::vector<std::string> shortcuts;
};

struct AppState {
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<TokenStore> token;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<ConversationService> conversation_service;
  std::shared_ptr<SpeechState> speech;
  AudioCaptureRegistry audio;

  std::mutex tray_lock;
  std::shared_ptr<TrayHandles> tray;  // absent until the tray is built

  std::mutex transcript_panel_width_lock;
  double transcript_panel_width = 0;  // logical pixels
  // How far the monitor's edge pushed the overlay left to make room for the column (logical
  // pixels): closing the column moves it back by as much.
  double transcript_panel_shift = 0;
  // The overlay's rectangle as last asked of it, and how many asks there have been. Under the
  // same lock: a resize shows in the window's own size only once the window system has applied
  // it.
  std::optional<WindowRect> overlay_requested_rect;
  std::uint64_t overlay_asks = 0;
  // The last ask the GUI thread has since had time to apply (written by the GUI thread alone,
  // and shared with its pending timers, which may outlive this state).
  std::shared_ptr<std::atomic<std::uint64_t>> overlay_asks_settled =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // What the window may still show while those asks are applied: what it showed when they
  // began and each rectangle asked since. Anything else was set by someone else.
  std::vector<WindowRect> overlay_rects_in_flight;

  std::mutex region_capture_bounds_lock;
  std::optional<WindowRect> region_capture_bounds;
  // Under the same lock. The bounds are taken out, and the overlay is not yet off the screen to
  // get its own shape back: what it reports meanwhile is still of covering the display.
  bool region_returning = false;
  // Pictures of a region being taken with the overlay off the screen for them.
  int region_grabs = 0;
  // The selections the overlay has covered the display for, counted: a picture tells its own
  // selection from a later one.
  std::uint64_t region_selections = 0;
  // Where the desktop cannot show what lies under the overlay: the screen as the selection
  // found it, shown under the selector and cut for its region. Under the same lock.
  std::shared_ptr<const FrozenScreen> region_frozen;

  std::mutex cursor_flags_lock;
  std::optional<CursorFlags> cursor_flags;

  // Where the user leaves a window is written once its moves have settled, off the GUI thread.
  shell::SettledRunner setup_bounds_save{std::chrono::milliseconds(500)};
  shell::SettledRunner overlay_bounds_save{std::chrono::milliseconds(500)};

  // A tray icon is on screen: a StatusNotifierWatcher took our item, or an XEmbed tray
  // embedded the fallback icon. Without one, hiding a window must leave another way back.
  std::atomic<bool> tray_shown{false};

  std::mutex desktop_lock;
  DesktopSupport desktop;

  std::atomic<bool> session_active{false};
  std::atomic<bool> panel_expanded{false};

  // Where pushes to the pages go: the windows of the shell (a recorder in tests).
  std::shared_ptr<EventSink> events;
  // Opens an http(s) URL in the user's browser (a recorder in tests).
  std::function<void(std::string_view url)> open_url;
  // Ends the session as the bar's End does, without the bar's page: for End from the tray or
  // a shortcut when that page is not there to take it. Set once at start-up.
  std::function<void()> end_session_natively;
};

// The state registered with the shell; set once by setup_app (or a test) before any window.
void register_app_state(std::shared_ptr<AppState> state);
// The registered state; none before register_app_state.
std::shared_ptr<AppState> app_state_handle();

}  // namespace vantrelo
