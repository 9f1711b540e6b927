/*
 * Shows a tray icon through GTK's status icon and turns its mouse events into the tray's own event
 * type. Signal handlers registered in the constructor carry the object's address and pass clicks
 * and embedding changes to the callbacks in the options, while a popup request builds a new menu.
 * Two free functions tell beforehand whether such an icon can work here and whether a tray is
 * present to take it.
 */
#include "tray/status_icon.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>

namespace vantrelo {

// GtkStatusIcon is deprecated in GTK 3 yet it is the one XEmbed tray client GTK offers.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// GDK sends a double click as its own event after the second plain press, so a receiver gets both
// presses and then the DoubleClick. Plain presses and releases keep the default kind.
TrayIconEvent icon_event(const GdkEventButton* event) {
  TrayIconEvent out;
  switch (event->type) {
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      out.kind = TrayIconEvent::Kind::DoubleClick;
      out.state = KeyState::Pressed;
      break;
    case GDK_BUTTON_PRESS:
      out.state = KeyState::Pressed;
      break;
    default:
      out.state = KeyState::Released;
      break;
  }
  // Buttons other than 1 and 3 all count as Middle, so a side button 8 does too.
  out.button = event->button == 1   ? TrayIconEvent::Button::Left
               : event->button == 3 ? TrayIconEvent::Button::Right
                                    : TrayIconEvent::Button::Middle;
  return out;
}

}  // namespace

bool status_icon_supported() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

bool xembed_tray_present() {
  // The X11 calls below need a display of that kind, so this test must come first.
  if (!status_icon_supported()) return false;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  // Each screen has its own tray selection, "_NET_SYSTEM_TRAY_S0" for screen 0. A running tray
  // owns it, so no owner means no tray.
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(x, atom) != None;
}

FallbackStatusIcon::FallbackStatusIcon(Options options) : options_(std::move(options)) {
  icon_ = options_.idle_icon ? gtk_status_icon_new_from_pixbuf(options_.idle_icon)
                             : gtk_status_icon_new();
  gtk_status_icon_set_title(icon_, options_.title.c_str());
  // The left button acts on release, as on the other tray; the default would act on press.
  auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
    auto* self = static_cast<FallbackStatusIcon*>(data);
    TrayIconEvent e = icon_event(event);
    if (self->options_.on_icon_event) self->options_.on_icon_event(e);
    // Other buttons go on to GTK, which pops up the menu on a right click.
    return e.button == TrayIconEvent::Button::Left;
  };
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
  // The signal tells only that the property changed, so the handler reads the present value from
  // the icon.
  g_signal_connect(icon_, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<FallbackStatusIcon*>(data);
                     if (self->options_.on_embedded) self->options_.on_embedded(self->embedded());
                   }),
                   this);
  g_signal_connect(icon_, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon*, guint button, guint32 time, gpointer data) {
                     static_cast<FallbackStatusIcon*>(data)->popup_menu(button, time);
                   }),
                   this);
}

FallbackStatusIcon::~FallbackStatusIcon() {
  if (menu_) gtk_widget_destroy(menu_);
  // The handlers hold a plain pointer to this object. They are cut before the reference is
  // dropped, since the icon lives on if anything else still holds one.
  g_signal_handlers_disconnect_by_data(icon_, this);
  g_object_unref(icon_);
}

void FallbackStatusIcon::show(const std::string& tooltip, bool active) {
  gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
  // The picture is replaced only when the state changes. If the wanted icon is null, the old
  // picture stays, though active_ still takes the new state.
  if (active != active_) {
    active_ = active;
    if (GdkPixbuf* pixbuf = active ? options_.active_icon : options_.idle_icon)
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  }
}

void FallbackStatusIcon::set_visible(bool visible) { gtk_status_icon_set_visible(icon_, visible); }

bool FallbackStatusIcon::embedded() const { return gtk_status_icon_is_embedded(icon_); }

void FallbackStatusIcon::popup_menu(guint button, guint32 time) {
  if (!options_.make_menu) return;
  // Drawn afresh each time, so it shows the status as it is now.
  if (menu_) gtk_widget_destroy(menu_);
  // The popup call returns while the menu is still open, so the menu is kept here and destroyed at
  // the next popup or with this object.
  menu_ = options_.make_menu();
  // The position function receives icon_ as its data and places the menu beside the icon.
  gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button,
                 time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace vantrelo
