// The roads under a Wayland compositor: headless sway (tests/capture/wayland_session.sh runs
// this program inside it), the program on GTK's Wayland backend, no tray host and no global
// shortcuts. Keys go through the virtual keyboard protocol (wtype), the pointer through the
// virtual pointer protocol; buttons are mostly pressed through the accessibility tree, as
// assistive technology presses them. Pictures come from grim. The session has a keyring and a
// sound server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <string>

#include "convo/files.hpp"
#include "e2e/desktop.hpp"
#include "e2e/file_drag.hpp"
#include "e2e/screen_picture.hpp"
#include "e2e/wayland_road.hpp"
#include "fake_backend/try_backend.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWindowTitle = "Vantrelo";
constexpr unsigned kCoverColour = 0xff00ff;

// What is drawn on a picture over the colour of its top-left corner (the empty output).
std::optional<Box> drawn_on_desktop(const fs::path& png) {
  auto corner = pixel_at(png, 2, 2);
  if (!corner) return std::nullopt;
  return drawn_box(png, *corner);
}

// The name of the window sway gives the keyboard to, from its tree.
std::string focused_window() {
  auto tree = parse_json(output_of({"swaymsg", "-r", "-t", "get_tree"}));
  if (!tree) return {};
  std::string found;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.is_object() && json_true(node, "focused")) found = json_string_or_empty(node, "name");
    for (const char* list : {"nodes", "floating_nodes"})
      if (const Json* children = json_array(node, list))
        for (const auto& child : *children) walk(child);
  };
  walk(*tree);
  return found;
}

// What sway's tree says of our window with this title: {visible, urgent}; nullopt when it lists
// none.
struct SwayView {
  bool visible = false, urgent = false;
};
std::optional<SwayView> sway_view(std::string_view title) {
  auto tree = parse_json(output_of({"swaymsg", "-r", "-t", "get_tree"}));
  if (!tree) return std::nullopt;
  std::optional<SwayView> found;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.is_object() && json_string_or_empty(node, "app_id") == "vantrelo" &&
        json_string_or_empty(node, "name") == title)
      found = SwayView{json_true(node, "visible"), json_true(node, "urgent")};
    for (const char* list : {"nodes", "floating_nodes"})
      if (const Json* children = json_array(node, list))
        for (const auto& child : *children) walk(child);
  };
  walk(*tree);
  return found;
}

class WaylandRoads : public WaylandRoad {
 protected:
  WaylandRoads() : WaylandRoad(Desktop::Wayland{}, "wayland_session.sh", "") {}

  Program& start() {
    app_.reset();
    app_ = std::make_unique<Program>(desk_, ProgramOptions{.server_url = backend_.base_url(),
                                                           .home = home_.path(),
                                                           .extra_env = {road_.pulse_env()}});
    return *app_;
  }
  // A later launch while the first runs: it hands over and ends.
  std::optional<int> launch_again() {
    Program again(desk_, ProgramOptions{.server_url = backend_.base_url(),
                                        .home = home_.path(),
                                        .extra_env = {road_.pulse_env()}});
    return again.wait_exit();
  }

