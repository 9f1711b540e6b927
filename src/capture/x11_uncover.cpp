/*
 * Tells when a window has gone from the screen and the area behind it has been painted again.
 * watch opens a connection of its own, finds the top-level ancestor, subscribes to its unmapping
 * and to damage on the root, and hands all of that to a Watch. The caller creates the watch first,
 * then takes the window down, then calls wait; undrawn tells which parts are still unpainted.
 * Areas are in root window pixels throughout.
 */
#include "capture/x11_uncover.hpp"

#include <cairo.h>
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace vantrelo::capture {

// Turns a region on a monitor into root window pixels. A 3840x2160 monitor at x 1920 with scale 2
// is passed on as 1920x1080 logical, and a cut starting at left 200 ends up at 2120. If the region
// cannot be applied, the whole monitor is used.
PixelRect monitor_area(const CaptureRegion& region, const MonitorInfo& monitor) {
  const int width = monitor.width.value_or(0), height = monitor.height.value_or(0);
  double scale = monitor.scale.value_or(1.0);
  if (!(scale > 0)) scale = 1.0;
  PixelRect r{0, 0, width, height};
  if (auto cut = region_to_pixels(region, width, height, width / scale, height / scale)) r = *cut;
  r.left += monitor.x;
  r.top += monitor.y;
  return r;
}

namespace {

// Frees what xcb handed out.
struct Freed {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freed>;

// Owns the connection, the damage object and the cairo region. down_ only ever turns true and
// drawn_ only grows, so once uncovered holds it keeps holding.
class Watch final : public X11Uncover {
 public:
  Watch(xcb_connection_t* c, xcb_window_t top, std::uint8_t damage_event,
        xcb_damage_damage_t damage, const PixelRect& area, bool down)
      : c_(c), top_(top), damage_event_(damage_event), damage_(damage), down_(down) {
    area_ = {area.left, area.top, area.width, area.height};
    drawn_ = cairo_region_create();
  }
  ~Watch() override {
    // The damage object is destroyed through the connection, so this has to come before the
    // disconnect.
    xcb_damage_destroy(c_, damage_);
    xcb_disconnect(c_);
    cairo_region_destroy(drawn_);
  }

  // Returns true once the area is uncovered, and false at the deadline or when the connection
  // breaks.
  bool wait(std::chrono::steady_clock::time_point until) override {
    while (true) {
      // The queue is drained before polling because xcb may already have read events off the
      // socket, and poll would not report those.
      while (auto* event = xcb_poll_for_event(c_)) {
        note(event);
        std::free(event);
      }
      // Checked before the deadline, so a call with a time already past still succeeds if the area
      // has been painted.
      if (uncovered()) return true;
      if (xcb_connection_has_error(c_)) return false;
      // Rounded up so that a remainder of 0.4 ms waits 1 ms instead of ending the wait early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      // The cap keeps the value within an int. The result is not needed, since the loop checks
      // events, connection and time again.
      poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
  }

  // An empty area has nothing left to paint, and before the window is down the whole area counts
  // as unpainted. For a 100x100 area at the origin whose top 60 rows were painted, one rectangle
  // remains: y 60, size 100x40.
  std::vector<PixelRect> undrawn() const override {
    if (area_.width <= 0 || area_.height <= 0) return {};
    if (!down_) return {PixelRect{area_.x, area_.y, area_.width, area_.height}};
    cairo_region_t* left = cairo_region_create_rectangle(&area_);
    cairo_region_subtract(left, drawn_);
    std::vector<PixelRect> out;
    for (int i = 0, n = cairo_region_num_rectangles(left); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(left, i, &r);
      out.push_back({r.x, r.y, r.width, r.height});
    }
    cairo_region_destroy(left);
    return out;
  }

 private:
  void note(xcb_generic_event_t* event) {
    // The top bit only marks events sent by another client; masking it leaves the event type.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_UNMAP_NOTIFY) {
      // The root reports all of its children, so the window has to be compared.
      if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == top_) down_ = true;
    } else if (type == XCB_DESTROY_NOTIFY) {
      if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == top_) down_ = true;
    } else if (type == damage_event_ + XCB_DAMAGE_NOTIFY && down_) {
      // Only what is drawn once the window is down: before, it was ours (or hidden by ours).
      const auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
      const cairo_rectangle_int_t r{damage->area.x, damage->area.y, damage->area.width,
                                    damage->area.height};
      cairo_region_union_rectangle(drawn_, &r);
    }
  }

  // Paint may arrive in many pieces; only when their union contains the whole area does it count
  // as uncovered. An empty area needs just the window to be down.
  bool uncovered() const {
    if (!down_) return false;
    return area_.width <= 0 || area_.height <= 0 ||
           cairo_region_contains_rectangle(drawn_, &area_) == CAIRO_REGION_OVERLAP_IN;
  }

  xcb_connection_t* c_;
  xcb_window_t top_;
  std::uint8_t damage_event_;
  xcb_damage_damage_t damage_;
  bool down_;
  cairo_rectangle_int_t area_{};
  cairo_region_t* drawn_;
};

// `within` cut to the rectangle at (x, y) of the size given; empty when they do not meet.
PixelRect meet(const PixelRect& within, int x, int y, int width, int height) {
  const int left = std::max(within.left, x), top = std::max(within.top, y);
  const int right = std::min(within.left + within.width, x + width);
  const int bottom = std::min(within.top + within.height, y + height);
  if (right <= left || bottom <= top) return {left, top, 0, 0};
  return {left, top, right - left, bottom - top};
}

std::unique_ptr<X11Uncover> watch(std::uint32_t window, const PixelRect& area, bool window_part) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // Also releases what was created on the server, since closing the connection frees its
  // resources. It serves failures up to the point where Watch takes over.
  auto give_up = [c]() -> std::unique_ptr<X11Uncover> {
    xcb_disconnect(c);
    return nullptr;
  };
  if (xcb_connection_has_error(c)) return give_up();
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.data) return give_up();
  const xcb_window_t root = screens.data->root;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
  if (!ext || !ext->present) return give_up();
  // The version exchange has to come before any other request of the extension.
  Owned<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
      c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
  if (!version) return give_up();

  // What the window manager holds the window in: its ancestor just under the root.
  xcb_window_t top = window;
  // A window manager usually puts the window inside a frame, and the root reports only its direct
  // children. The climb stops below the root and takes at most 16 steps.
  for (int depth = 0; depth < 16; ++depth) {
    Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
    if (!tree) return give_up();
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
    top = tree->parent;
  }
  Owned<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top), nullptr));
  if (!attributes) return give_up();
  // A window that is already hidden starts as down, so damage counts from the first event.
  const bool down = attributes->map_state != XCB_MAP_STATE_VIEWABLE;
  PixelRect watched = area;
  if (window_part) {
    Owned<xcb_get_geometry_reply_t> frame(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
    if (!frame) return give_up();
    const int border = frame->border_width;
    // The position of a window is the outer corner of its border, so the border adds to the size
    // on both sides: 400 wide with a border of 2 covers 404. If the window misses the area, the
    // result is empty and only the unmapping matters.
    watched = meet(area, frame->x, frame->y, frame->width + 2 * border, frame->height + 2 * border);
  }

  // Our own connection's interest in the root's children: it changes no one else's.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  // Damage on the root reports whatever is drawn on the screen, by any program.
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  // At this level each drawn rectangle is reported as its own event, and no damage has to be
  // subtracted to get the next one.
  xcb_damage_create(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  // In place before the window is taken down: the server has handled all of it once it answers.
  Owned<xcb_get_input_focus_reply_t> synced(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!synced) return give_up();
  // The first event number is assigned by the server at run time, so Watch needs it to recognise
  // damage events.
  return std::make_unique<Watch>(c, top, ext->first_event, damage, watched, down);
}

}  // namespace

// Waits for all of area to be painted, including parts the window never covered.
std::unique_ptr<X11Uncover> watch_x11_uncover(std::uint32_t window, const PixelRect& area) {
  return watch(window, area, false);
}

// Waits only for the part of within that the window's frame covered, measured at the time of this
// call.
std::unique_ptr<X11Uncover> watch_x11_uncover_of_window(std::uint32_t window,
                                                        const PixelRect& within) {
  return watch(window, within, true);
}

}  // namespace vantrelo::capture
