// Monitors and the clipboard.
#include "shell/shell.hpp"
#include "shell/shell_state.hpp"

namespace vantrelo::shell {
namespace {

// GDK measures monitors in logical pixels; multiplying by the scale factor gives device pixels. At
// scale 2, a 1920x1080 monitor at x 1920 comes out as 3840x2160 at x 3840. The work area, which
// leaves out panels and docks, is scaled the same way.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  double s = gdk_monitor_get_scale_factor(monitor);
  MonitorInfo info;
  info.scale = s;
  info.position = {g.x * s, g.y * s};
  info.size = {g.width * s, g.height * s};
  info.work_position = {work.x * s, work.y * s};
  info.work_size = {work.width * s, work.height * s};
  return info;
}

}  // namespace

using namespace detail;

std::optional<MonitorInfo> primary_monitor() {
  return call_on_gui([]() -> std::optional<MonitorInfo> {
    if (!S().gui_ready) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Wayland has no primary monitor: the first one stands in, as it does for screen capture.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return monitor_info(monitor);
  });
}

// Empty when no window has the label, and also while its widget is not yet realised, since it has
// no GdkWindow to place on a monitor until then.
std::optional<MonitorInfo> window_monitor(std::string_view label) {
  std::string l(label);
  return call_on_gui([l]() -> std::optional<MonitorInfo> {
    WindowRec* w = find(l);
    if (!w) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkDisplay* display = gdk_display_get_default();
    if (!gdk || !display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor) return std::nullopt;
    return monitor_info(monitor);
  });
}

Status set_clipboard_text(const std::string& text) {
  // Capturing by reference works because the call hands back the lambda's result, so text outlives
  // its use.
  return call_on_gui([&text]() -> Status {
    if (!S().gui_ready) return fail("the clipboard is not available");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Offers the text to a clipboard manager, so that it can still be pasted after this program
    // exits.
    gtk_clipboard_store(clipboard);
    return {};
  });
}

std::optional<std::string> clipboard_text() {
  return call_on_gui([]() -> std::optional<std::string> {
    if (!S().gui_ready) return std::nullopt;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Runs the main loop until the clipboard's owner answers, so other GUI handlers may run in the
    // meantime. Null means no text could be had, which differs from an empty string.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  });
}

}  // namespace vantrelo::shell
