#pragma once
// Knowing that an X11 screen no longer shows a window of ours over a region.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/source.hpp"

namespace vantrelo::capture {

// Watches the screen from before one of our windows is taken down until it shows what the
// window hid in an area: the window manager has taken down what holds the window (its frame,
// or the window itself where there is none), and since then every pixel of the area has been
// drawn again by whoever shows there (the X server's background, the program of a window under
// it, a compositing manager). Without a compositing manager the windows under ours draw
// themselves again in their own time, and until they have, the screen still shows ours.
class X11Uncover {
 public:
  virtual ~X11Uncover() = default;
  // Waits for that until `until`; whether it came.
  virtual bool wait(std::chrono::steady_clock::time_point until) = 0;
  // The parts of the area not drawn again so far (all of it while the window is still up), in
  // root pixels.
  virtual std::vector<PixelRect> undrawn() const = 0;
};

// The area of the screen under `region` (logical pixels of `monitor`), in root pixels, cut to
// the monitor.
PixelRect monitor_area(const CaptureRegion& region, const MonitorInfo& monitor);

// Starts watching the screen of DISPLAY for `window` (our window's X11 id) and `area` (root
// pixels); nullptr where the screen cannot be watched so (no display, no DAMAGE extension, the
// window gone).
std::unique_ptr<X11Uncover> watch_x11_uncover(std::uint32_t window, const PixelRect& area);
// The same for the part of `within` (root pixels) that the window itself covers, with what the
// window manager holds it in.
std::unique_ptr<X11Uncover> watch_x11_uncover_of_window(std::uint32_t window,
                                                        const PixelRect& within);

}  // namespace vantrelo::capture