  // A full-screen window of another program, where the keyboard is until the user clicks into
  // the bar; it writes where the keyboard goes.
  std::unique_ptr<Background> open_cover() {
    auto cover = std::make_unique<Background>(std::vector<std::string>{
        (fs::path(std::getenv("VANTRELO_BINARY_DIR")) / "tests/e2e/cover_window").string(),
        cover_focus_log().string()});
    EXPECT_TRUE(eventually([&] {
      return output_of({"swaymsg", "-t", "get_tree"}).find("\"fullscreen_mode\": 1") !=
             std::string::npos;
    })) << output_of({"swaymsg", "-t", "get_tree"});
    EXPECT_TRUE(eventually([&] { return cover_keyboard() == "in"; }))
        << "the cover never had the keyboard";
    return cover;
  }
  fs::path cover_focus_log() const { return home_.path() / "cover-focus.log"; }
  // "in" while the cover window holds the keyboard, "out" once it has lost it.
  std::string cover_keyboard() const {
    std::string log = read_file(cover_focus_log());
    while (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') + 1);  // npos + 1: the whole of a one-line log
  }
  // The user clicks into the bar's composer: the bar asks the compositor for the keyboard, and
  // keys typed before it has come go to the window under it (on a busy machine the first
  // words of a question were lost). The keyboard has come when the cover has lost it.
  void click_into_composer(int x, int y) {
    ASSERT_EQ(cover_keyboard(), "in");
    ASSERT_TRUE(desk_.click_at(x, y));
    ASSERT_TRUE(eventually([&] { return cover_keyboard() == "out"; }))
        << "the bar never took the keyboard" << screen(kOverlay);
  }

  void start_session() {
    ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
    ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
    EXPECT_TRUE(app_->wait_showing(kSetup, false));
  }

  Json setting(std::string_view key) const { return saved_setting(home_.path(), key); }
};

TEST_F(WaylandRoads, SignInAskAndEnd) {
  start();
  sign_in();
  desk_.picture("wayland-signed-in");
  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "echo-large"));
  start_session();
  if (!app_->find(kOverlay, Role::kEntry, "")) {
    ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Expand/collapse assistant"));
  }
  // The user clicks into the composer: the bar, which never takes the keyboard by itself, gets
  // it. The bar is where the program puts it first, top centre of the 1280-pixel output; the
  // accessibility tree gives places on the bar's own surface.
  auto composer = app_->wait_element(kOverlay, Role::kEntry, "");
  ASSERT_TRUE(composer) << screen(kOverlay);
  auto cover = open_cover();
  click_into_composer(240 + composer->cx(), 24 + composer->cy());
  desk_.type_line("What does a linker do?");
  ASSERT_TRUE(app_->wait_text(kOverlay, "You asked: What does a linker do?")) << screen(kOverlay);
  EXPECT_NE(app_->text(kOverlay).find("model echo-large"), std::string::npos);
  desk_.picture("wayland-answer");
  auto asks = backend_.requests_to("/v1/ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(json_string_or_empty(*asks[0].json(), "question"), "What does a linker do?");

  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession));
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  EXPECT_TRUE(app_->wait_text(kSetup, "Session ended.")) << screen(kSetup);
  desk_.picture("wayland-setup-returns");
  // Sway shows no window over another program's full-screen one (but its own layers, where
  // the bar was): the setup window opens behind it, and the program's request to bring it
  // forward has sway mark it as asking for attention, which is where the user finds it. A
  // second launch asks again.
  auto urgent = [] {
    auto view = sway_view(kWindowTitle);
    return view && view->urgent;
  };
  EXPECT_TRUE(eventually(urgent)) << output_of({"swaymsg", "-t", "get_tree"});
  auto code = launch_again();
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(eventually(urgent)) << output_of({"swaymsg", "-t", "get_tree"});
}

// Files dragged from another program's window and let go over the bar's composer are attached
// as under X11: a text file shows its preview and a chip, a picture a picture's chip.
TEST_F(WaylandRoads, FilesDroppedOnTheComposerAreAttached) {
  start();
  sign_in();
  start_session();
  if (!app_->find(kOverlay, Role::kEntry, "")) {
    ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Expand/collapse assistant"));
  }
  // Places on the bar's surface, which lies at the top centre of the 1280-pixel output.
  auto field = app_->wait_element(kOverlay, Role::kEntry, "");
  auto attach = app_->wait_element(kOverlay, Role::kPushButton, "Attach file");
  ASSERT_TRUE(field && attach) << screen(kOverlay);
  const std::string notes = "Grace's notes: the compiler is a program that writes programs.";
  write_file(home_.path() / "notes.txt", notes);
  ASSERT_TRUE(write_picture(home_.path() / "pixel.png"));
  // Sway tiles the drag source over the output, under the bar's layer: the drag starts below
  // the bar, and passes over the source itself, where nothing takes it, on the way.
  const std::pair<int, int> from{640, 760}, bare{100, 760};
  {
    FileDrag drag(desk_, {home_.path() / "notes.txt"}, home_.path() / "drag-notes.log");
    ASSERT_TRUE(drag.drop_at(240 + field->cx(), 24 + field->cy(), bare, from)) << drag.log();
    EXPECT_TRUE(app_->wait_text(kOverlay, notes)) << drag.log() << screen(kOverlay);
  }
  {
    FileDrag drag(desk_, {home_.path() / "pixel.png"}, home_.path() / "drag-pixel.log");
    ASSERT_TRUE(drag.drop_at(240 + attach->cx(), 24 + attach->cy(), bare, from)) << drag.log();
    EXPECT_TRUE(app_->wait_element(kOverlay, Role::kImage, "pixel.png"))
        << drag.log() << screen(kOverlay);
  }
  shot("dropped");
}

