#pragma once
#include <memory>

#include "capture/source.hpp"

namespace vantrelo::capture {

// RandR monitors and GetImage of the root window on the display named by DISPLAY.
std::unique_ptr<CaptureSource> make_x11_source();

}  // namespace vantrelo::capture
