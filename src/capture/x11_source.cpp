/*
 * Lists the monitors of an X server and reads the pixels of one from the root window. Both
 * list_monitors and capture call connect first, so either may come first, and the connection is
 * then kept for the life of the object. capture uses only the position and size in the MonitorInfo
 * it is given, reads the area in horizontal strips and converts each one to RGBA using the byte
 * order and colour masks the server reports.
 */
#include "capture/x11_source.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capture/gui_scale.hpp"

namespace vantrelo::capture {
namespace {

// Owns a reply that xcb allocated with malloc; a failed request shows up as a null p. Copying is
// disabled because two owners would free the same block. Data from xcb_get_extension_data belongs
// to the connection and must not be wrapped in it.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  // The name in the reply has no terminating zero, so its length has to be passed along.
  return std::string(xcb_get_atom_name_name(r.p),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(r.p)));
}

// Position of the lowest set bit: 0xff0000 gives 16. A zero mask gives 0 instead of looping
// forever.
int mask_shift(std::uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Stretches a channel of any width to 0..255. With the mask 0xf800, shift is 11 and m is 31, so
// the value 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131. The zero mask check also prevents a
// division by zero.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  if (!mask) return 0;
  const int shift = mask_shift(mask);
  const std::uint32_t m = mask >> shift;
  const std::uint32_t v = (pixel >> shift) & m;
  return m == 255 ? static_cast<std::uint8_t>(v) : static_cast<std::uint8_t>(v * 255 / m);
}

class X11Source final : public CaptureSource {
 public:
  ~X11Source() override {
    if (conn_) xcb_disconnect(conn_);
  }

