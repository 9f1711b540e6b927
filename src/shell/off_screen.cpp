// A window taken off the screen for a picture of what it covers, known to be off, and brought
// back afterwards.
#include <wayland-client.h>

#include <atomic>
#include <future>
#include <memory>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
// After our headers: X11's own define names (Status, None) would clash with ours.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace vantrelo::shell {

using namespace detail;

namespace {

// Said once, from whichever of the display server's answer, the window's end or the shell's
// own judgement comes first.
struct OffScreen {
  std::promise<void> promise;
  std::atomic<bool> said{false};
  void say() {
    if (!said.exchange(true)) promise.set_value();
  }
};
using OffScreenPtr = std::shared_ptr<OffScreen>;

void say_off(gpointer data, GClosure*) { (*static_cast<OffScreenPtr*>(data))->say(); }
void free_off(gpointer data) { delete static_cast<OffScreenPtr*>(data); }

const wl_callback_listener kSynced = {
    [](void* data, wl_callback* callback, std::uint32_t) {
      wl_callback_destroy(callback);
      auto* off = static_cast<OffScreenPtr*>(data);
      (*off)->say();
      delete off;
    },
};

// On the GUI thread: hides the window until it is brought back; `off` is told once the display
// server has handled that.
void take_off_on_gui(const std::string& label, const OffScreenPtr& off) {
  WindowRec* w = find(label);
  if (!w || !gtk_widget_get_mapped(w->window)) {
    off->say();
    return;
  }
  w->taken_off_screen = true;
  GdkDisplay* display = gtk_widget_get_display(w->window);
  if (GDK_IS_X11_DISPLAY(display)) {
    // The X server's notice that it has unmapped the window; the window's end says as much.
    g_signal_connect_data(
        w->window, "unmap-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) {
          (*static_cast<OffScreenPtr*>(data))->say();
          g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                               data);
          return FALSE;
        }),
        new OffScreenPtr(off),
        [](gpointer data, GClosure* closure) {
          say_off(data, closure);
          free_off(data);
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_hide(w->window);
    keep_asked_while_hidden(w);
    return;
  }
  gtk_widget_hide(w->window);
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // Requests are handled in order: once the compositor answers this, it has handled the
    // window's unmapping, and the frames it makes from then on are without it.
    wl_display* wl = gdk_wayland_display_get_wl_display(display);
    wl_callback_add_listener(wl_display_sync(wl), &kSynced, new OffScreenPtr(off));
    wl_display_flush(wl);
    return;
  }
  off->say();
}

}  // namespace

void take_off_screen(std::string_view label) {
  post_to_gui([l = std::string(label)] { take_off_on_gui(l, std::make_shared<OffScreen>()); });
}

bool take_off_screen_and_wait(std::string_view label, std::chrono::milliseconds limit) {
  auto off = std::make_shared<OffScreen>();
  auto said = off->promise.get_future();
  post_to_gui([l = std::string(label), off] { take_off_on_gui(l, off); });
  // The GUI thread itself cannot wait for what it has yet to handle.
  if (on_gui_thread()) return false;
  return said.wait_for(limit) == std::future_status::ready;
}

void bring_back_on_screen(std::string_view label) {
  post_to_gui([l = std::string(label)] {
    WindowRec* w = find(l);
    // A show or hide of anyone else's meanwhile stands.
    if (!w || !std::exchange(w->taken_off_screen, false)) return;
    gtk_widget_show(w->window);
    if (w->keep_above) follow_fullscreen_windows(w);
  });
}

bool detail::shown_on_screen(WindowRec* w) {
  if (!gtk_widget_get_mapped(w->window)) return false;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return true;
  GdkDisplay* display = gdk_window_get_display(gdk);
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attributes{};
  const bool viewable =
      XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attributes) &&
      attributes.map_state == IsViewable;
  gdk_x11_display_error_trap_pop_ignored(display);
  return viewable;
}

std::optional<std::uint32_t> x11_window_id(std::string_view label) {
  return call_on_gui([l = std::string(label)]() -> std::optional<std::uint32_t> {
    WindowRec* w = find(l);
    GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    return static_cast<std::uint32_t>(GDK_WINDOW_XID(gdk));
  });
}

}  // namespace vantrelo::shell
