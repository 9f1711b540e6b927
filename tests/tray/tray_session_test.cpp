// The tray, the global shortcuts and the layout modes against real windows, a real X server
// (Xvfb) and real key presses (xdotool).
#include <glib.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "shell/shell.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tray/shortcuts.hpp"
#include "tray/tray.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;

using RecordingSink = testing::EventRecorder;

using testing::pump_for;
using testing::pump_until;

void xdotool(const std::string& args) {
  std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Another X client holding Control+Shift+<letter>, as another program would.
class Blocker {
 public:
  explicit Blocker(char lower) {
    conn_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto reply = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr);
    xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int i = 0; i < count; ++i) {
      if (syms[i * reply->keysyms_per_keycode] == static_cast<xcb_keysym_t>(lower))
        code_ = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    }
    std::free(reply);
    auto err = xcb_request_check(
        conn_, xcb_grab_key_checked(conn_, 0, root_, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT,
                                    code_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    EXPECT_EQ(err, nullptr);
    std::free(err);
  }
  ~Blocker() { xcb_disconnect(conn_); }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
  xcb_keycode_t code_ = 0;
};

class TraySession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(shell::init()); }

  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->config = load_config_store(tmp_.path());
    sink_ = std::make_shared<RecordingSink>();
    state_->events = sink_;
    register_app_state(state_);
  }
  void TearDown() override {
    for (auto label : {kOverlayLabel, kSetupLabel}) shell::close_window(label);
    pump_for(50ms);
  }

  void open_overlay() {
    ASSERT_TRUE(open_overlay_window(*state_));
    ASSERT_TRUE(pump_until([] { return shell::window_inner_size(kOverlayLabel).has_value(); }));
    pump_for(200ms);
  }

  std::optional<WindowRect> logical(std::string_view label) {
    auto p = shell::window_outer_position(label);
    auto s = shell::window_inner_size(label);
    auto f = shell::window_scale_factor(label);
    if (!p || !s || !f) return std::nullopt;
    return WindowRect{p->x / *f, p->y / *f, s->width / *f, s->height / *f};
  }

  bool wait_rect(std::string_view label, WindowRect want) {
    return pump_until([&] {
      auto r = logical(label);
      return r && std::abs(r->x - want.x) < 1 && std::abs(r->y - want.y) < 1 &&
             std::abs(r->width - want.width) < 1 && std::abs(r->height - want.height) < 1;
    });
  }

  std::string describe(std::string_view label) {
    auto r = logical(label);
    if (!r) return "none";
    return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) +
           "x" + std::to_string(r->height);
  }

  testing::TempDir tmp_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingSink> sink_;
};

// One service instance: grabs that work whatever Caps Lock and Num Lock are, and a combination
// another client holds.
TEST_F(TraySession, ShortcutServiceGrabsWithLockVariants) {
  std::mutex lock;
  std::vector<std::pair<Shortcut, KeyState>> seen;
  auto service = ShortcutService::start([&](const Shortcut& s, KeyState st) {
    std::lock_guard g(lock);
    seen.emplace_back(s, st);
  });
  ASSERT_TRUE(service);
  Blocker blocker('l');
  for (char key : {'H', 'S'})
    EXPECT_TRUE(service->register_shortcut({kModControl | kModShift, key}));
  Status taken = service->register_shortcut({kModControl | kModShift, 'L'});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            "the key combination is already grabbed by another X client (BadAccess)");

  auto wait_events = [&](std::size_t n) {
    return pump_until([&] {
      std::lock_guard g(lock);
      return seen.size() >= n;
    });
  };
  struct Case {
    const char* name;
    const char* before;
    const char* keys;
    char key;
  };
  const Case cases[] = {
      {"plain", nullptr, "ctrl+shift+h", 'H'},
      {"Num Lock on", "Num_Lock", "ctrl+shift+s", 'S'},
      {"Caps Lock on", "Caps_Lock", "ctrl+shift+h", 'H'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(lock);
      seen.clear();
    }
    if (c.before) xdotool(std::string("key ") + c.before);
    xdotool(std::string("key ") + c.keys);
    ASSERT_TRUE(wait_events(2));
    if (c.before) xdotool(std::string("key ") + c.before);
    std::lock_guard g(lock);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first.key, c.key);
    EXPECT_EQ(seen[0].first.modifiers, kModControl | kModShift);
    EXPECT_EQ(seen[0].second, KeyState::Pressed);
    EXPECT_EQ(seen[1].second, KeyState::Released);
  }
  // The held combination never reaches us.
  {
    std::lock_guard g(lock);
    seen.clear();
  }
  xdotool("key ctrl+shift+l");
  pump_for(300ms);
  {
    std::lock_guard g(lock);
    EXPECT_TRUE(seen.empty());
  }
  service->unregister_all();
  xdotool("key ctrl+shift+h");
  pump_for(300ms);
  std::lock_guard g(lock);
  EXPECT_TRUE(seen.empty());
}

