#pragma once
// Screenshots of the primary monitor, whole or cut to a region, as PNG or JPEG in base64.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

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

Result<ScreenshotPayload> run_region_capture_task(const std::optional<CaptureRegion>& region);
Result<ScreenshotPayload> run_full_capture_task();

// Whole screen to the overlay: "vantrelo:screenshotResult", or the status "Screen capture failed".
void capture_to_overlay(EventSink& events);
void run_capture_to_overlay_task(EventSink& events);

}  // namespace vantrelo
