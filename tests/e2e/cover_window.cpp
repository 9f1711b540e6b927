// A window of another program that covers the whole screen, as a full-screen video call or
// slide show does: solid magenta, full screen, until it is ended. The roads start it and look
// for the bar above it. Given a file, it writes there "in" or "out" on a line of its own each
// time it gains or loses the keyboard: the compositor tells no one else where the keyboard
// went, and keys sent before it reached the bar are lost. Given a second file, it is also a
// launcher: each click on it asks the compositor for an activation token, as a desktop's
// launcher does for the program it starts, and writes the token there.
//
// With --quadrants first it is instead an ordinary window over most of the screen (one the size
// of the screen, openbox stacks over the bar, as a full-screen one) that draws the screen's
// quadrants (red, green / blue, white) where it lies: a known picture under the bar, drawn
// again only when this program gets to it.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "capture/quadrants.hpp"

namespace {

// Where the window with the quadrants lies: all of a 1280 x 800 screen but its edges.
constexpr GdkRectangle kQuadrantsWindow{40, 40, 1200, 720};

const char* focus_log = nullptr;
const char* token_file = nullptr;

gboolean hand_out_token(GtkWidget* window, GdkEventButton*, gpointer) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(window));
  GAppInfo* info = g_app_info_create_from_commandline(
      "true", "launched", G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, nullptr);
  char* token = info ? g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context),
                                                                  info, nullptr)
                     : nullptr;
  if (token) g_file_set_contents(token_file, token, -1, nullptr);
  g_free(token);
  if (info) g_object_unref(info);
  g_object_unref(context);
  return FALSE;
}

gboolean note_focus(GtkWidget*, GdkEventFocus* event, gpointer) {
  if (FILE* f = std::fopen(focus_log, "a")) {
    std::fputs(event->in ? "in\n" : "out\n", f);
    std::fclose(f);
  }
  return FALSE;
}

// Each pixel in the colour of the screen's quadrant it lies in.
gboolean draw_quadrants(GtkWidget* widget, cairo_t* cr, gpointer) {
  GdkRectangle screen{};
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  gdk_monitor_get_geometry(monitor ? monitor : gdk_display_get_monitor(display, 0), &screen);
  int at_x = 0, at_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &at_x, &at_y);
  const int w = screen.width, h = screen.height;
  const int corners[4][2] = {{0, 0}, {w / 2, 0}, {0, h / 2}, {w / 2, h / 2}};
  for (const auto& [x, y] : corners) {
    const auto c = vantrelo::testing::quadrant_colour(x, y, w, h);
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_rectangle(cr, screen.x + x - at_x, screen.y + y - at_y, x ? w - x : w / 2,
                    y ? h - y : h / 2);
    cairo_fill(cr);
  }
  return TRUE;
}

gboolean redraw(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_queue_draw(widget);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool quadrants = argc > 1 && std::strcmp(argv[1], "--quadrants") == 0;
  if (quadrants) --argc, ++argv;
  if (argc > 1) focus_log = argv[1];
  if (argc > 2) token_file = argv[2];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "cover");
  if (quadrants) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), kQuadrantsWindow.width,
                                kQuadrantsWindow.height);
    gtk_window_move(GTK_WINDOW(window), kQuadrantsWindow.x, kQuadrantsWindow.y);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(draw_quadrants), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(redraw), nullptr);
  } else {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background: #ff00ff; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (focus_log) {
    g_signal_connect(window, "focus-in-event", G_CALLBACK(note_focus), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(note_focus), nullptr);
  }
  if (token_file) {
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window, "button-press-event", G_CALLBACK(hand_out_token), nullptr);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
