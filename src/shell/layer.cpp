// Windows on the compositor's overlay layer (the layer-shell protocol of wlroots compositors and
// KDE): the one way a Wayland client keeps a window above the others, full-screen ones
// included. Such a surface has no position of its own: it sits at its margins from the
// top-left corner of its monitor, and the compositor offers no move, so a drag is ours: the
// surface goes where the pointer lets it go.
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <cmath>

#include "shell/shell_state.hpp"

namespace vantrelo::shell::detail {
namespace {

constexpr const char* kNamespace = "vantrelo";
// Keyboard focus on demand (a click) came with version 4; before it a surface could only take
// the keyboard from every other window or never have it.
constexpr guint kOnDemandKeyboardVersion = 4;
// How long the surface may hold the keyboard exclusively while it waits for it to come.
constexpr guint kTakeKeyboardMs = 1000;

GdkRectangle monitor_geometry(GdkMonitor* monitor) {
  GdkRectangle g{};
  if (monitor) gdk_monitor_get_geometry(monitor, &g);
  return g;
}

GdkMonitor* monitor_at(WindowRec* w, int x, int y) {
  GdkDisplay* display = gtk_widget_get_display(w->window);
  return display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
}

GdkMonitor* monitor_of(WindowRec* w) {
  return monitor_at(w, w->monitor_x + w->margin_x, w->monitor_y + w->margin_y);
}

void send_margins(WindowRec* w) {
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_LEFT, w->margin_x);
  gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_TOP, w->margin_y);
}

void report_move(WindowRec* w) {
  if (!w->on_event) return;
  auto handler = w->on_event;
  int s = std::max(1, gtk_widget_get_scale_factor(w->window));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  Point p = layer_window_position(w);
  handler(WindowEvent{
      WindowEvent::Kind::Moved, {p.x * s, p.y * s}, {double(width) * s, double(height) * s}});
}

// Ends a drag: the surface goes to where the pointer let it go, within its monitor.
void drop(WindowRec* w) {
  w->drag.on = false;
  GdkRectangle m = monitor_geometry(monitor_of(w));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  int mx = static_cast<int>(std::lround(w->margin_x + w->drag.x - w->drag.grab_x));
  int my = static_cast<int>(std::lround(w->margin_y + w->drag.y - w->drag.grab_y));
  mx = std::clamp(mx, 0, std::max(0, m.width - width));
  my = std::clamp(my, 0, std::max(0, m.height - height));
  if (mx == w->margin_x && my == w->margin_y) return;
  w->margin_x = mx;
  w->margin_y = my;
  send_margins(w);
  report_move(w);
}

// While the button is held the surface stays where it is: only then are the pointer's
// positions, which the compositor gives relative to the surface, the same on every
// compositor (some keep them relative to where the surface was when the button went down,
// others to where it is now).
gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (!w || !w->drag.on) return FALSE;
  if (!(event->state & GDK_BUTTON1_MASK)) {
    drop(w);
    return FALSE;
  }
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (gdk && event->device)
    gdk_window_get_device_position_double(gdk, event->device, &w->drag.x, &w->drag.y, nullptr);
  return TRUE;
}

// Where the button went down on the surface: a drag the page asks for on that press holds the
// surface there, however late the request comes.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
  if (gdk && event->button == 1 && event->device)
    gdk_window_get_device_position_double(gdk, event->device, &w->press_x, &w->press_y, nullptr);
  return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (w && w->drag.on && event->button == 1) drop(w);
  return FALSE;
}

bool keyboard_on_demand_supported() {
  return gtk_layer_get_protocol_version() >= kOnDemandKeyboardVersion;
}

void set_keyboard(WindowRec* w, GtkLayerShellKeyboardMode mode) {
  gtk_layer_set_keyboard_mode(GTK_WINDOW(w->window), mode);
}

// Once it has the keyboard the surface keeps it as any window does: until the user clicks
// elsewhere.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (w && w->taking_keyboard) {
    w->taking_keyboard = false;
    set_keyboard(w, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
  }
  return FALSE;
}

// Without it, it asks for it no more: a compositor may hand the keyboard to any surface that
// could take it (sway does, when it is shown or changed), away from the window the user works
// in.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (w && !w->taking_keyboard) set_keyboard(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (w) {
    w->taking_keyboard = false;
    set_keyboard(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  }
  return FALSE;
}

void connect_labelled(gpointer instance, const char* signal, GCallback cb,
                      const std::string& label) {
  g_signal_connect_data(
      instance, signal, cb, new std::string(label),
      [](gpointer d, GClosure*) { delete static_cast<std::string*>(d); },
      static_cast<GConnectFlags>(0));
}

}  // namespace

