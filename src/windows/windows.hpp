#pragma once
// The two windows, "setup" and "overlay": making, showing, raising, closing, remembering
// where the user left them, the cursor flags of the overlay, and the one push of an event to a
// page.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "windows/geometry.hpp"

namespace vantrelo {

struct AppState;

inline constexpr std::string_view kSetupLabel = "setup";
inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kWindowTitle = "Vantrelo";

// The one push of every subsystem to a page; drops what it cannot deliver.
void emit_to_window(AppState& app, std::string_view label, std::string_view event,
                    const Json& payload);
// The same for an event that must not be lost; `undelivered` runs where the window's page could
// not take it (see EventSink::emit_or).
void emit_to_window_or(AppState& app, std::string_view label, std::string_view event,
                       const Json& payload, std::function<void()> undelivered);

// Delivers to the shell's windows.
class WindowEventSink : public EventSink {
 public:
  void emit(std::string_view window, std::string_view event, const Json& payload) override;
  void emit_or(std::string_view window, std::string_view event, const Json& payload,
               std::function<void()> undelivered) override;
};

// Gets or creates the setup window and brings it to the front; false only when creating it
// failed (reported on stderr).
bool open_setup_window(AppState& app);

struct OverlayOpened {
  bool just_created = false;
};
// Gets (shown and on top) or creates the overlay; nullopt when creating it failed.
std::optional<OverlayOpened> open_overlay_window(AppState& app);

void toggle_overlay(AppState& app);
// Shows the overlay again, unminimised, on top and raised.
void show_overlay(AppState& app);
// A later launch of the program: the bar during a session, else the setup window, brought to
// the user with the launch's activation token (empty when it had none).
void bring_forward_for_launch(AppState& app, const std::string& activation_token);
// Hide and minimise that leave the user a way back: with a tray icon on screen as asked;
// without one the window is minimised listed in the taskbar (a window on the overlay layer,
// which cannot be minimised, is hidden: a second launch brings it back).
void hide_leaving_a_way_back(AppState& app, std::string_view label);
void minimize_leaving_a_way_back(AppState& app, std::string_view label);
void close_window_or_quit(AppState& app, std::string_view label);
void close_setup_window(AppState& app);
void bring_window_to_front(std::string_view label);
void refocus_after_delay(std::string_view label);
// Takes the overlay's bounds now and writes them once its moves have settled.
void save_overlay_bounds(AppState& app);
std::optional<MonitorRect> monitor_logical_rect(std::optional<std::string_view> label);

inline constexpr std::chrono::milliseconds kCursorRefreshInterval{400};
// Pushes "vantrelo:cursorMasked" and "vantrelo:cursorNative" to the overlay when they changed.
void refresh_cursor_masking(AppState& app);
// Refreshes now and every 400 ms after, on the worker pool.
void cursor_refresh_task(AppState& app);

}  // namespace vantrelo
