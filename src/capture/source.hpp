#pragma once
// The screen-capture service behind capture_screen, and the platform-free rules applied to
// what it returns (primary choice, crop, size limit, format). Tests drive the rules with a
// source of their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "util/result.hpp"

namespace vantrelo::capture {

struct MonitorInfo {
  std::string name;
  std::optional<bool> primary;  // nullopt: the query failed
  std::optional<double> scale;  // nullopt: the query failed
  std::optional<int> width;     // physical pixels
  std::optional<int> height;
  int x = 0;  // physical position in the desktop
  int y = 0;
  std::size_t index = 0;  // position in the service's own listing
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual Result<std::vector<MonitorInfo>> list_monitors() = 0;
  virtual Result<RgbaImage> capture(const MonitorInfo& monitor) = 0;
};

// PNG, JPEG or any other format gdk-pixbuf reads, as RGBA.
Result<RgbaImage> decode_image_bytes(const std::string& bytes);

// Whether this session's screen is captured from an X11 server (else the Wayland way, or not at
// all).
bool captures_x11();

// The X11 or Wayland service of this session.
std::unique_ptr<CaptureSource> platform_capture_source();

// Rounded half away from zero, clamped to 0 .. 4294967295; NaN gives 0.
std::uint64_t conv(double v);

struct PixelRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The pixels of `region` in an image of img_w x img_h taken of a monitor of the given logical
// size; nullopt when the region cannot be applied (the whole image is kept).
std::optional<PixelRect> region_to_pixels(const CaptureRegion& region, int img_w, int img_h,
                                          double logical_w, double logical_h);

struct Size {
  int width = 0;
  int height = 0;
};
// The size after the longest-side limit (unchanged at or under SCREENSHOT_MAX_SIDE).
Size limited_size(int width, int height);

bool use_png(bool cropped, int width, int height);

// Index of the monitor to capture: the first primary one, else the first one.
std::optional<std::size_t> pick_primary(const std::vector<MonitorInfo>& monitors);

// Everything of capture_screen after the service.
Result<ScreenshotPayload> capture_with(CaptureSource& source,
                                       const std::optional<CaptureRegion>& region);

// Crop, scale and encode one image (steps after the picture was taken).
Result<ScreenshotPayload> finish_image(RgbaImage image, double scale, int monitor_w, int monitor_h,
                                       const std::optional<CaptureRegion>& region);
// The same with a region, of an image kept by the caller: no more of it is copied than the
// region.
Result<ScreenshotPayload> finish_region(const RgbaImage& image, double scale, int monitor_w,
                                        int monitor_h, const CaptureRegion& region);

}  // namespace vantrelo::capture
