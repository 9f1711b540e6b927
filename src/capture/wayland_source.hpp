#pragma once
#include <memory>

#include "capture/source.hpp"

namespace vantrelo::capture {

// Outputs from the Wayland display; the picture from the desktop portal, else wlr-screencopy,
// else the GNOME Shell service.
std::unique_ptr<CaptureSource> make_wayland_source();

// The pixels of output `index` in a picture of the whole desktop layout of `outputs`.
std::optional<RgbaImage> cut_output(const RgbaImage& desktop,
                                    const std::vector<MonitorInfo>& outputs, std::size_t index);

}  // namespace vantrelo::capture
