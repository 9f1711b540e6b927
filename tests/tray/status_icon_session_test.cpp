// The tray icon on a desktop without a StatusNotifierWatcher: it stands in as a GtkStatusIcon,
// docked in an XEmbed tray of the test's own and clicked with real pointer events (xdotool),
// and gives way to the StatusNotifierItem once a watcher appears.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "shell/shell.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tray/panel_bus.hpp"
#include "tray/tray.hpp"
#include "tray/xembed_tray.hpp"
#include "windows/windows.hpp"

// Last: Xlib defines None and Status.
#include <gtk/gtkx.h>

namespace vantrelo {
namespace {

using testing::pump_until;

void xdotool(const std::string& args) {
  std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A top-level window of this process that passes `match`.
GtkWidget* find_toplevel(bool (*match)(GtkWidget*)) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (match(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The status icon is a GtkPlug, the window the XEmbed tray takes in.
GtkWidget* status_icon_plug() {
  return find_toplevel([](GtkWidget* w) { return GTK_IS_PLUG(w) != 0; });
}

// The popped-up menu of the icon.
GtkWidget* shown_menu() {
  GtkWidget* window = find_toplevel([](GtkWidget* w) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    return gtk_widget_get_mapped(w) && child && GTK_IS_MENU(child);
  });
  return window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
}

std::string tooltip_of(GtkWidget* w) {
  gchar* text = gtk_widget_get_tooltip_text(w);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The lower right of the screen, where the tray and the menu are, for a person to look at
// (in the test's working folder).
void save_screen_corner(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 680, 400, 600, 400);
  ASSERT_NE(shot, nullptr);
  const std::string path = (testing::test_output_dir() / file).string();
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) << path;
  g_object_unref(shot);
}

// Other programs of the suite keep their tray folders in the session's runtime directory while
// this one runs: it gets a runtime directory of its own, set before anything reads it.
const bool kOwnRuntimeDir = [] {
  static testing::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  return true;
}();

// The icon folder of the runtime directory, where hosts of our StatusNotifierItem look icons up
// by name; none while no watcher holds the item.
std::vector<std::string> icon_folders() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(g_get_user_runtime_dir()))
    if (e.path().filename().string().starts_with("vantrelo-tray-"))
      out.push_back(e.path().filename().string());
  return out;
}

TEST(StatusIconFallback, StandsInWithoutAWatcherAndGivesWayToOne) {
  ASSERT_TRUE(shell::init());
  testing::TempDir tmp;
  auto state = std::make_shared<AppState>();
  state->config = load_config_store(tmp.path());
  auto sink = std::make_shared<testing::EventRecorder>();
  state->events = sink;
  register_app_state(state);

  // Neither a watcher nor an XEmbed tray: said once, and the icon waits for a tray.
  ::testing::internal::CaptureStderr();
  auto built = build_tray(*state);
  ASSERT_TRUE(built) << built.error();
  {
    std::lock_guard g(state->tray_lock);
    state->tray = *built;
  }
  bool made = pump_until([] { return status_icon_plug() != nullptr; });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made);
  EXPECT_EQ(err,
            "[tray] neither a StatusNotifierWatcher on the session bus nor a system tray on the "
            "display: the tray icon is not shown\n");
  // Nothing shows it: hiding a window must leave another way back.
  EXPECT_FALSE(state->tray_shown.load());
  EXPECT_EQ(icon_folders(), std::vector<std::string>{});

  // A tray comes up: the icon docks, with the tooltip.
  // Clear of where the setup window opens.
  testing::XembedTray tray(1160, 760);
  ASSERT_TRUE(tray.ok());
  GtkWidget* plug = status_icon_plug();
  ASSERT_TRUE(pump_until([&] { return gtk_plug_get_embedded(GTK_PLUG(plug)); }));
  ASSERT_EQ(tray.docked(), std::vector<std::uint32_t>{
                               static_cast<std::uint32_t>(gtk_plug_get_id(GTK_PLUG(plug)))});
  EXPECT_EQ(tooltip_of(plug), "Vantrelo \u2014 Idle \u2014 nothing is being recorded");
  EXPECT_TRUE(pump_until([&] { return state->tray_shown.load(); }));
  // The XEmbed icon is drawn from the pictures themselves: still no folder.
  EXPECT_EQ(icon_folders(), std::vector<std::string>{});

  set_tray_recording_state(*state, false, true);
  EXPECT_TRUE(pump_until([&] {
    return tooltip_of(plug) == "Vantrelo \u2014 Recording \u2014 microphone is live";
  })) << tooltip_of(plug);

  // A left click opens the setup window before any session.
  auto [x, y] = tray.cell_center(0);
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  EXPECT_TRUE(pump_until([] { return shell::window_exists(kSetupLabel); }));
  shell::close_window(kSetupLabel);
  ASSERT_TRUE(pump_until([] { return !shell::window_exists(kSetupLabel); }));

  // During a session, a right click pops up the menu as it stands now; its items act.
  state->session_active = true;
  xdotool("click 3");
  ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; }));
  GtkWidget* menu = shown_menu();
  testing::pump_for(std::chrono::milliseconds(200));  // drawn
  save_screen_corner("status_icon_menu.png");
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  ASSERT_EQ(g_list_length(items), 13u);
  auto item = [&](int i) { return GTK_WIDGET(g_list_nth_data(items, i)); };
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item(1))),
               "Recording \u2014 microphone is live");
  EXPECT_FALSE(gtk_widget_get_sensitive(item(1)));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item(3))), "End Session");
  EXPECT_TRUE(gtk_widget_get_sensitive(item(3)));
  GtkWidget* ask = item(6);
  ASSERT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(ask)), "Ask");
  GtkAllocation box;
  gtk_widget_get_allocation(ask, &box);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(ask), &ox, &oy);
  g_list_free(items);
  sink->take();
  xdotool("mousemove " + std::to_string(ox + box.x + box.width / 2) + " " +
          std::to_string(oy + box.y + box.height / 2) + " click 1");
  EXPECT_TRUE(pump_until([&] { return !sink->named("vantrelo:triggerAsk").empty(); }));
  EXPECT_TRUE(pump_until([] { return shown_menu() == nullptr; }));

  // A watcher appears: the item registers and the XEmbed icon goes.
  testing::PanelBus panel;
  panel.start_watcher();
  EXPECT_TRUE(pump_until([&] { return !panel.registrations().empty(); }));
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(plug); }));
  EXPECT_TRUE(state->tray_shown.load());
  EXPECT_EQ(icon_folders().size(), 1u);
  // It leaves, and the XEmbed tray shows the icon again.
  panel.stop_watcher();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(plug); }));
  EXPECT_TRUE(pump_until([&] { return state->tray_shown.load(); }));
}

}  // namespace
}  // namespace vantrelo