// The program's shortcuts: a taken one is reported with the exact line, the other six work.
TEST_F(TraySession, GlobalShortcutsRunTheirActions) {
  Blocker blocker('o');
  ::testing::internal::CaptureStderr();
  std::vector<std::string> registered = start_global_shortcuts();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(registered,
            (std::vector<std::string>{"toggle", "capture", "ask", "type", "end", "pause"}));
  EXPECT_EQ(err,
            "[shortcuts] KeyO is taken by another app: the key combination is already grabbed by "
            "another X "
            "client (BadAccess)\n");

  open_overlay();
  state_->session_active = true;
  // With a tray icon on screen the toggle hides the bar (without one it would minimise it).
  state_->tray_shown = true;
  ASSERT_EQ(shell::is_window_visible(kOverlayLabel), true);
  xdotool("key ctrl+shift+h");
  EXPECT_TRUE(pump_until([] { return shell::is_window_visible(kOverlayLabel) == false; }));
  // Releasing the keys does nothing: the overlay stays hidden.
  pump_for(300ms);
  EXPECT_EQ(shell::is_window_visible(kOverlayLabel), false);
  xdotool("key ctrl+shift+h");
  EXPECT_TRUE(pump_until([] { return shell::is_window_visible(kOverlayLabel) == true; }));

  struct Case {
    const char* keys;
    const char* event;
  };
  const Case cases[] = {
      {"ctrl+shift+a", "vantrelo:triggerAsk"},
      {"ctrl+shift+x", "vantrelo:triggerEndSession"},
      {"ctrl+shift+l", "vantrelo:triggerToggleListen"},
      {"ctrl+shift+t", "vantrelo:triggerFocusComposer"},
      {"ctrl+shift+s", "vantrelo:statusUpdate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    sink_->take();
    xdotool(std::string("key ") + c.keys);
    ASSERT_TRUE(pump_until([&] { return !sink_->named(c.event).empty(); }));
    auto pushed = sink_->named(c.event);
    EXPECT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].window, "overlay");
  }
  // The capture says so first and then reports on its own: here, under X, with the picture.
  ASSERT_EQ(sink_->named("vantrelo:statusUpdate")[0].payload, "Capturing screen...");
  ASSERT_TRUE(pump_until([&] {
    return !sink_->named("vantrelo:screenshotResult").empty() ||
           sink_->named("vantrelo:statusUpdate").size() > 1;
  })) << "the capture never reported";
  auto shots = sink_->named("vantrelo:screenshotResult");
  ASSERT_EQ(shots.size(), 1u) << "the capture failed: "
                              << dump_compact(sink_->named("vantrelo:statusUpdate").back().payload);
  EXPECT_EQ(shots[0].window, "overlay");
  EXPECT_FALSE(json_string_or_empty(shots[0].payload, "base64").empty());

  // Extra modifiers are not ours.
  sink_->take();
  xdotool("key ctrl+shift+alt+a");
  pump_for(300ms);
  EXPECT_TRUE(sink_->named("vantrelo:triggerAsk").empty());
}

