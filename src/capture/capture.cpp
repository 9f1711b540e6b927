/*
 * Takes a still picture of the primary monitor, cuts it to a region if one is given, and returns
 * it as base64 PNG or JPEG. A CaptureSource supplies monitors and RGBA pixels, region_to_pixels
 * maps logical coordinates to image pixels, and limit_and_encode scales and encodes.
 * capture_screen does this in one go; capture_screen_under and freeze_screen_under first set up a
 * watch, then have a window taken down, then wait for the redraw before capturing. The frozen
 * screen keeps its pixels, so cut_frozen_screen can cut it later without a new capture.
 */
#include "capture/capture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/source.hpp"
#include "capture/x11_uncover.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace vantrelo {
namespace capture {

std::uint64_t conv(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return 4294967295ULL;
  return static_cast<std::uint64_t>(r);
}

// A rectangle given back lies inside the image and is at least 1 by 1 pixel. With a 3840 x 2160
// image of a 1920 x 1080 logical monitor both factors are 2, so x 100, y 50, w 300, h 200 becomes
// 200, 100, 600, 400. At x 1900 the left edge is 3800, and the same width is cut to the 40 pixels
// that remain.
std::optional<PixelRect> region_to_pixels(const CaptureRegion& region, int img_w, int img_h,
                                          double logical_w, double logical_h) {
  if (!std::isfinite(region.x) || !std::isfinite(region.y) || !std::isfinite(region.w) ||
      !std::isfinite(region.h))
    return std::nullopt;
  // Written as !(a > 0) so that NaN is refused as well. The image size must be positive because iw
  // - 1 would wrap around for 0.
  if (!(logical_w > 0) || !(logical_h > 0) || img_w <= 0 || img_h <= 0) return std::nullopt;
  // The factors come from the size of the delivered image, not from the monitor's reported scale,
  // so the mapping holds when the two differ.
  const double sx = img_w / logical_w;
  const double sy = img_h / logical_h;
  const std::uint64_t iw = static_cast<std::uint64_t>(img_w);
  const std::uint64_t ih = static_cast<std::uint64_t>(img_h);
  const std::uint64_t left = std::min(conv(region.x * sx), iw - 1);
  const std::uint64_t top = std::min(conv(region.y * sy), ih - 1);
  // left is at most iw - 1, so at least one pixel remains; the outer max lifts a width that
  // rounded to 0 up to 1.
  const std::uint64_t width = std::max<std::uint64_t>(std::min(conv(region.w * sx), iw - left), 1);
  const std::uint64_t height = std::max<std::uint64_t>(std::min(conv(region.h * sy), ih - top), 1);
  return PixelRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(width),
                   static_cast<int>(height)};
}

// Brings the longer side down to SCREENSHOT_MAX_SIDE and keeps the proportions up to rounding; a
// smaller picture is not enlarged. Were the limit 2000, 4000 x 1000 would become 2000 x 500.
Size limited_size(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  const int longer = std::max(width, height);
  if (longer <= SCREENSHOT_MAX_SIDE) return {width, height};
  const double f = static_cast<double>(SCREENSHOT_MAX_SIDE) / longer;
  // The short side of a very thin strip can round to 0, and an image needs at least one pixel each
  // way.
  const auto w = std::max<std::uint64_t>(conv(width * f), 1);
  const auto h = std::max<std::uint64_t>(conv(height * f), 1);
  return {static_cast<int>(w), static_cast<int>(h)};
}

bool use_png(bool cropped, int width, int height) {
  // A full screen is JPEG whatever its size; a crop is PNG up to and including the limit. The
  // product is taken in 64 bits because it could overflow an int.
  return cropped && static_cast<long long>(width) * height <= SCREENSHOT_PNG_MAX_PIXELS;
}

std::optional<std::size_t> pick_primary(const std::vector<MonitorInfo>& monitors) {
  // The first monitor marked primary wins; one whose mark is unknown counts as not primary here.
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary.value_or(false)) return i;
  // X11 often and Wayland always report no primary monitor: the first one stands in.
  if (!monitors.empty()) return 0;
  return std::nullopt;
}

namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const {
    if (p) g_object_unref(p);
  }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// The rectangle must lie inside the image, as region_to_pixels ensures; nothing is checked here.
RgbaImage crop(const RgbaImage& img, const PixelRect& r) {
  RgbaImage out;
  out.width = r.width;
  out.height = r.height;
  out.pixels.resize(static_cast<std::size_t>(r.width) * r.height * 4);
  for (int row = 0; row < r.height; ++row) {
    // Rows are packed without padding, so the start is (row * width + left) * 4 bytes. In an image
    // 100 wide, left 10 and top 5 start at pixel 510, byte 2040.
    const std::uint8_t* src =
        img.pixels.data() + (static_cast<std::size_t>(r.top + row) * img.width + r.left) * 4;
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(row) * r.width * 4, src,
                static_cast<std::size_t>(r.width) * 4);
  }
  return out;
}

