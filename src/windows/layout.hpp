#pragma once
// The shapes the pages ask of their windows: the setup window's two stages, the overlay's
// expanded panel and transcript column, region capture over a screen area, and typing mode.
// All geometry is in logical pixels; the pure rules come first so they can be checked case by
// case without a display.
#include <chrono>
#include <optional>
#include <string_view>

#include "app/app_state.hpp"
#include "capture/capture.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "windows/geometry.hpp"

namespace vantrelo {

inline constexpr double kSetupGateWidth = 520;
inline constexpr double kSetupGateHeight = 660;
inline constexpr double OVERLAY_EXPANDED_HEIGHT = 640;
inline constexpr double TRANSCRIPT_PANEL_WIDTH = 332;
inline constexpr std::chrono::milliseconds kRecenterDelay{200};
// A size within this many logical pixels counts as already right.
inline constexpr double kSizeTolerance = 1;

// ---- pure rules ----

// Sizes lowered to the monitor's, then x and y kept inside it; nothing without a monitor.
WindowRect clamp_to_monitor(WindowRect rect, const std::optional<MonitorRect>& monitor);

// 520 x 660 for exactly "gate", else 980 x 780.
shell::Size setup_stage_size(std::string_view stage);

// The size to give the setup window for `stage`, or nullopt when its current physical inner
// size (when known) is already within the tolerance of it.
std::optional<shell::Size> setup_stage_resize(std::string_view stage,
                                              const std::optional<MonitorRect>& monitor,
                                              std::optional<double> scale,
                                              std::optional<shell::Size> physical_inner);

// Where a window of `size` is centred on the monitor.
shell::Point centred_position(shell::Size size, const MonitorRect& monitor);

// 66 collapsed; expanded, the "overlayExpandedHeight" setting when it is a number above 66,
// else 640.
double overlay_target_height(bool expanded, const Json& expanded_height_setting);

// The overlay's new rectangle from its physical outer position and inner size.
WindowRect overlay_expanded_rect(bool expanded, const Json& expanded_height_setting,
                                 shell::Point physical_outer, shell::Size physical_inner,
                                 double scale, const std::optional<MonitorRect>& monitor);

struct TranscriptPanelPlan {
  WindowRect rect;
  double panel_width = 0;  // what the column adds once applied
  double shift = 0;        // how far left the monitor's edge has pushed the window for it
};
// nullopt when opening would be cut by the monitor by more than the tolerance. Closing moves
// the window back by the shift its opening took, so it returns to where it stood.
std::optional<TranscriptPanelPlan> transcript_panel_plan(bool open, shell::Point physical_outer,
                                                         shell::Size physical_inner, double scale,
                                                         double current_panel_width,
                                                         double current_shift,
                                                         const std::optional<MonitorRect>& monitor);

// {"x","y","width","height"}, each a JSON number; nullopt otherwise.
std::optional<WindowRect> parse_region_bounds(const Json& bounds);

// ---- operations on the windows ----

void apply_setup_stage(AppState& app, std::string_view stage);
// Centres the setup window again after kRecenterDelay; nothing waits for it.
void recenter_after_delay(std::string_view label);
void set_overlay_expanded(AppState& app, bool expanded);
// Whether the overlay was changed.
bool set_transcript_panel_open(AppState& app, bool open);
void enter_region_capture(AppState& app, const Json& bounds);
void exit_region_capture(AppState& app);
// The picture of `region` while the overlay covers the display for a selection: the overlay is
// taken off the screen first, and known to be off (and, on X11, the screen under the region
// drawn again) before the picture is taken. It comes back once the selection has ended, in its
// own place. nullopt when the overlay covers no display: the picture needs none of this.
std::optional<Result<ScreenshotPayload>> capture_region_under_overlay(AppState& app,
                                                                      const CaptureRegion& region);
void enter_typing_mode(AppState& app);
void exit_typing_mode(AppState& app);

}  // namespace vantrelo