// The dispatcher behind the menu and the icon, with no tray built.
TEST_F(TraySession, TrayMenuAndIconActions) {
  // Menu actions: pushes to the overlay, then the cursor flags (first time only).
  struct Action {
    const char* id;
    std::vector<std::string> events;
  };
  // During a session (outside one they open the setup window: see below).
  state_->session_active = true;
  const Action actions[] = {
      {"end", {"vantrelo:triggerEndSession", "vantrelo:cursorMasked", "vantrelo:cursorNative"}},
      {"ask", {"vantrelo:triggerAsk"}},
      {"pause", {"vantrelo:triggerToggleListen"}},
      {"title", {}},
      {"no-such-action", {}},
      // Without an overlay window typing mode pushes nothing.
      {"type", {}},
  };
  sink_->take();
  for (const auto& a : actions) {
    SCOPED_TRACE(a.id);
    on_tray_menu_event(*state_, a.id);
    std::vector<std::string> got;
    for (auto& p : sink_->take()) {
      EXPECT_EQ(p.window, "overlay");
      got.push_back(p.event);
    }
    EXPECT_EQ(got, a.events);
  }
  // "capture" says so first, then the capture reports on its own.
  on_tray_menu_event(*state_, "capture");
  auto first = sink_->take();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].event, "vantrelo:statusUpdate");
  EXPECT_EQ(first[0].payload, "Capturing screen...");
  EXPECT_TRUE(pump_until([&] {
    return !sink_->named("vantrelo:screenshotResult").empty() ||
           !sink_->named("vantrelo:statusUpdate").empty();
  }));

  // Outside a session the items that act on one open the setup window instead: the bar of a
  // session that ended is not acted on.
  state_->session_active = false;
  for (const char* id : {"ask", "pause", "type", "capture", "toggle"}) {
    SCOPED_TRACE(id);
    sink_->take();
    on_tray_menu_event(*state_, id);
    EXPECT_TRUE(shell::window_exists(kSetupLabel));
    pump_for(50ms);
    for (auto& p : sink_->take())
      EXPECT_TRUE(p.event == "vantrelo:cursorMasked" || p.event == "vantrelo:cursorNative")
          << p.event;
    shell::close_window(kSetupLabel);
    ASSERT_TRUE(pump_until([] { return !shell::window_exists(kSetupLabel); }));
  }

  // A left click on the icon before any session opens the setup window.
  on_tray_icon_event(
      *state_, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, KeyState::Released});
  EXPECT_FALSE(shell::window_exists(kSetupLabel));
  on_tray_icon_event(*state_,
                     {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, KeyState::Released});
  EXPECT_TRUE(shell::window_exists(kSetupLabel));
  // The "open" item does the same.
  shell::close_window(kSetupLabel);
  pump_for(50ms);
  on_tray_menu_event(*state_, "open");
  EXPECT_TRUE(shell::window_exists(kSetupLabel));
}

TEST_F(TraySession, SetupStages) {
  ASSERT_TRUE(open_setup_window(*state_));
  ASSERT_TRUE(wait_rect(kSetupLabel, {150, 10, 980, 780})) << describe(kSetupLabel);
  // Moved away at once, the window is centred again 200 ms later. The move comes before this
  // (GUI) thread's loop runs again, so before the delayed centring however busy the machine.
  apply_setup_stage(*state_, "gate");
  shell::set_window_position(kSetupLabel, {0, 0});
  EXPECT_TRUE(wait_rect(kSetupLabel, {380, 70, 520, 660})) << describe(kSetupLabel);
  // The same stage again changes nothing, not even the position.
  shell::set_window_position(kSetupLabel, {0, 0});
  EXPECT_TRUE(wait_rect(kSetupLabel, {0, 0, 520, 660}));
  apply_setup_stage(*state_, "gate");
  pump_for(400ms);
  EXPECT_TRUE(wait_rect(kSetupLabel, {0, 0, 520, 660})) << describe(kSetupLabel);
  apply_setup_stage(*state_, "anything");
  EXPECT_TRUE(wait_rect(kSetupLabel, {150, 10, 980, 780})) << describe(kSetupLabel);
}

