// Windows kept above the others, above a full-screen window too, on X11. Window managers put a
// full-screen window that has the keyboard over every window kept above (openbox, and the
// advice of the desktop's window-manager conventions), and raising ours again changes nothing
// there. What they keep above a window is the window that belongs to it: while a full-screen
// window of another program is active, our windows kept above name it as theirs
// (WM_TRANSIENT_FOR), and no longer once it is neither active nor full screen, nor while we
// have minimised ours: the window manager minimises the window they belong to with them. The
// keyboard stays where it was, and stays there when one of ours comes back from minimised.
#include <cstdint>
#include <vector>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
// After our headers: X11's own define names (Status, None) would clash with ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace vantrelo::shell::detail {
namespace {

constexpr std::int64_t kMinimizedAlongUs = 2'000'000;

struct Tracker {
  bool installed = false;
  Display* display = nullptr;
  Window root = 0;
  Window watched = 0;  // the active window of another program whose state changes we hear
};

Tracker& tracker() {
  static Tracker t;
  return t;
}

Atom atom(const char* name) {
  return gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), name);
}

Window xid_of(WindowRec* w) {
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
}

// One property's 32-bit values; empty when it is missing or the window is gone.
std::vector<unsigned long> property(Window window, Atom name, Atom type) {
  std::vector<unsigned long> out;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  Atom got_type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(tracker().display, window, name, 0, 64, False, type, &got_type, &format,
                         &count, &after, &data) == Success &&
      data && got_type == type && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
}

// Any window this process made is ours, not only the shell's: the file chooser a page opens is
// GDK's too, and our own event mask on it would replace the one GDK set (its redraws lost).
bool ours(Window window) {
  GdkWindow* known = gdk_x11_window_lookup_for_display(gdk_display_get_default(), window);
  return known && gdk_window_get_window_type(known) != GDK_WINDOW_FOREIGN;
}

bool viewable(Window window) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attributes;
  const bool shown = XGetWindowAttributes(tracker().display, window, &attributes) &&
                     attributes.map_state == IsViewable;
  gdk_x11_display_error_trap_pop_ignored(display);
  return shown;
}

// The active window when it is another program's, on screen and full screen, else 0.
Window fullscreen_parent() {
  auto active = property(tracker().root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (active.empty() || active[0] == 0 || ours(active[0]) || !viewable(active[0])) return 0;
  const Atom full = atom("_NET_WM_STATE_FULLSCREEN");
  for (unsigned long state : property(active[0], atom("_NET_WM_STATE"), XA_ATOM))
    if (state == full) return active[0];
  return 0;
}

void apply() {
  const Window parent = fullscreen_parent();
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (auto& [_, w] : S().windows) {
    const Window xid = xid_of(w.get());
    if (!xid || w->layer) continue;
    // Minimised by us: taken again once it is back (follow_fullscreen_windows).
    const Window want = w->keep_above && !w->minimize_asked ? parent : 0;
    if (want == w->borrowed_parent) continue;
    undo_minimize_with_fullscreen(w.get());
    if (want) {
      XSetTransientForHint(tracker().display, xid, want);
    } else {
      XDeleteProperty(tracker().display, xid, XA_WM_TRANSIENT_FOR);
      if (w->borrowed_parent) w->released_at = g_get_monotonic_time();
    }
    w->borrowed_parent = want;
  }
  XFlush(tracker().display);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// Hears the active window change, and the full-screen state of the active window.
void watch_active() {
  auto active = property(tracker().root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  const Window now = active.empty() || ours(active[0]) ? 0 : active[0];
  if (now == tracker().watched) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  // Another program's window: our own mask on it, which touches no one else's.
  if (tracker().watched) XSelectInput(tracker().display, tracker().watched, NoEventMask);
  if (now) XSelectInput(tracker().display, now, PropertyChangeMask | StructureNotifyMask);
  gdk_x11_display_error_trap_pop_ignored(display);
  tracker().watched = now;
}

GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(xevent);
  // A window that goes away or is minimised may leave the active window's name behind it.
  if ((e->type == UnmapNotify && e->xunmap.window == tracker().watched) ||
      (e->type == DestroyNotify && e->xdestroywindow.window == tracker().watched)) {
    if (e->type == DestroyNotify) tracker().watched = 0;
    apply();
    return GDK_FILTER_CONTINUE;
  }
  if (e->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  const XPropertyEvent& p = e->xproperty;
  if (p.window == tracker().root && p.atom == atom("_NET_ACTIVE_WINDOW")) {
    watch_active();
    apply();
  } else if (p.window == tracker().watched && p.atom == atom("_NET_WM_STATE")) {
    apply();
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void follow_fullscreen_windows(WindowRec* w) {
  if (w->layer) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Tracker& t = tracker();
  if (!t.installed) {
    t.installed = true;
    t.display = GDK_DISPLAY_XDISPLAY(display);
    t.root = DefaultRootWindow(t.display);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(t.display, t.root, &attributes))
      XSelectInput(t.display, t.root, attributes.your_event_mask | PropertyChangeMask);
    gdk_window_add_filter(nullptr, on_event, nullptr);
    watch_active();
  }
  apply();
}

void let_go_of_fullscreen_window(WindowRec* w) {
  if (!w->borrowed_parent) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  XDeleteProperty(tracker().display, xid_of(w), XA_WM_TRANSIENT_FOR);
  // The window manager reads it before the minimise that follows.
  XFlush(tracker().display);
  gdk_x11_display_error_trap_pop_ignored(display);
  w->borrowed_parent = 0;
}

void unminimize(WindowRec* w) {
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // Mapped again, a minimised window is activated by the window manager (openbox): it takes the
  // keyboard from the window that has it, whatever its focus-on-map says. Asked first to end
  // the minimised state, the window manager brings it back as it is, and the map that follows
  // changes nothing; one that ignores the request brings it back on the map, as before.
  if (gdk && GDK_IS_X11_WINDOW(gdk) && !gtk_window_get_focus_on_map(win) &&
      (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) ==
          GDK_WINDOW_STATE_ICONIFIED) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = GDK_WINDOW_XID(gdk);
    e.xclient.message_type = atom("_NET_WM_STATE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 0;  // remove
    e.xclient.data.l[1] = static_cast<long>(atom("_NET_WM_STATE_HIDDEN"));
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
  gtk_window_deiconify(win);
}

void undo_minimize_with_fullscreen(WindowRec* w) {
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // The window manager minimises what belongs to a window with it, and we may hear of the
  // window's going before we hear of our own: a minimise soon after letting go counts too.
  const bool along =
      w->borrowed_parent != 0 || g_get_monotonic_time() - w->released_at < kMinimizedAlongUs;
  if (!along || w->minimize_asked || !gdk ||
      !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED))
    return;
  w->released_at = 0;
  // The window it belonged to was minimised, and the window manager took it along.
  let_go_of_fullscreen_window(w);
  unminimize(w);
}

}  // namespace vantrelo::shell::detail
