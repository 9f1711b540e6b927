/*
 * Lists the outputs of a Wayland session and produces RGBA pixels for one of them. list_monitors
 * connects on first use, lets registry and output events fill outputs_, and keeps its answer in
 * monitors_; capture reads both, so it has to follow a list_monitors call on the same object. Two
 * capture routes yield the whole desktop and go through cut_output, while the screencopy route
 * reads a single output through shared memory. Callbacks run only while events are dispatched,
 * either in the roundtrips of connect or in dispatch_until.
 */
#include "capture/wayland_source.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "capture/dbus_shot.hpp"
#include "capture/wlr-screencopy-unstable-v1-client-protocol.h"

namespace vantrelo::capture {

// Works in logical units, then scales to the picture. Take A, 3840x2160 at x 0 with scale 2, and
// B, 1920x1080 at x 1920 with scale 1: the box is 3840 logical units wide, so a 7680 pixel wide
// desktop gives d = 2, and B is cut at left 3840 with size 3840x2160. The result has the density
// of the desktop picture, not that of the output.
std::optional<RgbaImage> cut_output(const RgbaImage& desktop,
                                    const std::vector<MonitorInfo>& outputs, std::size_t index) {
  if (index >= outputs.size() || desktop.width <= 0 || desktop.height <= 0) return std::nullopt;
  // With one output the picture is returned whole, even if its size differs from the mode the
  // output reported.
  if (outputs.size() == 1) return desktop;
  // The desktop picture covers the bounding box of every output's logical rectangle.
  double min_x = 1e18, min_y = 1e18, max_x = -1e18, max_y = -1e18;
  auto logical = [](const MonitorInfo& m, double& x, double& y, double& w, double& h) {
    // A missing, zero, negative or NaN scale counts as 1, which keeps the divisions below finite.
    // Only the size is divided; x and y are taken as logical already.
    const double s = m.scale.value_or(1.0) > 0 ? m.scale.value_or(1.0) : 1.0;
    x = m.x;
    y = m.y;
    w = m.width.value_or(0) / s;
    h = m.height.value_or(0) / s;
  };
  for (const auto& m : outputs) {
    double x, y, w, h;
    logical(m, x, y, w, h);
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x + w);
    max_y = std::max(max_y, y + h);
  }
  // Outputs that reported no size can leave an empty box, and d would then divide by zero.
  if (!(max_x > min_x) || !(max_y > min_y)) return std::nullopt;
  // One density, taken from the widths, serves both axes.
  const double d = desktop.width / (max_x - min_x);
  double x, y, w, h;
  logical(outputs[index], x, y, w, h);
  // left and top stop one pixel short of the far edge, so the upper bounds for width and height
  // below are at least 1 and std::clamp gets a valid range. Rounding can therefore never push the
  // copy outside the desktop picture.
  const int left = std::clamp(static_cast<int>(std::lround((x - min_x) * d)), 0, desktop.width - 1);
  const int top = std::clamp(static_cast<int>(std::lround((y - min_y) * d)), 0, desktop.height - 1);
  const int width = std::clamp(static_cast<int>(std::lround(w * d)), 1, desktop.width - left);
  const int height = std::clamp(static_cast<int>(std::lround(h * d)), 1, desktop.height - top);
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // Both images are packed without row padding, so source row top + row starts at pixel (top +
  // row) * desktop.width + left, four bytes each.
  for (int row = 0; row < height; ++row)
    std::memcpy(
        out.pixels.data() + static_cast<std::size_t>(row) * width * 4,
        desktop.pixels.data() + (static_cast<std::size_t>(top + row) * desktop.width + left) * 4,
        static_cast<std::size_t>(width) * 4);
  return out;
}

