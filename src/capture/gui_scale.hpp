#pragma once
#include <optional>

namespace vantrelo::capture {

// The scale factor GDK gives the monitor at this physical rectangle, asked on the GUI thread
// (GDK is not thread-safe). nullopt when there is no display open or no answer in time.
std::optional<double> gui_scale_factor(int x, int y, int width, int height);

}  // namespace vantrelo::capture
