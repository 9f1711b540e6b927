#pragma once
// Screenshots of the primary monitor, whole or cut to a region, as PNG or JPEG in base64.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

namespace capture {
// 8-bit RGBA, rows packed (stride = width * 4).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};
}  // namespace capture

inline constexpr double CAPTURE_REGION_LIMIT = 100000;
inline constexpr int SCREENSHOT_MAX_SIDE = 2560;
inline constexpr long long SCREENSHOT_PNG_MAX_PIXELS = 1920LL * 1080LL;
inline constexpr int SCREENSHOT_JPEG_QUALITY = 88;

// Logical pixels relative to the top-left corner of the primary monitor.
struct CaptureRegion {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

struct ScreenshotPayload {
  std::string base64;
  bool cropped = false;
  std::string mime_type;  // "image/png" or "image/jpeg"
};

// {"base64", "cropped", "mimeType"}
Json screenshot_payload_json(const ScreenshotPayload& p);

// The "region" of a captureScreen payload; nullopt means the whole screen.
std::optional<CaptureRegion> parse_capture_region(const Json& v);

// Lists the monitors afresh, takes the primary one (the first one when none says it is
// primary), cuts, limits and encodes. Blocking: run it off the GUI thread.
Result<ScreenshotPayload> capture_screen(const std::optional<CaptureRegion>& region);

// The same where a window of ours lies over the region: `take_down` takes the window off the
// screen and says whether the display server was seen to do so. On X11 (`x11_window`: the
// window's id there) the picture also waits until the screen shows again what the window hid
// in the region, at most until `until`: past it the picture is of the screen as it is.
Result<ScreenshotPayload> capture_screen_under(const CaptureRegion& region,
                                               std::optional<std::uint32_t> x11_window,
                                               const std::function<bool()>& take_down,
                                               std::chrono::steady_clock::time_point until);

// The primary monitor as it stood when a region selection began, for a desktop that cannot
// show what lies under the selector: shown under it, and the region cut from it.
struct FrozenScreen {
  capture::RgbaImage image;  // opaque
  double scale = 1;          // the monitor's pixels per logical pixel
  int monitor_width = 0;     // physical pixels, as listed
  int monitor_height = 0;
};

// Takes that picture from under a window of ours on X11 (`x11_window`): `take_down` takes the
// window off the screen. What the window covered is waited for at most `redraw_limit` once it
// is off, and what of it the screen has not drawn again by then is blank in the picture, never
// the window's.
Result<FrozenScreen> freeze_screen_under(std::uint32_t x11_window,
                                         const std::function<bool()>& take_down,
                                         std::chrono::milliseconds redraw_limit);

// The region of such a picture, cut, limited and encoded as capture_screen does.
Result<ScreenshotPayload> cut_frozen_screen(const FrozenScreen& screen,
                                            const CaptureRegion& region);

Result<ScreenshotPayload> run_region_capture_task(const std::optional<CaptureRegion>& region);
Result<ScreenshotPayload> run_full_capture_task();

// Whole screen to the overlay: "vantrelo:screenshotResult", or the status "Screen capture failed".
void capture_to_overlay(EventSink& events);
void run_capture_to_overlay_task(EventSink& events);

}  // namespace vantrelo