namespace {

// The limit for one dispatch_until call. screencopy makes two such calls, so it can take up to
// twice this long.
constexpr int kWaitMs = 5000;

// What the events of one wl_output have reported so far. A zero size or a false scale_known means
// that the value has not arrived.
struct Output {
  wl_output* handle = nullptr;
  std::uint32_t global = 0;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0, scale = 1;
  bool scale_known = false;
};

// State of one screencopy request, written by the frame callbacks and polled by the conditions
// passed to dispatch_until.
struct Frame {
  std::uint32_t version = 1;
  std::optional<std::uint32_t> format;
  int width = 0, height = 0, stride = 0;
  bool buffer_done = false, ready = false, failed = false;
  std::uint32_t flags = 0;
};

// All four have 32 bits per pixel with 8 bits per channel; they differ in the order of red and
// blue and in whether the fourth byte is alpha, which is what the pixel loop in screencopy relies
// on.
bool supported_format(std::uint32_t f) {
  return f == WL_SHM_FORMAT_ARGB8888 || f == WL_SHM_FORMAT_XRGB8888 ||
         f == WL_SHM_FORMAT_ABGR8888 || f == WL_SHM_FORMAT_XBGR8888;
}

class WaylandSource final : public CaptureSource {
 public:
  // Objects go before the connection they belong to, so the display is disconnected last. From the
  // release version on, wl_output_release also tells the compositor; older outputs can only drop
  // the client side proxy.
  ~WaylandSource() override {
    if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
    if (shm_) wl_shm_destroy(shm_);
    for (auto& o : outputs_) {
      if (!o.handle) continue;
      if (wl_output_get_version(o.handle) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(o.handle);
      else
        wl_output_destroy(o.handle);
    }
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }

  Result<std::vector<MonitorInfo>> list_monitors() override {
    if (auto st = connect(); !st) return fail(st.error());
    monitors_.clear();
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      const Output& o = outputs_[i];
      MonitorInfo m;
      m.name = o.name;
      // Wayland has no primary output.
      m.primary = std::nullopt;
      // Values that were never reported stay nullopt, so callers can tell an unknown size or scale
      // from a real one.
      if (o.scale_known) m.scale = o.scale;
      if (o.width > 0) m.width = o.width;
      if (o.height > 0) m.height = o.height;
      m.x = o.x;
      m.y = o.y;
      // Ties the entry to outputs_ and monitors_ by position; capture uses it to find the same
      // output again.
      m.index = i;
      monitors_.push_back(m);
    }
    return monitors_;
  }

  // Tries the routes in order and returns the first usable image. Each failure is added to errors,
  // so the final message names every route that was tried along with its reason.
  Result<RgbaImage> capture(const MonitorInfo& monitor) override {
    std::string errors;
    auto note = [&](const char* route, const std::string& text) {
      if (!errors.empty()) errors += "; ";
      errors += route;
      errors += ": ";
      errors += text;
    };
    if (auto desktop = portal_screenshot()) {
      if (auto img = cut_output(*desktop, monitors_, monitor.index)) return std::move(*img);
      note("portal", "the picture does not match the outputs");
    } else {
      note("portal", desktop.error());
    }
    // Skipped without a note when the compositor did not announce the screencopy manager.
    if (screencopy_ && monitor.index < outputs_.size()) {
      auto img = screencopy(outputs_[monitor.index]);
      if (img) return img;
      note("wlr-screencopy", img.error());
    }
    if (auto desktop = gnome_shell_screenshot()) {
      if (auto img = cut_output(*desktop, monitors_, monitor.index)) return std::move(*img);
      note("GNOME Shell", "the picture does not match the outputs");
    } else {
      note("GNOME Shell", desktop.error());
    }
    return fail("Screen capture failed (" + errors + ")");
  }

 private:
  // Later calls return at once because display_ is already set.
  Status connect() {
    if (display_) return {};
    display_ = wl_display_connect(nullptr);
    if (!display_) return fail("Cannot connect to the Wayland display");
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener kRegistry = {on_global, on_global_remove};
    wl_registry_add_listener(registry_, &kRegistry, this);
    // Two roundtrips are needed: the first delivers the globals, and on_global binds the outputs
    // during it; the second delivers the geometry, mode, scale and name events of those newly
    // bound outputs.
    if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0)
      return fail("The Wayland display closed the connection");
    return {};
  }