bool layer_shell_supported() { return gtk_layer_is_supported(); }

void make_layer_window(WindowRec* w, const WindowSpec& desc) {
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_layer_init_for_window(win);
  gtk_layer_set_namespace(win, kNamespace);
  gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  // Placed against the whole monitor, over panels too, never pushed aside by them.
  gtk_layer_set_exclusive_zone(win, -1);
  // Shown without the keyboard; it takes it when the user asks to type (focus_layer_window).
  gtk_layer_set_keyboard_mode(win, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  w->layer = true;
  // Its size is the one its window asks for (the default size means nothing to the layer).
  gtk_widget_set_size_request(w->window,
                              std::max(1, static_cast<int>(std::lround(desc.size.width))),
                              std::max(1, static_cast<int>(std::lround(desc.size.height))));
  Point at;
  if (desc.position) {
    at = *desc.position;
  } else {
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkRectangle m = monitor_geometry(display && gdk_display_get_n_monitors(display) > 0
                                          ? gdk_display_get_monitor(display, 0)
                                          : nullptr);
    at = {m.x + (m.width - desc.size.width) / 2, m.y + (m.height - desc.size.height) / 2};
  }
  move_layer_window(w, at);
  connect_labelled(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w->label);
  connect_labelled(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w->label);
  connect_labelled(w->window, "unmap-event", G_CALLBACK(on_unmap), w->label);
  connect_labelled(w->view, "motion-notify-event", G_CALLBACK(on_motion), w->label);
  connect_labelled(w->view, "button-press-event", G_CALLBACK(on_press), w->label);
  connect_labelled(w->view, "button-release-event", G_CALLBACK(on_release), w->label);
}

void move_layer_window(WindowRec* w, Point logical) {
  int x = static_cast<int>(std::lround(std::isfinite(logical.x) ? logical.x : 0));
  int y = static_cast<int>(std::lround(std::isfinite(logical.y) ? logical.y : 0));
  GdkMonitor* monitor = monitor_at(w, x, y);
  if (monitor != w->monitor) {
    w->monitor = monitor;
    gtk_layer_set_monitor(GTK_WINDOW(w->window), monitor);
  }
  GdkRectangle m = monitor_geometry(monitor);
  w->monitor_x = m.x;
  w->monitor_y = m.y;
  w->margin_x = std::max(0, x - m.x);
  w->margin_y = std::max(0, y - m.y);
  send_margins(w);
}

Point layer_window_position(WindowRec* w) {
  return {double(w->monitor_x + w->margin_x), double(w->monitor_y + w->margin_y)};
}

void begin_layer_drag(WindowRec* w) {
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return;
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(gdk, pointer, &x, &y, &mask);
  // The button may be up already (a quick click): then there is nothing to follow. The pointer
  // may have moved since it went down.
  if (!(mask & GDK_BUTTON1_MASK)) return;
  w->drag = {true, w->press_x, w->press_y, x, y};
}

// The keyboard, when the user asks to type in the bar: every compositor gives it to a surface
// that asks for it exclusively; once it has come the surface holds it as any window does. A
// compositor that never gives it leaves the surface as it was after a moment.
void focus_layer_window(WindowRec* w) {
  if (!keyboard_on_demand_supported() || w->taking_keyboard ||
      gtk_window_is_active(GTK_WINDOW(w->window)))
    return;
  w->taking_keyboard = true;
  set_keyboard(w, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kTakeKeyboardMs,
      [](gpointer data) -> gboolean {
        WindowRec* w = find(*static_cast<std::string*>(data));
        if (w && w->taking_keyboard) {
          w->taking_keyboard = false;
          set_keyboard(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        }
        return G_SOURCE_REMOVE;
      },
      new std::string(w->label), [](gpointer d) { delete static_cast<std::string*>(d); });
}

Point logical_position(WindowRec* w) {
  if (w->layer) return layer_window_position(w);
  // A window off the screen is where it will be shown again: the place asked of it, else the
  // one it was last seen at. GTK's own answer is then the last place GTK itself asked for, which
  // no move made while the window was shown changed, or one the window passes through as the
  // window manager takes it on again.
  if (w->have_geometry && !shown_on_screen(w)) {
    if (w->asked_position) return *w->asked_position;
    return {double(w->x), double(w->y)};
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  return {double(x), double(y)};
}

}  // namespace vantrelo::shell::detail
