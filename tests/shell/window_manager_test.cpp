// The shell under a real window manager (openbox on a display of its own, started by
// openbox_display.sh): what it does to the windows the window manager makes active, and where
// the bar comes back after it covered the display for a region.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "config/config_store.hpp"
#include "session_support.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

// Last: X11's macros (None, Status, Bool) clash with the names in the headers above.
#include <gtk/gtk.h>

#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vantrelo {
namespace {

using testing::pump_for;
using testing::pump_until;

constexpr char kPage[] = "<!doctype html><html><body>page</body></html>";

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

Window xid(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk ? GDK_WINDOW_XID(gdk) : 0;
}

Window active_window() {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(xdisplay(), DefaultRootWindow(xdisplay()),
                         XInternAtom(xdisplay(), "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return active;
}

// The events this process (GDK's connection) asked the X server for on `window`.
long event_mask(Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(xdisplay(), window, &attributes) ? attributes.your_event_mask : -1;
}

// Realized, not shown yet: the window manager has not made it active.
GtkWidget* plain_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  gtk_widget_realize(window);
  return window;
}

bool made_active(GtkWidget* window) {
  gtk_window_present_with_time(GTK_WINDOW(window),
                               gdk_x11_get_server_time(gtk_widget_get_window(window)));
  return pump_until([&] { return active_window() == xid(window); });
}

// The bar's follower watches the active window when it is another program's. A window of this
// process that is not one of the shell's (the file chooser a page opens) had its event mask
// replaced while active and cleared once it was not: GTK stopped hearing its exposes and
// resizes, and on a desktop without a compositor it kept the picture of what passed over it.
TEST(UnderAWindowManager, WindowsOfThisProcessKeepTheEventsGtkAskedFor) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under openbox_display.sh";
  testing::start_test_shell();
  testing::set_test_page("src/renderer/overlay/index.html", kPage);
  auto app = testing::make_test_app(true);
  ASSERT_TRUE(open_overlay_window(*app->state));

  GtkWidget* dialog = plain_window("a file chooser of ours");
  const long gtk_mask = event_mask(xid(dialog));
  ASSERT_GT(gtk_mask, 0);
  gtk_widget_show_all(dialog);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(dialog); }));

  ASSERT_TRUE(made_active(dialog)) << "openbox did not make the dialog active";
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(event_mask(xid(dialog)), gtk_mask) << "while the dialog is active";

  GtkWidget* other = plain_window("another window of ours");
  gtk_widget_show_all(other);
  ASSERT_TRUE(made_active(other)) << "openbox did not make the other window active";
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(event_mask(xid(dialog)), gtk_mask) << "after the dialog was active";

  gtk_widget_destroy(other);
  gtk_widget_destroy(dialog);
  testing::close_all_windows();
}

// Where the window with this X id is shown on the screen; nullopt while it is not shown.
std::optional<std::pair<int, int>> shown_at(Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(xdisplay(), window, &attributes) || attributes.map_state != IsViewable)
    return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(xdisplay(), window, DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
  return std::pair{x, y};
}

// The bar covers the display for a region and comes back, hidden for the region's picture or
// not, once or twice, and is later hidden and shown (End, then Start): each time it is back
// where the user left it, and so is its saved place. Its size limits changed while it was
// shown made openbox place it anew when it was next shown; a hidden bar came back where it had
// covered the display.
TEST(UnderAWindowManager, TheBarComesBackToItsPlaceAfterCoveringTheDisplay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under openbox_display.sh";
  testing::start_test_shell();
  testing::set_test_page("src/renderer/overlay/index.html", kPage);
  auto app = testing::make_test_app(true);
  AppState& state = *app->state;
  ASSERT_TRUE(open_overlay_window(state));
  const Window bar = shell::x11_window_id(kOverlayLabel).value_or(0);
  ASSERT_NE(bar, 0u);
  const std::pair place{123, 234};
  const Json display{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}};
  // Each step, and when it is done: a user's steps come one after another.
  struct Step {
    std::function<void()> act;
    std::function<bool()> done;
  };
  const auto off = [&] { return !shown_at(bar); };
  const auto on = [&] { return shown_at(bar).has_value(); };
  const Step cover{[&] { enter_region_capture(state, display); },
                   [&] {
                     return shown_at(bar) == std::pair{0, 0};
                   }};
  const Step uncover{[&] { exit_region_capture(state); }, on};
  const Step take_off{
      [] {
        EXPECT_TRUE(shell::take_off_screen_and_wait(kOverlayLabel, testing::test_time_left()));
      },
      off};
  const Step bring_back{[] { shell::bring_back_on_screen(kOverlayLabel); }, on};
  const Step hide{[] { shell::hide_window(kOverlayLabel); }, off};
  const Step show{[] { shell::show_window(kOverlayLabel); }, on};
  struct Road {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Road> roads = {
      {"a selection ended", {cover, uncover, hide, show}},
      {"its picture taken from under it, twice",
       {cover, take_off, uncover, cover, take_off, uncover, hide, show}},
      {"its selection ended as it left the screen",
       {cover, uncover, take_off, bring_back, hide, show}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    shell::set_window_position(kOverlayLabel, {double(place.first), double(place.second)});
    ASSERT_TRUE(pump_until([&] { return shown_at(bar) == place; }));
    const auto saved_at_place = [&] {
      // What a quit now would store.
      state.overlay_bounds_save.flush();
      const Json saved = get_config_value(*state.config, "overlayBounds");
      return json_number(saved, "x") == place.first && json_number(saved, "y") == place.second;
    };
    ASSERT_TRUE(pump_until(saved_at_place));
    for (const Step& step : road.steps) {
      testing::on_worker([&] {
        step.act();
        return 0;
      });
      ASSERT_TRUE(pump_until(step.done));
      EXPECT_TRUE(saved_at_place())
          << dump_compact(get_config_value(*state.config, "overlayBounds"));
    }
    std::optional<std::pair<int, int>> at;
    EXPECT_TRUE(pump_until([&] { return (at = shown_at(bar)) == place && saved_at_place(); }))
        << "the bar at "
        << (at ? std::to_string(at->first) + "," + std::to_string(at->second) : "none")
        << ", saved " << dump_compact(get_config_value(*state.config, "overlayBounds"));
  }
  testing::close_all_windows();
}

}  // namespace
}  // namespace vantrelo