// Copies into tightly packed RGBA, the layout that crop and wrap rely on. Source rows may end in
// padding, so they are stepped by the row stride and not by the width. A picture without alpha
// becomes opaque.
RgbaImage from_pixbuf(GdkPixbuf* pb) {
  RgbaImage out;
  out.width = gdk_pixbuf_get_width(pb);
  out.height = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    if (channels == 4) {
      std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width * 4,
                  src + static_cast<std::size_t>(y) * stride,
                  static_cast<std::size_t>(out.width) * 4);
      continue;
    }
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = src + static_cast<std::size_t>(y) * stride + x * channels;
      std::uint8_t* d = out.pixels.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      d[0] = p[0];
      d[1] = p[1];
      d[2] = p[2];
      d[3] = channels == 4 ? p[3] : 255;
    }
  }
  return out;
}

// A pixbuf over the image's own pixels (no copy): the image must outlive it.
PixbufPtr wrap(RgbaImage& img) {
  // No destroy function is given, so the pixbuf does not free the pixels; they stay with the
  // image.
  return PixbufPtr(gdk_pixbuf_new_from_data(img.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                            img.width, img.height, img.width * 4, nullptr,
                                            nullptr));
}

// The same picture without its alpha channel (dropped, not blended).
PixbufPtr without_alpha(GdkPixbuf* pb) {
  // The source must have four channels, since it is read in steps of 4 bytes. Both strides are
  // asked for because GdkPixbuf may pad the 3-byte rows it allocates. A failed allocation is
  // handed on as an empty pointer.
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  PixbufPtr rgb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h));
  if (!rgb) return rgb;
  const int src_stride = gdk_pixbuf_get_rowstride(pb),
            dst_stride = gdk_pixbuf_get_rowstride(rgb.get());
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  guchar* dst = gdk_pixbuf_get_pixels(rgb.get());
  for (int y = 0; y < h; ++y) {
    const guchar* s = src + static_cast<std::size_t>(y) * src_stride;
    guchar* d = dst + static_cast<std::size_t>(y) * dst_stride;
    for (int x = 0; x < w; ++x) {
      d[x * 3 + 0] = s[x * 4 + 0];
      d[x * 3 + 1] = s[x * 4 + 1];
      d[x * 3 + 2] = s[x * 4 + 2];
    }
  }
  return rgb;
}

// PNG as 8-bit RGBA; JPEG as RGB at the fixed quality.
Result<std::string> encode(GdkPixbuf* rgba, bool png) {
  PixbufPtr rgb;
  if (!png) {
    rgb = without_alpha(rgba);
    if (!rgb) return fail("Could not allocate the screenshot image");
  }
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  gboolean ok;
  if (png) {
    ok = gdk_pixbuf_save_to_buffer(rgba, &buf, &len, "png", &err, nullptr);
  } else {
    // GdkPixbuf takes options as text in key and value pairs, ended by a null pointer.
    const std::string quality = std::to_string(SCREENSHOT_JPEG_QUALITY);
    ok = gdk_pixbuf_save_to_buffer(rgb.get(), &buf, &len, "jpeg", &err, "quality", quality.c_str(),
                                   nullptr);
  }
  if (!ok) {
    // The message belongs to err, so it is copied before err is freed.
    std::string text = err ? err->message : "Could not encode the screenshot";
    if (err) g_error_free(err);
    g_free(buf);
    return fail(text);
  }
  // Built with the length because encoded data holds zero bytes. The buffer is GLib's and is
  // released with g_free once copied.
  std::string bytes(buf, len);
  g_free(buf);
  return bytes;
}

// Steps 7 to 10 of a capture: the size limit, the format and the encoding.
Result<ScreenshotPayload> limit_and_encode(RgbaImage image, bool cropped) {
  // pb borrows the pixels of image, which is why image is a parameter by value that lives until
  // the end of this function.
  PixbufPtr pb = wrap(image);
  if (!pb) return fail("Could not allocate the screenshot image");
  const Size size = limited_size(image.width, image.height);
  if (size.width != image.width || size.height != image.height) {
    // The scaled picture is made before reset releases the old wrapper, so the source is still
    // there while it is read. The new pixbuf has its own pixels.
    pb.reset(gdk_pixbuf_scale_simple(pb.get(), size.width, size.height, GDK_INTERP_BILINEAR));
    if (!pb) return fail("Could not scale the screenshot");
  }
  // Judged by the size after scaling, so a large crop can still become a PNG once it has been
  // shrunk below the limit.
  const bool png = use_png(cropped, size.width, size.height);
  auto bytes = encode(pb.get(), png);
  pb.reset();
  if (!bytes) return fail(bytes.error());
  return ScreenshotPayload{base64_encode(*bytes), cropped, png ? "image/png" : "image/jpeg"};
}

}  // namespace

