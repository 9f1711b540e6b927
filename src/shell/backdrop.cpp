// A picture drawn under a window's page, where the desktop cannot show what lies under the
// window through the parts the page leaves see-through.
#include <utility>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
// After our headers: X11's own define names (Status, None) would clash with ours.
#include <gdk/gdkx.h>

namespace vantrelo::shell {

using namespace detail;

namespace {

void free_label(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

// Before the window's own drawing: the picture, then the page over it. The page is drawn apart
// and laid over the picture, since the engine may copy its pixels, see-through ones included,
// over whatever lies under its view.
gboolean draw_over_backdrop(GtkWidget* window, cairo_t* cr, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (!w || w->window != window || !w->backdrop) return FALSE;
  const int width = gtk_widget_get_allocated_width(window);
  const int height = gtk_widget_get_allocated_height(window);
  const int picture_width = cairo_image_surface_get_width(w->backdrop);
  const int picture_height = cairo_image_surface_get_height(w->backdrop);
  if (width <= 0 || height <= 0 || picture_width <= 0 || picture_height <= 0) return FALSE;
  cairo_save(cr);
  // The picture's pixels are the screen's: at the window's scale they map one to one.
  cairo_scale(cr, static_cast<double>(width) / picture_width,
              static_cast<double>(height) / picture_height);
  cairo_set_source_surface(cr, w->backdrop, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) {
    cairo_push_group_with_content(cr, CAIRO_CONTENT_COLOR_ALPHA);
    gtk_container_propagate_draw(GTK_CONTAINER(window), child, cr);
    cairo_pop_group_to_source(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
  }
  return TRUE;
}

}  // namespace

std::optional<bool> window_shows_through(std::string_view label) {
  return call_on_gui([l = std::string(label)]() -> std::optional<bool> {
    WindowRec* w = find(l);
    if (!w) return std::nullopt;
    // A Wayland compositor always composites.
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(w->window))) return true;
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    GdkVisual* visual = gtk_widget_get_visual(w->window);
    return gdk_screen_is_composited(screen) && visual &&
           visual == gdk_screen_get_rgba_visual(screen);
  });
}

void set_window_backdrop(std::string_view label, int width, int height,
                         const std::vector<std::uint8_t>& rgba) {
  if (width <= 0 || height <= 0 ||
      rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return;
  // Cairo's pixels are native-endian 32-bit ARGB words; an opaque picture needs no
  // premultiplying.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* from = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    auto* to = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < width; ++x, from += 4)
      to[x] = 0xff000000u | (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) |
              std::uint32_t{from[2]};
  }
  cairo_surface_mark_dirty(surface);
  post_to_gui([l = std::string(label), surface] {
    WindowRec* w = find(l);
    if (!w) {
      cairo_surface_destroy(surface);
      return;
    }
    if (w->backdrop) cairo_surface_destroy(w->backdrop);
    w->backdrop = surface;
    if (!w->draws_backdrop) {
      w->draws_backdrop = true;
      g_signal_connect_data(w->window, "draw", G_CALLBACK(draw_over_backdrop), new std::string(l),
                            free_label, static_cast<GConnectFlags>(0));
    }
    gtk_widget_queue_draw(w->window);
  });
}

void clear_window_backdrop(std::string_view label) {
  post_to_gui([l = std::string(label)] {
    WindowRec* w = find(l);
    if (!w || !w->backdrop) return;
    cairo_surface_destroy(std::exchange(w->backdrop, nullptr));
    gtk_widget_queue_draw(w->window);
  });
}

}  // namespace vantrelo::shell
