/*
 * Computes window sizes and positions in logical pixels from saved settings and the monitor, and
 * converts the overlay's physical geometry back into values to save. Placement fixes the size
 * first, then limits the saved position so the window stays on the monitor. Saved values that are
 * not numbers count as absent. Nothing here touches a window or keeps state.
 */
#include "windows/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace vantrelo {
namespace {

std::optional<double> number_member(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Raised to at least `low`, then lowered to at most `high` (which wins when they cross).
double clamp_edge(double v, double low, double high) { return std::min(std::max(v, low), high); }

// Needs the final size in `p`, since the limits depend on it: a 980 wide window saved at x 1500 on
// a 1920 wide monitor moves to 940.
void clamp_position(WindowPlacement& p, const SavedPosition& saved, const MonitorRect& m) {
  if (saved.x) p.x = clamp_edge(*saved.x, m.x, m.x + m.width - p.width);
  if (saved.y) p.y = clamp_edge(*saved.y, m.y, m.y + m.height - p.height);
}

// JSON cannot hold infinity or NaN. The null stored instead is read back as an absent value.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }

}  // namespace

SavedPosition read_saved_position(const Json& value) {
  if (!value.is_object()) return {};
  return {number_member(value, "x"), number_member(value, "y")};
}

WindowPlacement setup_window_placement(const Json& setup_bounds,
                                       const std::optional<MonitorRect>& monitor) {
  SavedPosition saved = read_saved_position(setup_bounds);
  WindowPlacement p{SETUP_WINDOW_WIDTH, SETUP_WINDOW_HEIGHT, saved.x, saved.y};
  if (monitor) {
    p.width = std::min(SETUP_WINDOW_WIDTH, monitor->width);
    p.height = std::min(SETUP_WINDOW_HEIGHT, monitor->height);
    clamp_position(p, saved, *monitor);
  }
  // One coordinate alone is useless, so both are dropped.
  if (!saved.x || !saved.y) p.x = p.y = std::nullopt;
  return p;
}

WindowPlacement overlay_window_placement(const Json& overlay_bounds,
                                         const std::optional<MonitorRect>& monitor) {
  double width = OVERLAY_DEFAULT_WIDTH;
  if (auto saved_width = number_member(overlay_bounds, "width"))
    width = std::max(*saved_width, OVERLAY_MIN_WIDTH);
  SavedPosition saved = read_saved_position(overlay_bounds);
  WindowPlacement p{width, OVERLAY_BAR_HEIGHT, saved.x, saved.y};
  if (monitor) {
    // A monitor narrower than the minimum width wins over it.
    p.width = std::min(width, monitor->width);
    p.height = std::min(OVERLAY_BAR_HEIGHT, monitor->height);
    clamp_position(p, saved, *monitor);
  }
  if (!saved.x || !saved.y) {
    p.x = p.y = std::nullopt;
    if (monitor) {
      // An 800 wide bar on a 1920 wide monitor at 0 gets x = (1920 - 800) * 0.5 = 560.
      p.x = monitor->x + (monitor->width - p.width) * 0.5;
      p.y = monitor->y + kOverlayTopMargin;
    }
  }
  return p;
}

MonitorRect logical_monitor_rect(double x, double y, double width, double height, double scale) {
  return {x / scale, y / scale, width / scale, height / scale};
}

OverlayBoundsToSave overlay_bounds_to_save(double outer_x, double outer_y, double inner_width,
                                           double inner_height, double scale,
                                           double transcript_panel_width,
                                           double transcript_panel_shift, bool panel_expanded) {
  // The panel width is already logical, so it is subtracted after scaling: 2200 physical pixels at
  // scale 2 with a 300 panel save 800.
  double width = inner_width / scale - transcript_panel_width;
  double x = outer_x / scale + transcript_panel_shift, y = outer_y / scale,
         height = inner_height / scale;
  OverlayBoundsToSave out;
  out.overlay_bounds = Json{{"x", finite_or_null(x)},
                            {"y", finite_or_null(y)},
                            {"width", finite_or_null(width)},
                            {"height", finite_or_null(height)}};
  // A collapsed bar leaves expanded_height unset, so its height is not offered as the expanded
  // one.
  if (height > OVERLAY_BAR_HEIGHT && panel_expanded) out.expanded_height = height;
  return out;
}

}  // namespace vantrelo
