// The tray icon as a StatusNotifier desktop sees it: a watcher and host of the test's own on
// the session bus register the item, read it and its menu, and click them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::MenuEntry;
using testing::PanelBus;
using testing::pump_for;
using testing::pump_until;
using testing::Variant;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// The process's shared connection, whose unique name the bus stamps as sender on what the program
// sends over it. PanelBus has a connection of its own, so the two names differ.
std::string app_unique_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  return name;
}

// A missing property or one of another type gives "", so a comparison fails with a message and
// g_variant_get_string is not called on the wrong type.
std::string string_of(const Variant& v) {
  return v && g_variant_is_of_type(v.v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.v, nullptr)
                                                               : "";
}

// The PNG's pixels as ARGB bytes, the order the item hands them out in.
std::vector<std::uint8_t> argb_of_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // Closing ends the decoding, so the pixbuf is complete when it is fetched. It belongs to the
  // loader, which is therefore released after the pixels are copied.
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  std::vector<std::uint8_t> out;
  // Rows may be padded, so a row starts at y * stride and not at y * width * 4.
  int stride = gdk_pixbuf_get_rowstride(pb);
  // The loop steps four bytes per pixel, which holds when there is an alpha channel.
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb));
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
      const guchar* p = px + y * stride + x * 4;
      // From RGBA to ARGB: the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
      out.insert(out.end(), {p[3], p[0], p[1], p[2]});
    }
  g_object_unref(loader);
  return out;
}

// One tray is built for the whole suite and its tests share it with the watcher and the event
// recorder. TearDown brings it back to idle, so a test may count on an idle tray, no session and
// an empty recorder.
class StatusNotifierTray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(shell::init());
    panel_ = new PanelBus();
    // Before build_tray(), so that the item finds a watcher at once. Without one the tray writes
    // its notice to stderr, and since that is said once, WatcherThatComesBackGetsTheItemAgain
    // would no longer see it.
    panel_->start_watcher();
    tmp_ = new testing::TempDir();
    state_ = std::make_shared<AppState>();
    state_->config = load_config_store(tmp_->path());
    sink_ = std::make_shared<testing::EventRecorder>();
    state_->events = sink_;
    // Every shortcut but Ctrl+Shift+O is the program's (another program took that one).
    state_->desktop.shortcuts = {"toggle", "capture", "ask", "type", "end", "pause"};
    register_app_state(state_);
    auto built = build_tray(*state_);
    ASSERT_TRUE(built) << built.error();
    {
      std::lock_guard g(state_->tray_lock);
      state_->tray = *built;
    }
    // Must be set before registrations() is called, which compares senders with it; against an
    // empty name nothing would match.
    app_name_ = app_unique_name();
    ASSERT_TRUE(pump_until([] { return !registrations().empty(); }));
    // The name that item_property(), menu() and click() address from here on.
    service_ = registrations().back().service;
  }

  // Undoes what a test may have left behind, whether it passed or not: recording state, session
  // flag and open windows. The tooltip is read back over the bus, so the wait ends once the item
  // itself shows idle.
  void TearDown() override {
    set_tray_recording_state(*state_, false, false);
    state_->session_active = false;
    for (auto label : {kOverlayLabel, kSetupLabel}) shell::close_window(label);
    ASSERT_TRUE(pump_until(
        [] { return tooltip() == "Vantrelo \u2014 Idle \u2014 nothing is being recorded"; }));
    // Gives events still on their way time to arrive, so that take() discards them here and they
    // don't turn up in the next test.
    pump_for(50ms);
    sink_->take();
  }

  // The registrations that came from the program's own connection.
  static std::vector<testing::Registration> registrations() {
    // The session bus may carry items of other programs, which would register with this watcher
    // too. The order of arrival is kept, so back() is the latest one.
    std::vector<testing::Registration> out;
    for (auto& r : panel_->registrations())
      if (r.sender == app_name_) out.push_back(r);
    return out;
  }

  // Asks over the bus on each call, so polling it inside pump_until() sees a change when the item
  // has made it. It is static so that SetUpTestSuite and lambdas without captures can use it.
  static Variant item_property(const char* name) {
    return panel_->property(service_, kItemPath, kItemInterface, name);
  }
  static std::string tooltip() {
    Variant v = item_property("ToolTip");
    if (!v) return "";
    const char* title = nullptr;
    // The fields are icon name, pixmaps, title and text; the third is the one compared. `title`
    // points into `v` and is copied into the returned string before `v` is released.
    g_variant_get(v.v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    return title;
  }
  static std::vector<MenuEntry> menu() {
    Variant path = item_property("Menu");
    // g_variant_get_string reads an object path as well as a string, whereas string_of() would
    // turn an object path into "".
    return panel_->menu_layout(service_, path ? g_variant_get_string(path.v, nullptr) : "");
  }
  // Points into the vector passed in, so the caller must keep that vector alive while it uses the
  // entry. The first match wins; null means no such label.
  static const MenuEntry* entry(const std::vector<MenuEntry>& menu, const std::string& label) {
    for (const auto& e : menu)
      if (e.label == label) return &e;
    return nullptr;
  }
  void click(const std::string& label) {
    Variant path = item_property("Menu");
    // Read afresh, so the id fits the menu as it stands now, and kept in a local because `e`
    // points into it.
    auto layout = menu();
    const MenuEntry* e = entry(layout, label);
    // Leaves click() and not the test that called it; the test goes on with the failure recorded.
    ASSERT_NE(e, nullptr) << label;
    // Sent even if the entry is disabled. MenuLayoutAndClicks relies on this to show that the item
    // itself ignores such a click.
    panel_->menu_click(service_, g_variant_get_string(path.v, nullptr), e->id);
  }
  // The pushes to the pages other than the cursor flags, which follow each action.
  std::vector<std::string> pushed() {
    // One string per push, window first, as in "overlay vantrelo:triggerAsk", in the order they
    // were recorded.
    std::vector<std::string> out;
    for (const auto& e : sink_->events())
      if (e.event != "vantrelo:cursorMasked" && e.event != "vantrelo:cursorNative")
        out.push_back(e.window + " " + e.event);
    return out;
  }

  static inline PanelBus* panel_ = nullptr;
  static inline testing::TempDir* tmp_ = nullptr;
  static inline std::shared_ptr<AppState> state_;
  static inline std::shared_ptr<testing::EventRecorder> sink_;
  static inline std::string app_name_;
  static inline std::string service_;
};