TEST_F(TraySession, OverlayPanelColumnRegionAndTyping) {
  open_overlay();
  // A 1280 x 800 screen: the overlay starts top-centre.
  ASSERT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 66})) << describe(kOverlayLabel);

  set_overlay_expanded(*state_, true);
  EXPECT_TRUE(state_->panel_expanded);
  EXPECT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 640})) << describe(kOverlayLabel);
  set_config_value(*state_->config, "overlayExpandedHeight", 67);
  set_overlay_expanded(*state_, true);
  EXPECT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 67})) << describe(kOverlayLabel);
  set_overlay_expanded(*state_, false);
  EXPECT_FALSE(state_->panel_expanded);
  EXPECT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 66})) << describe(kOverlayLabel);

  // 240 + 1132 passes the right edge of the 1280-wide screen: the overlay moves left.
  EXPECT_TRUE(set_transcript_panel_open(*state_, true));
  EXPECT_TRUE(wait_rect(kOverlayLabel, {148, 24, 1132, 66})) << describe(kOverlayLabel);
  EXPECT_DOUBLE_EQ(state_->transcript_panel_width, 332);
  EXPECT_TRUE(set_transcript_panel_open(*state_, true));
  EXPECT_TRUE(wait_rect(kOverlayLabel, {148, 24, 1132, 66})) << describe(kOverlayLabel);
  // Closed, it is back where it stood.
  EXPECT_TRUE(set_transcript_panel_open(*state_, false));
  EXPECT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 66})) << describe(kOverlayLabel);
  // Wider than the screen allows: refused, nothing changes.
  shell::set_window_size(kOverlayLabel, {1000, 66});
  ASSERT_TRUE(wait_rect(kOverlayLabel, {240, 24, 1000, 66})) << describe(kOverlayLabel);
  EXPECT_FALSE(set_transcript_panel_open(*state_, true));
  pump_for(100ms);
  EXPECT_TRUE(wait_rect(kOverlayLabel, {240, 24, 1000, 66})) << describe(kOverlayLabel);
  EXPECT_DOUBLE_EQ(state_->transcript_panel_width, 0);
  shell::set_window_size(kOverlayLabel, {800, 66});
  ASSERT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 66})) << describe(kOverlayLabel);
  EXPECT_DOUBLE_EQ(state_->transcript_panel_width, 0);

  // Region capture covers the region and comes back to where it was.
  enter_region_capture(*state_, Json::parse(R"({"x": 10, "y": 10, "width": 300})"));
  pump_for(100ms);
  EXPECT_FALSE(state_->region_capture_bounds);
  enter_region_capture(*state_, Json::parse(R"({"x": 10, "y": 20, "width": 300, "height": 200})"));
  EXPECT_TRUE(wait_rect(kOverlayLabel, {10, 20, 300, 200})) << describe(kOverlayLabel);
  enter_region_capture(*state_, Json::parse(R"({"x": 0, "y": 0, "width": 1280.0, "height": 800})"));
  EXPECT_TRUE(wait_rect(kOverlayLabel, {0, 0, 1280, 800})) << describe(kOverlayLabel);
  exit_region_capture(*state_);
  EXPECT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 66})) << describe(kOverlayLabel);
  EXPECT_FALSE(state_->region_capture_bounds);
  exit_region_capture(*state_);  // nothing held: nothing happens
  pump_for(100ms);
  EXPECT_TRUE(wait_rect(kOverlayLabel, {240, 24, 800, 66}));

  sink_->take();
  shell::hide_window(kOverlayLabel);
  enter_typing_mode(*state_);
  EXPECT_TRUE(pump_until([] { return shell::is_window_visible(kOverlayLabel) == true; }));
  auto pushed = sink_->named("vantrelo:triggerFocusComposer");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].window, "overlay");
  EXPECT_TRUE(pushed[0].payload.is_null());
}

}  // namespace
}  // namespace vantrelo