// The page process the setup page and the new bar share dies just after Start, while the bar's
// page loads: the bar comes back on its layer, and its End ends the session.
TEST_F(WaylandRoads, ABarWhosePageDiesAsItLoadsComesBack) {
  start();
  sign_in();
  ASSERT_NO_FATAL_FAILURE(start_and_crash_as_the_bar_loads());
  ASSERT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
  ASSERT_TRUE(eventually([&] { return road_.capturing(); })) << screen(kOverlay);
  desk_.picture("wayland-bar-after-crash");
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession));
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  EXPECT_TRUE(eventually([&] { return !road_.capturing(); }))
      << road_.pactl({"list", "short", "source-outputs"});
}

// Without a tray host or shortcuts, a bar hidden while it listens comes back with a second
// launch; End stops the capture; Close, outside a session, quits.
TEST_F(WaylandRoads, NoTrayHiddenBarComesBackWithASecondLaunch) {
  start();
  sign_in();
  start_session();
  // Auto-listen: the other side is being recorded.
  ASSERT_TRUE(eventually([&] { return road_.capturing(); })) << screen(kOverlay);
  // The bar says once what this desktop does not allow.
  EXPECT_TRUE(app_->wait_text(kOverlay, "Shortcuts not available on this desktop"))
      << screen(kOverlay);
  EXPECT_EQ(app_->text(kOverlay).find("(Ctrl+Shift+T)"), std::string::npos) << screen(kOverlay);
  auto bar = drawn_on_desktop(shot("listening"));
  ASSERT_TRUE(bar);

  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Hide"));
  ASSERT_TRUE(app_->wait_showing(kOverlay, false)) << screen(kOverlay);
  EXPECT_FALSE(drawn_on_desktop(shot("hidden"))) << "the bar is still drawn";
  EXPECT_TRUE(road_.capturing()) << "hiding the bar does not end the session";

  // The user starts the program again, from the desktop's menu.
  auto code = launch_again();
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kOverlay);
  EXPECT_FALSE(app_->showing(kSetup)) << "the setup window came instead of the bar";
  auto back = drawn_on_desktop(shot("back"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, bar->x);
  EXPECT_EQ(back->y, bar->y);

  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession));
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  EXPECT_TRUE(eventually([&] { return !road_.capturing(); }))
      << road_.pactl({"list", "short", "source-outputs"});
  shot("ended");

  // Closing the setup window leaves nothing running out of reach: it quits. Pressed once its
  // page has started (a press before its script ran reaches nothing).
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Close"));
  auto quit = app_->wait_exit();
  ASSERT_TRUE(quit) << "still running after Close" << app_->log();
  EXPECT_EQ(*quit, 0);
}