Result<RgbaImage> decode_image_bytes(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &err);
  if (ok) {
    // Closing finishes the decoding, so data that breaks off early may be reported only here; the
    // result of close counts as much as that of write.
    ok = gdk_pixbuf_loader_close(loader, &err);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);  // a loader must be closed before it is freed
  }
  // The loader owns this pixbuf. It must not be unreferenced separately, and its pixels have to be
  // copied before the loader goes.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pb) {
    std::string text = err ? err->message : "Could not read the screenshot image";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return fail(text);
  }
  RgbaImage img = from_pixbuf(pb);
  g_object_unref(loader);
  return img;
}

Result<ScreenshotPayload> finish_region(const RgbaImage& image, double scale, int monitor_w,
                                        int monitor_h, const CaptureRegion& region) {
  if (image.width <= 0 || image.height <= 0) return fail("Screen capture returned an empty image");
  // Dividing by the scale gives the logical size: 2880 pixels at scale 1.5 are 1920. When the
  // region cannot be mapped, the whole picture is returned with cropped false, so the caller can
  // tell.
  if (const auto rect =
          region_to_pixels(region, image.width, image.height, monitor_w / scale, monitor_h / scale))
    return limit_and_encode(crop(image, *rect), true);
  return limit_and_encode(image, false);
}

Result<ScreenshotPayload> finish_image(RgbaImage image, double scale, int monitor_w, int monitor_h,
                                       const std::optional<CaptureRegion>& region) {
  // The scale and the monitor size matter only for a region; without one they are ignored.
  if (region) return finish_region(image, scale, monitor_w, monitor_h, *region);
  if (image.width <= 0 || image.height <= 0) return fail("Screen capture returned an empty image");
  return limit_and_encode(std::move(image), false);
}

Result<ScreenshotPayload> capture_with(CaptureSource& source,
                                       const std::optional<CaptureRegion>& region) {
  auto monitors = source.list_monitors();
  if (!monitors) return fail(monitors.error());
  const auto index = pick_primary(*monitors);
  if (!index) return fail("No screen source available");
  const MonitorInfo& monitor = (*monitors)[*index];
  double scale = monitor.scale.value_or(1.0);
  // The scale is a divisor later on, so an unknown, zero, negative or non-finite one is replaced
  // by 1.
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  // An unknown size becomes 0, which region_to_pixels refuses; a region request then ends in the
  // whole picture instead of an error.
  const int width = monitor.width.value_or(0);
  const int height = monitor.height.value_or(0);
  auto image = source.capture(monitor);
  if (!image) return fail(image.error());
  return finish_image(std::move(*image), scale, width, height, region);
}

}  // namespace capture

Json screenshot_payload_json(const ScreenshotPayload& p) {
  return Json{{"base64", p.base64}, {"cropped", p.cropped}, {"mimeType", p.mime_type}};
}