TEST_F(StatusNotifierTray, RegistersAndDescribesItself) {
  // The name the item registered is the program's own.
  EXPECT_EQ(panel_->name_owner(service_), app_name_);
  // A watcher holds it: the icon is on screen.
  EXPECT_TRUE(pump_until([] { return state_->tray_shown.load(); }));

  struct Case {
    const char* property;
    const char* value;
  };
  const Case strings[] = {
      {"Category", "ApplicationStatus"},
      {"Id", "vantrelo"},
      {"Title", "Vantrelo"},
      {"Status", "Active"},
      {"IconName", "vantrelo-tray-idle"},
  };
  for (const auto& c : strings)
    EXPECT_EQ(string_of(item_property(c.property)), c.value) << c.property;
  Variant is_menu = item_property("ItemIsMenu");
  // The boolean is read straight from the variant below, so a missing property has to end the test
  // here.
  ASSERT_TRUE(is_menu);
  // A left click is Activate, not the menu.
  EXPECT_FALSE(g_variant_get_boolean(is_menu.v));
  EXPECT_EQ(tooltip(), "Vantrelo \u2014 Idle \u2014 nothing is being recorded");

  // The named icon sits in the item's theme path, a private directory of the runtime directory.
  std::filesystem::path dir = string_of(item_property("IconThemePath"));
  EXPECT_EQ(dir.parent_path(), std::filesystem::path(g_get_user_runtime_dir()));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::read_file(dir / "vantrelo-tray-idle.png"), *tray_icon_image(false));
  // The active picture is in place while the tray is still idle, so a host can load it as soon as
  // the name changes.
  EXPECT_EQ(testing::read_file(dir / "vantrelo-tray-active.png"), *tray_icon_image(true));
}