  static void on_global(void* data, wl_registry* reg, std::uint32_t name, const char* iface,
                        std::uint32_t version) {
    auto* self = static_cast<WaylandSource*>(data);
    if (std::strcmp(iface, wl_output_interface.name) == 0) {
      Output o;
      o.global = name;
      // The version is capped at 4 because the listener below covers the events up to that
      // version.
      o.handle = static_cast<wl_output*>(
          wl_registry_bind(reg, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
      self->outputs_.push_back(o);
      static const wl_output_listener kOutput = {on_geometry, on_mode,        on_done,
                                                 on_scale,    on_output_name, on_description};
      // The listener gets the source rather than the Output, since outputs_ may move its elements
      // when it grows. Callbacks look the entry up again through find.
      wl_output_add_listener(self->outputs_.back().handle, &kOutput, self);
    } else if (std::strcmp(iface, wl_shm_interface.name) == 0) {
      self->shm_ = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
    } else if (std::strcmp(iface, zwlr_screencopy_manager_v1_interface.name) == 0) {
      // Capped at 3, the version that adds the buffer_done event which screencopy waits for.
      self->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
          reg, name, &zwlr_screencopy_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  Output* find(wl_output* handle) {
    for (auto& o : outputs_)
      if (o.handle == handle) return &o;
    return nullptr;
  }
  static void on_geometry(void* data, wl_output* out, int32_t x, int32_t y, int32_t, int32_t,
                          int32_t, const char*, const char*, int32_t) {
    if (Output* o = static_cast<WaylandSource*>(data)->find(out)) {
      o->x = x;
      o->y = y;
    }
  }
  static void on_mode(void* data, wl_output* out, std::uint32_t flags, int32_t w, int32_t h,
                      int32_t) {
    // An output may announce several modes; only the current one describes what is on the screen.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    if (Output* o = static_cast<WaylandSource*>(data)->find(out)) {
      o->width = w;
      o->height = h;
    }
  }
  // Ignored events still need a handler, because libwayland aborts when an event meets a null
  // listener entry.
  static void on_done(void*, wl_output*) {}
  static void on_scale(void* data, wl_output* out, int32_t factor) {
    if (Output* o = static_cast<WaylandSource*>(data)->find(out)) {
      o->scale = factor;
      o->scale_known = true;
    }
  }
  static void on_output_name(void* data, wl_output* out, const char* name) {
    if (Output* o = static_cast<WaylandSource*>(data)->find(out)) o->name = name ? name : "";
  }
  static void on_description(void*, wl_output*, const char*) {}

  // Dispatches events until `done` holds or the deadline passes.
  bool dispatch_until(const std::function<bool()>& done) {
    // The deadline is fixed once, so a steady stream of unrelated events cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
      // Reading may be prepared only while the queue is empty, so queued events are dispatched
      // until it succeeds. From then on each path must either read or cancel.
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
      }
      // The dispatch just above may have satisfied the condition, and polling now could wait for
      // an event that has already been handled.
      if (done()) {
        wl_display_cancel_read(display_);
        return true;
      }
      // Sends the buffered requests; without it the compositor might never see the one whose
      // answer is awaited.
      wl_display_flush(display_);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        wl_display_cancel_read(display_);
        return false;
      }
      pollfd p{wl_display_get_fd(display_), POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      // A signal or a timeout goes back to the top, where the remaining time is computed again and
      // an expired deadline ends the loop.
      if (r <= 0) {
        wl_display_cancel_read(display_);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        continue;
      }
      if (wl_display_read_events(display_) < 0) return false;
      if (wl_display_dispatch_pending(display_) < 0) return false;
    }
    return true;
  }

  static void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                        std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
    auto* f = static_cast<Frame*>(data);
    // Keeps the first format the pixel loop can convert and ignores later offers, so format, size
    // and stride always come from the same event.
    if (!f->format && supported_format(format)) {
      f->format = format;
      f->width = static_cast<int>(w);
      f->height = static_cast<int>(h);
      f->stride = static_cast<int>(stride);
    }
  }
  static void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<Frame*>(data)->flags = flags;
  }
  static void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t) {
    static_cast<Frame*>(data)->ready = true;
  }
  static void on_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Frame*>(data)->failed = true;
  }
  static void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) {}
  static void on_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                        std::uint32_t) {}
  static void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Frame*>(data)->buffer_done = true;
  }

  // Negotiates a buffer, has the compositor copy the output into it, then converts to RGBA. The
  // listener points at the local f, so each return after it is attached runs cleanup first, which
  // destroys the frame before f goes out of scope.
  Result<RgbaImage> screencopy(const Output& output) {
    if (!shm_) return fail("the compositor offers no shared memory");
    Frame f;
    f.version = zwlr_screencopy_manager_v1_get_version(screencopy_);
    // The 0 leaves the mouse pointer out of the picture.
    zwlr_screencopy_frame_v1* frame =
        zwlr_screencopy_manager_v1_capture_output(screencopy_, 0, output.handle);
    static const zwlr_screencopy_frame_v1_listener kFrame = {
        on_buffer, on_flags, on_ready, on_failed, on_damage, on_dmabuf, on_buffer_done};
    zwlr_screencopy_frame_v1_add_listener(frame, &kFrame, &f);
    // Accepts null, MAP_FAILED and -1 for whatever has not been created yet, so it serves each
    // stage of the setup.
    auto cleanup = [&](wl_buffer* buffer, wl_shm_pool* pool, void* map, std::size_t size, int fd) {
      if (buffer) wl_buffer_destroy(buffer);
      if (pool) wl_shm_pool_destroy(pool);
      if (map && map != MAP_FAILED) munmap(map, size);
      if (fd >= 0) close(fd);
      zwlr_screencopy_frame_v1_destroy(frame);
      wl_display_flush(display_);
    };
    // From version 3 on buffer_done ends the list of offers; earlier versions lack that event, so
    // there the first usable format ends the wait.
    const bool announced = dispatch_until(
        [&] { return f.failed || (f.version >= 3 ? f.buffer_done : f.format.has_value()); });
    // A row must hold at least four bytes per pixel, for example 7680 for a width of 1920, or the
    // loop below would read into the next row.
    if (!announced || f.failed || !f.format || f.width <= 0 || f.height <= 0 ||
        f.stride < f.width * 4) {
      cleanup(nullptr, nullptr, nullptr, 0, -1);
      return fail(f.failed ? "the compositor refused the capture"
                           : "the compositor offered no usable buffer");
    }
    // Uses the stride, not the width, so row padding is included.
    const std::size_t size = static_cast<std::size_t>(f.stride) * f.height;
    // An anonymous file whose descriptor is handed to the compositor, so that both sides map the
    // same memory.
    int fd = memfd_create("vantrelo-screencopy", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      cleanup(nullptr, nullptr, nullptr, 0, fd);
      return fail(std::string("shared memory: ") + std::strerror(errno));
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      cleanup(nullptr, nullptr, nullptr, 0, fd);
      return fail(std::string("shared memory: ") + std::strerror(errno));
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, f.width, f.height, f.stride, *f.format);
    zwlr_screencopy_frame_v1_copy(frame, buffer);
    // The buffer may be read only after ready; the flags event comes before it, so f.flags is
    // final by then too.
    const bool copied = dispatch_until([&] { return f.ready || f.failed; });
    if (!copied || !f.ready) {
      cleanup(buffer, pool, map, size, fd);
      return fail(copied ? "the compositor could not copy the screen"
                         : "the compositor did not copy the screen in time");
    }
    RgbaImage img;
    img.width = f.width;
    img.height = f.height;
    img.pixels.resize(static_cast<std::size_t>(f.width) * f.height * 4);
    // These formats name the channels from the highest bits of a little-endian word, so ARGB and
    // XRGB lie in memory as B, G, R and a fourth byte.
    const bool bgr = *f.format == WL_SHM_FORMAT_ARGB8888 || *f.format == WL_SHM_FORMAT_XRGB8888;
    const bool invert = f.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    for (int y = 0; y < f.height; ++y) {
      // For an inverted frame of 1080 rows, output row 0 comes from buffer row 1079.
      const int src_row = invert ? f.height - 1 - y : y;
      const auto* src =
          static_cast<const std::uint8_t*>(map) + static_cast<std::size_t>(src_row) * f.stride;
      std::uint8_t* dst = img.pixels.data() + static_cast<std::size_t>(y) * f.width * 4;
      for (int x = 0; x < f.width; ++x) {
        const std::uint8_t* p = src + x * 4;
        dst[x * 4 + 0] = bgr ? p[2] : p[0];
        dst[x * 4 + 1] = p[1];
        dst[x * 4 + 2] = bgr ? p[0] : p[2];
        // The fourth byte is undefined in the X formats, so the image is made opaque for all of
        // them.
        dst[x * 4 + 3] = 255;
      }
    }
    cleanup(buffer, pool, map, size, fd);
    return img;
  }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  std::vector<Output> outputs_;
  std::vector<MonitorInfo> monitors_;
};

}  // namespace

std::unique_ptr<CaptureSource> make_wayland_source() { return std::make_unique<WaylandSource>(); }

}  // namespace vantrelo::capture