std::optional<CaptureRegion> parse_capture_region(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  double values[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  // All four numbers must pass or there is no region at all; nothing is clamped or filled in.
  for (int i = 0; i < 4; ++i) {
    const Json* m = json_member(v, keys[i]);
    if (!m || !m->is_number()) return std::nullopt;
    double d = m->get<double>();
    if (!std::isfinite(d) || d < 0 || d > CAPTURE_REGION_LIMIT) return std::nullopt;
    if (d == 0) d = 0;  // -0 counts as 0
    // Indexes 2 and 3 are w and h, which need at least 1, while x and y may be 0. A w of 0.5
    // therefore rejects the region.
    if (i >= 2 && d < 1) return std::nullopt;
    values[i] = d;
  }
  return CaptureRegion{values[0], values[1], values[2], values[3]};
}

Result<ScreenshotPayload> capture_screen(const std::optional<CaptureRegion>& region) {
  auto source = capture::platform_capture_source();
  return capture::capture_with(*source, region);
}

Result<ScreenshotPayload> capture_screen_under(const CaptureRegion& region,
                                               std::optional<std::uint32_t> x11_window,
                                               const std::function<bool()>& take_down,
                                               std::chrono::steady_clock::time_point until) {
  auto source = capture::platform_capture_source();
  // Watched from before the window goes: what is drawn then is told from what is drawn after.
  std::unique_ptr<capture::X11Uncover> watch;
  // Without an X11 window or X11 capture, watch stays empty and the wait below is skipped. A
  // failed monitor list is not reported here, as capture_with lists them again and returns its
  // error.
  if (x11_window && capture::captures_x11()) {
    auto monitors = source->list_monitors();
    const auto index = monitors ? capture::pick_primary(*monitors) : std::nullopt;
    if (index)
      watch = capture::watch_x11_uncover(*x11_window,
                                         capture::monitor_area(region, (*monitors)[*index]));
  }
  // A window that stays or a late redraw is only logged: the capture goes ahead, so the picture
  // may still show the window.
  if (!take_down())
    log_line("[capture] the window over the region was not seen to leave the screen in time");
  if (watch && !watch->wait(until))
    log_line("[capture] the screen under the region was not all drawn again in time");
  return capture::capture_with(*source, region);
}

Result<FrozenScreen> freeze_screen_under(std::uint32_t x11_window,
                                         const std::function<bool()>& take_down,
                                         std::chrono::milliseconds redraw_limit) {
  auto source = capture::platform_capture_source();
  auto monitors = source->list_monitors();
  if (!monitors) return fail(monitors.error());
  const auto index = capture::pick_primary(*monitors);
  if (!index) return fail("No screen source available");
  const capture::MonitorInfo& monitor = (*monitors)[*index];
  // In the coordinates shared by all monitors, so it starts at the monitor's own position and not
  // at 0, 0.
  const capture::PixelRect screen{monitor.x, monitor.y, monitor.width.value_or(0),
                                  monitor.height.value_or(0)};
  // Watched from before the window goes: what is drawn then is told from what is drawn after.
  auto watch = capture::watch_x11_uncover_of_window(x11_window, screen);
  // Unlike capture_screen_under, this needs the watch, since it decides what gets blanked. Failing
  // before take_down is called leaves the window where it is.
  if (!watch) return fail("The screen under the window cannot be watched");
  if (!take_down())
    log_line("[capture] the window over the screen was not seen to leave it in time");
  // The limit runs from the moment take_down has returned, so a slow removal does not use up the
  // time for redrawing.
  if (!watch->wait(std::chrono::steady_clock::now() + redraw_limit))
    log_line(
        "[capture] the screen under the window was not all drawn again in time: "
        "that part is left blank");
  auto image = source->capture(monitor);
  if (!image) return fail(image.error());
  if (image->width <= 0 || image->height <= 0)
    return fail("Screen capture returned an empty image");
  // What still shows the window, or nothing drawn since, is blank (opaque black).
  for (const capture::PixelRect& r : watch->undrawn()) {
    // Moves the rectangle from shared coordinates into the image and clips it there. With the
    // monitor at x 1920, a left edge of 2000 becomes column 80. A negative monitor position counts
    // as 0, and a rectangle wholly outside leaves the loops empty.
    const int left = std::max(r.left - std::max(monitor.x, 0), 0);
    const int top = std::max(r.top - std::max(monitor.y, 0), 0);
    const int right = std::min(r.left + r.width - std::max(monitor.x, 0), image->width);
    const int bottom = std::min(r.top + r.height - std::max(monitor.y, 0), image->height);
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) {
        std::uint8_t* p =
            image->pixels.data() + (static_cast<std::size_t>(y) * image->width + x) * 4;
        p[0] = p[1] = p[2] = 0;
        p[3] = 255;
      }
  }
  double scale = monitor.scale.value_or(1.0);
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  return FrozenScreen{std::move(*image), scale, monitor.width.value_or(0),
                      monitor.height.value_or(0)};
}

Result<ScreenshotPayload> cut_frozen_screen(const FrozenScreen& screen,
                                            const CaptureRegion& region) {
  // The scale was already made positive by freeze_screen_under. The image is only read, so several
  // regions can be cut from one frozen screen.
  return capture::finish_region(screen.image, screen.scale, screen.monitor_width,
                                screen.monitor_height, region);
}

Result<ScreenshotPayload> run_region_capture_task(const std::optional<CaptureRegion>& region) {
  return capture_screen(region);
}

Result<ScreenshotPayload> run_full_capture_task() { return capture_screen(std::nullopt); }

void capture_to_overlay(EventSink& events) {
  auto shot = capture_screen(std::nullopt);
  if (shot) {
    events.emit("overlay", "vantrelo:screenshotResult", screenshot_payload_json(*shot));
  } else {
    // The detailed reason goes to the log, while the overlay gets a fixed text. One call emits
    // exactly one of the two events.
    log_line("[capture] " + shot.error());
    events.emit("overlay", "vantrelo:statusUpdate", Json("Screen capture failed"));
  }
}

void run_capture_to_overlay_task(EventSink& events) { capture_to_overlay(events); }

}  // namespace vantrelo