TEST_F(StatusNotifierTray, RecordingStateReachesTooltipIconAndMenu) {
  // Before the first change, since the totals at the end cover the whole sequence.
  panel_->count_item_signals(app_name_);
  struct Case {
    bool listening, mic;
    const char* text;
    bool end_enabled, active;
  };
  // The order fixes the signal counts. The texts change at the first, third, fourth and fifth row,
  // which makes four tooltips; the second row repeats the first and adds none. The icon changes at
  // the first row, from idle to active, and at the last, back to idle, which makes two.
  const Case cases[] = {
      {false, true, "Recording \u2014 microphone is live", true, true},
      {false, true, "Recording \u2014 microphone is live", true, true},  // the same pair again
      {true, true, "Recording \u2014 microphone and system audio", true, true},
      {true, false, "Listening to system audio", true, true},
      {false, false, "Idle \u2014 nothing is being recorded", false, false},
  };
  // Right after the build, the idle pair changes nothing.
  set_tray_recording_state(*state_, false, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    set_tray_recording_state(*state_, c.listening, c.mic);
    std::string want = std::string("Vantrelo \u2014 ") + c.text;
    // For the repeated pair the tooltip already has the text and the wait ends at once.
    ASSERT_TRUE(pump_until([&] { return tooltip() == want; })) << tooltip();
    // Menu and icon are read without a wait of their own: once the tooltip shows the new state,
    // they have to show it too.
    auto layout = menu();
    ASSERT_EQ(layout.size(), 13u);
    // Index 1 is the status line and index 3 "End Session", as in the rows of MenuLayoutAndClicks.
    EXPECT_EQ(layout[1].label, c.text);
    EXPECT_EQ(layout[3].enabled, c.end_enabled);

    const char* name = c.active ? "vantrelo-tray-active" : "vantrelo-tray-idle";
    EXPECT_EQ(string_of(item_property("IconName")), name);
    Variant pixmaps = item_property("IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps.v), 1u);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    // "@ay" hands out a reference to the byte array, which is released at the end of the round.
    g_variant_get_child(pixmaps.v, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    gsize n = 0;
    // The pointer leads into `bytes`, so the data is copied into a vector for the comparison
    // before the release. A 16 by 16 picture has 16 * 16 * 4 = 1024 bytes.
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + n), argb_of_png(*tray_icon_image(c.active)));
    g_variant_unref(bytes);
  }
  // Hosts heard of each change once: four tooltips, and the icon going active and back.
  EXPECT_TRUE(pump_until([] { return panel_->signal_count("NewToolTip") >= 4; }));
  // The wait above accepts four or more, so this is the check that catches a signal too many, such
  // as one for the repeated pair.
  EXPECT_EQ(panel_->signal_count("NewToolTip"), 4);
  EXPECT_EQ(panel_->signal_count("NewIcon"), 2);
}

TEST_F(StatusNotifierTray, MenuLayoutAndClicks) {
  struct Row {
    const char* type;
    const char* label;
    bool enabled;
    const char* key;  // with Control and Shift; "" for none
  };
  // The whole menu from top to bottom while idle and before a session. "End Session" is disabled
  // here but still carries its key.
  const Row rows[] = {
      {"standard", "Vantrelo", false, ""},
      {"standard", "Idle \u2014 nothing is being recorded", false, ""},
      {"separator", "", true, ""},
      {"standard", "End Session", false, "X"},
      {"standard", "Pause / Resume Listening", true, "L"},
      {"standard", "Toggle Overlay", true, "H"},
      {"standard", "Ask", true, "A"},
      {"standard", "Type a message", true, "T"},
      {"standard", "Capture Screen", true, "S"},
      {"separator", "", true, ""},
      {"standard", "Open Setup", true, ""},  // its key is not ours
      {"separator", "", true, ""},
      {"standard", "Quit Vantrelo", true, ""},
  };
  auto layout = menu();
  ASSERT_EQ(layout.size(), std::size(rows));
  // Position counts as well as content, since other checks address entries by index.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(layout[i].type, rows[i].type);
    EXPECT_EQ(layout[i].label, rows[i].label);
    EXPECT_EQ(layout[i].enabled, rows[i].enabled);
    std::vector<std::vector<std::string>> shortcut;
    // An empty key leaves the expected list empty, which means no shortcut at all; "X" gives
    // {{"Control", "Shift", "X"}}.
    if (*rows[i].key) shortcut = {{"Control", "Shift", rows[i].key}};
    EXPECT_EQ(layout[i].shortcut, shortcut);
  }

  // Each click during a session, then "Ask" as a marker: a click that does nothing leaves only
  // the marker.
  state_->session_active = true;
  struct Click {
    const char* label;
    std::vector<std::string> pushes;
  };
  // The first row should leave the toggle push followed by the marker, the other three the marker
  // alone.
  const Click clicks[] = {
      {"Pause / Resume Listening", {"overlay vantrelo:triggerToggleListen"}},
      {"End Session", {}},  // disabled while idle
      {"Vantrelo", {}},
      {"Idle \u2014 nothing is being recorded", {}},
  };
  for (const auto& c : clicks) {
    SCOPED_TRACE(c.label);
    // Drops the marker of the round before; otherwise the wait for "Ask" would end at once on the
    // old one.
    sink_->take();
    click(c.label);
    click("Ask");
    ASSERT_TRUE(pump_until([&] { return !sink_->named("vantrelo:triggerAsk").empty(); }));
    std::vector<std::string> want = c.pushes;
    want.push_back("overlay vantrelo:triggerAsk");
    // Compares the full list in order, so an extra push fails as much as a missing one.
    EXPECT_EQ(pushed(), want);
  }

  // Once something is recorded, "End Session" works.
  set_tray_recording_state(*state_, true, false);
  // The click must wait until the item offers the entry as enabled, because a click on a disabled
  // entry does nothing.
  ASSERT_TRUE(pump_until([] { return menu()[3].enabled; }));
  sink_->take();
  click("End Session");
  ASSERT_TRUE(pump_until([&] { return !sink_->named("vantrelo:triggerEndSession").empty(); }));
  // Exactly one push, so the click is not delivered twice and sets off nothing else.
  EXPECT_EQ(pushed(), std::vector<std::string>{"overlay vantrelo:triggerEndSession"});

  // The session flag is still set here: the menu entry opens the setup window during a session,
  // where Activate turns to the overlay. TearDown closes the window.
  click("Open Setup");
  EXPECT_TRUE(pump_until([] { return shell::window_exists(kSetupLabel); }));
}