  Result<std::vector<MonitorInfo>> list_monitors() override {
    if (auto st = connect(); !st) return fail(st.error());
    std::vector<MonitorInfo> out;
    bool listed = false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_randr_id);
    if (ext && ext->present) {
      // The monitor list needs RandR 1.5, so the version is agreed on before it is requested.
      Reply<xcb_randr_query_version_reply_t> ver(
          xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 6), nullptr));
      if (ver && (ver->major_version > 1 || ver->minor_version >= 5)) {
        // The last argument asks for active monitors only.
        Reply<xcb_randr_get_monitors_reply_t> mons(xcb_randr_get_monitors_reply(
            conn_, xcb_randr_get_monitors(conn_, screen_->root, 1), nullptr));
        if (mons) {
          listed = true;
          for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.p); it.rem;
               xcb_randr_monitor_info_next(&it)) {
            MonitorInfo m;
            m.name = atom_name(conn_, it.data->name);
            m.primary = it.data->primary != 0;
            m.x = it.data->x;
            m.y = it.data->y;
            m.width = it.data->width;
            m.height = it.data->height;
            out.push_back(std::move(m));
          }
        }
      }
    }
    if (!listed || out.empty()) {
      // Without RandR 1.5 (or without any active monitor) the root window is the one monitor.
      MonitorInfo m;
      // primary stays unset here, and the position stays at the origin of the root window.
      m.name = "screen";
      m.width = screen_->width_in_pixels;
      m.height = screen_->height_in_pixels;
      out.push_back(std::move(m));
    }
    // Runs after the fallback, so the stand-alone root window gets a scale as well.
    for (auto& m : out)
      m.scale = gui_scale_factor(m.x, m.y, m.width.value_or(0), m.height.value_or(0));
    return out;
  }

  Result<RgbaImage> capture(const MonitorInfo& monitor) override {
    if (auto st = connect(); !st) return fail(st.error());
    // Only the part of the monitor that lies on the root window can be read.
    const int x0 = std::max(monitor.x, 0);
    const int y0 = std::max(monitor.y, 0);
    const int x1 =
        std::min(monitor.x + monitor.width.value_or(0), static_cast<int>(screen_->width_in_pixels));
    const int y1 = std::min(monitor.y + monitor.height.value_or(0),
                            static_cast<int>(screen_->height_in_pixels));
    // A monitor wholly outside the root window yields an empty image as a success, not an error.
    // One at x = -100 with width 1920 yields 1820 columns, so the image can be smaller than the
    // monitor.
    if (x1 <= x0 || y1 <= y0) return RgbaImage{};
    const int w = x1 - x0;
    const int h = y1 - y0;

    // Depth and storage size differ: a root depth of 24 is commonly stored in 32 bits. With no
    // matching format bpp stays 0 and the check below refuses it.
    int bpp = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(conn_)); it.rem;
         xcb_format_next(&it))
      if (it.data->depth == screen_->root_depth) bpp = it.data->bits_per_pixel;
    const xcb_visualtype_t* visual = root_visual();
    // Only true colour pixels carry their channels in bit masks; with a palette the values would
    // be indexes and channel could not decode them.
    if (!visual || (bpp != 32 && bpp != 24) || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
      return fail("Unsupported X11 pixel format for screen capture");
    const bool msb_first = xcb_get_setup(conn_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    // Strips keep each reply well under any server's size limits.
    const int strip = std::max(1, std::min(h, (8 << 20) / std::max(1, w * 4)));
    for (int top = 0; top < h; top += strip) {
      const int rows = std::min(strip, h - top);
      xcb_generic_error_t* err = nullptr;
      Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
          conn_,
          xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<int16_t>(x0),
                        static_cast<int16_t>(y0 + top), static_cast<uint16_t>(w),
                        static_cast<uint16_t>(rows), ~0u),
          &err));
      // The error block is ours to free. Without one, as when the connection breaks, the code is
      // reported as 0.
      if (!r) {
        const int code = err ? err->error_code : 0;
        std::free(err);
        return fail("X11 GetImage failed (error " + std::to_string(code) + ")");
      }
      const std::uint8_t* data = xcb_get_image_data(r.p);
      const int len = xcb_get_image_data_length(r.p);
      const int bytes_pp = bpp / 8;
      // Derived from the reply because the server may pad each row; padding is skipped by stepping
      // with stride, not with w * bytes_pp.
      const int stride = len / rows;
      if (stride < w * bytes_pp) return fail("X11 GetImage returned a short image");
      // The common case (32 bits, BGRX in memory) needs no mask arithmetic.
      const bool bgrx = bpp == 32 && !msb_first && visual->red_mask == 0xff0000 &&
                        visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
      for (int y = 0; y < rows; ++y) {
        const std::uint8_t* src = data + static_cast<std::size_t>(y) * stride;
        std::uint8_t* dst = img.pixels.data() + static_cast<std::size_t>(top + y) * w * 4;
        if (bgrx) {
          for (int x = 0; x < w; ++x) {
            dst[x * 4 + 0] = src[x * 4 + 2];
            dst[x * 4 + 1] = src[x * 4 + 1];
            dst[x * 4 + 2] = src[x * 4 + 0];
            dst[x * 4 + 3] = 255;
          }
          continue;
        }
        for (int x = 0; x < w; ++x) {
          const std::uint8_t* p = src + x * bytes_pp;
          std::uint32_t px = 0;
          // Builds the pixel value from the lowest byte up. The bytes 10 20 30 become 0x302010
          // when the least significant byte comes first and 0x102030 otherwise.
          for (int b = 0; b < bytes_pp; ++b)
            px |= static_cast<std::uint32_t>(msb_first ? p[bytes_pp - 1 - b] : p[b]) << (8 * b);
          dst[x * 4 + 0] = channel(px, visual->red_mask);
          dst[x * 4 + 1] = channel(px, visual->green_mask);
          dst[x * 4 + 2] = channel(px, visual->blue_mask);
          dst[x * 4 + 3] = 255;
        }
      }
    }
    return img;
  }

 private:
  // A connection that has no screen keeps failing here with the same message, so callers may use
  // screen_ after success.
  Status connect() {
    if (conn_) return screen_ ? Status() : Status(fail("The X server has no screen"));
    int screen_num = 0;
    conn_ = xcb_connect(nullptr, &screen_num);
    if (xcb_connection_has_error(conn_)) {
      // xcb_connect returns an object even on failure, and it has to be released. Clearing conn_
      // lets a later call try again and keeps the destructor from releasing it twice.
      xcb_disconnect(conn_);
      conn_ = nullptr;
      const char* name = std::getenv("DISPLAY");
      return fail(std::string("Cannot open display ") + (name ? name : ""));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The display name can select a screen, as in :0.1, so the roots are walked to that number.
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    if (!screen_) return fail("The X server has no screen");
    return {};
  }

  // The result points into the setup data of the connection; it must not be freed and is valid
  // only while conn_ is open.
  const xcb_visualtype_t* root_visual() const {
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == screen_->root_visual) return v.data;
    return nullptr;
  }

  // Owns the setup data that screen_ points into.
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace

std::unique_ptr<CaptureSource> make_x11_source() { return std::make_unique<X11Source>(); }

}  // namespace vantrelo::capture