// On a compositor with layer-shell the bar lies above a full-screen window, at its own size;
// a drag moves it; region select covers the output and gives the bar back; the folded panel
// gives back its size; a signal ends the program with its place and the answer under way stored,
// and the next start puts the bar back where it was.
TEST_F(WaylandRoads, LayerShellBarAboveFullScreenMovesAndComesBackThere) {
  backend_.on("POST", "/v1/ask",
              Reply::stream()
                  .write(sse_line(Json{{"type", "chunk"}, {"text", "Layers stack "}}))
                  .pause(Millis(300))
                  .write(sse_line(Json{{"type", "chunk"}, {"text", "in order"}}))
                  .hold());
  start();
  sign_in();
  start_session();
  // A full-screen window of another program, opened after the bar.
  auto cover = open_cover();
  fs::path png;
  std::optional<Box> bar;
  ASSERT_TRUE(eventually([&] {
    png = shot("above-full-screen");
    return pixel_at(png, 5, 5) == kCoverColour && (bar = drawn_box(png, kCoverColour));
  })) << "no bar over the full-screen window"
      << screen(kOverlay);
  // Its own size (800 x 66 less its transparent edge), at the top centre: not tiled.
  EXPECT_GE(bar->width, 760);
  EXPECT_LE(bar->width, 800);
  EXPECT_GE(bar->height, 40);
  EXPECT_LE(bar->height, 66);
  EXPECT_NEAR(bar->x + bar->width / 2.0, 640, 2);
  EXPECT_LT(bar->y, 40);
  // The bar does not take the keyboard from the window under it.
  EXPECT_EQ(focused_window(), "cover");

  // A drag from the middle of the bar (where the expanded panel still fits under it).
  ASSERT_TRUE(desk_.drag(bar->x + bar->width / 2, bar->y + bar->height / 2, 150, 100));
  std::optional<Box> moved;
  ASSERT_TRUE(eventually([&] {
    moved = drawn_box(shot("dragged"), kCoverColour);
    return moved && moved->x == bar->x + 150 && moved->y == bar->y + 100;
  })) << (moved ? std::to_string(moved->x) + "," + std::to_string(moved->y) : "none");
  EXPECT_EQ(moved->width, bar->width);
  EXPECT_EQ(moved->height, bar->height);

  // A question whose answer is still coming when the desktop ends the program.
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Expand/collapse assistant"));
  auto composer = app_->wait_element(kOverlay, Role::kEntry, "");
  ASSERT_TRUE(composer) << screen(kOverlay);
  const int left = 240 + 150, top = 24 + 100;  // the window's corner, where the drag put it
  click_into_composer(left + composer->cx(), top + composer->cy());
  desk_.type_line("How do layers stack?");
  ASSERT_TRUE(app_->wait_text(kOverlay, "Layers stack in order")) << screen(kOverlay);
  std::optional<Box> expanded = drawn_box(shot("answer-under-way"), kCoverColour);
  ASSERT_TRUE(expanded);

  // A region of the screen: the bar's surface covers the whole output, dimmed, until the user
  // draws the region; then it is back where it was, panel and all.
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Screenshot"));
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Select Region")) << screen(kOverlay);
  ASSERT_TRUE(eventually([&] {
    fs::path covered = shot("region-select");
    auto corner = pixel_at(covered, 5, 5), far = pixel_at(covered, 1274, 794);
    return corner && far && *corner != kCoverColour && *far == *corner;
  })) << "the region selector does not cover the output";
  ASSERT_TRUE(desk_.drag(100, 300, 200, 150));
  std::optional<Box> after_region;
  ASSERT_TRUE(eventually([&] {
    after_region = drawn_box(shot("after-region"), kCoverColour);
    return after_region && after_region->x == expanded->x && after_region->y == expanded->y &&
           after_region->width == expanded->width && after_region->height == expanded->height;
  })) << (after_region ? std::to_string(after_region->x) + "," + std::to_string(after_region->y)
                       : "none");
  // The panel folded away, the surface is the bar's size again.
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Expand/collapse assistant"));
  std::optional<Box> folded;
  ASSERT_TRUE(eventually([&] {
    folded = drawn_box(shot("folded"), kCoverColour);
    return folded && folded->x == moved->x && folded->y == moved->y &&
           folded->height == bar->height && folded->width == bar->width;
  })) << (folded ? std::to_string(folded->width) + "x" + std::to_string(folded->height) : "none");

  app_->terminate();
  auto code = app_->wait_exit();
  ASSERT_TRUE(code) << "SIGTERM did not end the program" << app_->log();
  EXPECT_EQ(*code, 128 + SIGTERM);
  // The exit pass stored the bar's place and the answer so far.
  Json bounds = setting("overlayBounds");
  EXPECT_EQ(json_number(bounds, "x").value_or(-1), 390) << dump_compact(bounds);
  EXPECT_EQ(json_number(bounds, "y").value_or(-1), 124) << dump_compact(bounds);
  EXPECT_EQ(json_number(bounds, "width").value_or(-1), 800) << dump_compact(bounds);
  fs::path conversations = home_.path() / "data" / "app.vantrelo.desktop" / "conversations";
  bool interrupted = false;
  for (const auto& entry : fs::directory_iterator(conversations)) {
    if (entry.path().extension() != ".json" || entry.path().filename() == "index.json") continue;
    auto record = read_sealed_json(entry.path());
    if (record && json_string_or_empty(*record, "status") == "interrupted") {
      const Json* messages = json_array(*record, "messages");
      ASSERT_TRUE(messages && messages->size() == 2u) << dump_compact(*record);
      EXPECT_EQ(json_string_or_empty((*messages)[1], "content"), "Layers stack in order");
      interrupted = true;
    }
  }
  EXPECT_TRUE(interrupted) << "the answer under way was not stored as interrupted";

  // The next start: the bar comes back where it was left, above the full-screen window.
  start();
  start_session();
  std::optional<Box> again;
  ASSERT_TRUE(eventually([&] {
    again = drawn_box(shot("after-restart"), kCoverColour);
    return again && again->x == moved->x && again->y == moved->y;
  })) << (again ? std::to_string(again->x) + "," + std::to_string(again->y) : "none");
  EXPECT_EQ(again->width, bar->width);
  EXPECT_EQ(again->height, bar->height);
  kill(app_->pid(), SIGINT);
  auto interrupted_code = app_->wait_exit();
  ASSERT_TRUE(interrupted_code) << "SIGINT did not end the program" << app_->log();
  EXPECT_EQ(*interrupted_code, 128 + SIGINT);
}

}  // namespace
}  // namespace vantrelo::testing