TEST_F(StatusNotifierTray, ActivateOpensSetupOrShowsAndHidesTheOverlay) {
  std::string error;
  // Sends what a host sends on a left click, with a screen position as its two arguments. A reply
  // is enough to pass here; the effect is waited for after each use.
  auto activate = [&] {
    EXPECT_TRUE(panel_->call(service_, kItemPath, kItemInterface, "Activate",
                             g_variant_new("(ii)", 10, 10), &error))
        << error;
  };
  // Before any session: the setup window.
  ASSERT_FALSE(shell::window_exists(kSetupLabel));
  activate();
  EXPECT_TRUE(pump_until([] { return shell::window_exists(kSetupLabel); }));
  // Closed again so that the check at the end can tell whether an Activate during the session
  // opened it.
  shell::close_window(kSetupLabel);
  ASSERT_TRUE(pump_until([] { return !shell::window_exists(kSetupLabel); }));

  // During a session: the overlay goes and comes back.
  ASSERT_TRUE(open_overlay_window(*state_));
  // Activate switches between shown and hidden, so the overlay has to be visible first or the next
  // call would show it instead of hiding it.
  ASSERT_TRUE(pump_until([] { return shell::is_window_visible(kOverlayLabel) == true; }));
  state_->session_active = true;
  activate();
  EXPECT_TRUE(pump_until([] { return shell::is_window_visible(kOverlayLabel) == false; }));
  activate();
  EXPECT_TRUE(pump_until([] { return shell::is_window_visible(kOverlayLabel) == true; }));
  // With a session running, neither Activate may open the setup window.
  EXPECT_FALSE(shell::window_exists(kSetupLabel));
}

TEST_F(StatusNotifierTray, WatcherThatComesBackGetsTheItemAgain) {
  ::testing::internal::CaptureStderr();
  // Two rounds, so that the second loss of the watcher shows whether the notice is repeated;
  // stderr is captured across both.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The panel keeps old registrations when its watcher stops, so a new one shows as a higher
    // count and not as a list that is no longer empty.
    std::size_t before = registrations().size();
    // Returns once the bus reports the name as gone, so the start after it is a new appearance of
    // the watcher to the item.
    panel_->stop_watcher();
    panel_->start_watcher();
    ASSERT_TRUE(pump_until([&] { return registrations().size() > before; }));
    // The item comes back under the same name, so service_ stays valid for the calls that follow.
    EXPECT_EQ(registrations().back().service, service_);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pump_until([] { return state_->tray_shown.load(); }));
  // Meanwhile there was neither a watcher nor an XEmbed tray, said once only.
  EXPECT_EQ(err,
            "[tray] neither a StatusNotifierWatcher on the session bus nor a system tray on the "
            "display: the tray icon is not shown\n");
  // The item still answers and shows what it did.
  EXPECT_EQ(tooltip(), "Vantrelo \u2014 Idle \u2014 nothing is being recorded");
}

}  // namespace
}  // namespace vantrelo
