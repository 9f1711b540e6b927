#pragma once
// Where the two windows go and what of the overlay's geometry is remembered: pure rules over
// logical pixels, kept apart from the windows so they can be checked case by case.
#include <optional>

#include "util/json.hpp"

namespace vantrelo {

inline constexpr double SETUP_WINDOW_WIDTH = 980;
inline constexpr double SETUP_WINDOW_HEIGHT = 780;
inline constexpr double OVERLAY_DEFAULT_WIDTH = 800;
inline constexpr double OVERLAY_MIN_WIDTH = 700;
inline constexpr double OVERLAY_BAR_HEIGHT = 66;
inline constexpr double kOverlayTopMargin = 24;

struct MonitorRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct SavedPosition {
  std::optional<double> x, y;
};

// x and y of a saved bounds object, each only when it is a JSON number.
SavedPosition read_saved_position(const Json& value);

struct WindowPlacement {
  double width = 0, height = 0;
  // Both coordinates, or none: the window is centred.
  std::optional<double> x, y;
};

// From the "setupBounds" setting and the primary monitor, when one is known.
WindowPlacement setup_window_placement(const Json& setup_bounds,
                                       const std::optional<MonitorRect>& monitor);
// From the "overlayBounds" setting and the primary monitor; the saved height is never used.
WindowPlacement overlay_window_placement(const Json& overlay_bounds,
                                         const std::optional<MonitorRect>& monitor);

// The monitor in logical pixels: physical values divided by the monitor's own scale.
MonitorRect logical_monitor_rect(double x, double y, double width, double height, double scale);

struct OverlayBoundsToSave {
  Json overlay_bounds;                    // {"height","width","x","y"}, null where not finite
  std::optional<double> expanded_height;  // "overlayExpandedHeight", when to be stored
};

// From the overlay's physical outer position and inner size and its scale; the transcript
// column is not part of the remembered width, nor the shift its opening took of the position.
OverlayBoundsToSave overlay_bounds_to_save(double outer_x, double outer_y, double inner_width,
                                           double inner_height, double scale,
                                           double transcript_panel_width,
                                           double transcript_panel_shift, bool panel_expanded);

}  // namespace vantrelo
