// Screen capture in the overlay of the real program: whole-screen pictures from the shortcut,
// the menu and Capture & Analyze, a region dragged out with the real pointer, and every way out
// of region mode. It runs on an X server of its own with a compositing manager (the overlay's
// window is see-through only where one runs), whose root shows a known picture.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture/image_check.hpp"
#include "capture/own_xvfb.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "support/scoped_env.hpp"
#include "token/token_store.hpp"
#include "tray/tray.hpp"
#include "util/base64.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;

constexpr int kScreenW = 1280, kScreenH = 800;

// The quadrants of the root: red, green / blue, white, meeting at (640, 400).
struct Screen {
  testing::OwnXvfb x{kScreenW, kScreenH};
  pid_t compositor = 0;
  Screen() {
    if (x.display().empty()) return;
    x.paint_quadrants(true);
    std::string display = "DISPLAY=" + x.display();
    char* argv[] = {const_cast<char*>("xcompmgr"), const_cast<char*>("-n"), nullptr};
    char* envp[] = {display.data(), nullptr};
    GError* err = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, envp,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &err)) {
      ADD_FAILURE() << "xcompmgr: " << err->message;
      g_error_free(err);
      return;
    }
    compositor = pid;
  }
  ~Screen() { stop(); }
  void stop() {
    if (compositor > 0) {
      kill(compositor, SIGTERM);
      waitpid(compositor, nullptr, 0);
    }
    compositor = 0;
    x.stop();
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

struct Picture {
  std::string name;
  std::string mime_type;
  capture::RgbaImage image;
};

bool near(const std::vector<std::uint8_t>& px, testing::Rgb want, int tolerance) {
  return std::abs(px[0] - want.r) <= tolerance && std::abs(px[1] - want.g) <= tolerance &&
         std::abs(px[2] - want.b) <= tolerance;
}

using testing::ScopedEnv;

constexpr testing::Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

class OverlayCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(screen().x.display().empty());
    setenv("DISPLAY", screen().x.display().c_str(), 1);
    // Without its compositing the web view does not bring a frame that has become wholly
    // transparent to the screen, and the selector's dimming would stay in the region's picture.
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    auto& app = PageApp::get();
    // The program ends through _exit: the server and its compositor go with its last hooks,
    // after the program's own.
    shell::add_exit_hook([] { screen().stop(); });
    ASSERT_NO_FATAL_FAILURE(testing::start_overlay_session(app));
    app.click("overlay", "#btn-toggle-panel");
    ASSERT_TRUE(app.wait_for("overlay", "innerWidth === 800 && innerHeight === 640"));
  }

  void SetUp() override {
    page(
        "pendingImages = []; refreshPendingAttachmentsUI();"
        "document.getElementById('question-input').value = ''; return null;");
    own_size_ = shell::window_inner_size("overlay");
    own_origin_ = shell::view_screen_origin("overlay");
    ASSERT_TRUE(own_size_ && own_origin_);
    app.clear_console("overlay");
  }

  void TearDown() override { EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{}); }

  Json page(const std::string& script) { return app.run("overlay", script); }
  bool page_until(const std::string& e, std::chrono::milliseconds t = testing::test_time_left()) {
    return app.wait_for("overlay", e, t);
  }

  int picture_count() { return page("return pendingImages.length;").get<int>(); }

  Picture picture(int i) {
    Json p = page("const p = pendingImages[" + std::to_string(i) +
                  "]; return p && {name: p.name, mimeType: p.mimeType, base64: p.base64,"
                  " dataUrl: p.dataUrl.startsWith('data:' + p.mimeType + ';base64,' + p.base64)};");
    if (!p.is_object()) {
      ADD_FAILURE() << "no picture " << i;
      return {};
    }
    EXPECT_EQ(p["dataUrl"], true);
    auto bytes = base64_decode(p["base64"].get<std::string>());
    if (!bytes) {
      ADD_FAILURE() << "the picture's base64 does not decode";
      return {};
    }
    auto img = capture::decode_image_bytes(*bytes);
    EXPECT_TRUE(img.ok());
    return {p["name"], p["mimeType"], img.ok() ? *img : capture::RgbaImage{}};
  }

  // Whether the window is back at its own place and size and the page knows it.
  bool back_to_own_size() {
    bool native = app.pump_until([&] {
      auto size = shell::window_inner_size("overlay");
      auto origin = shell::view_screen_origin("overlay");
      return size && origin && size->width == own_size_->width &&
             size->height == own_size_->height && origin->x == own_origin_->x &&
             origin->y == own_origin_->y;
    });
    return native &&
           page_until(
               "!document.body.classList.contains('region-mode') && innerWidth === 800 &&"
               " innerHeight === 640 && document.getElementById('region-selector').hidden");
  }

  // Opens the screenshot menu and picks an item with the real pointer, once the menu stands.
  void pick_from_screenshot_menu(const std::string& action) {
    ASSERT_TRUE(app.xclick("overlay", "#cmp-screenshot"));
    ASSERT_TRUE(
        page_until("document.getElementById('menu-screenshot').classList.contains('open') &&"
                   " document.getElementById('menu-screenshot').getAnimations().length === 0"));
    ASSERT_TRUE(app.xclick("overlay", "[data-action=" + action + "]"));
  }

  // Picks "Select Region" and waits until the window covers the display.
  void start_selection() {
    pick_from_screenshot_menu("screenshot-select");
    ASSERT_TRUE(page_until("document.body.classList.contains('region-mode') && innerWidth === " +
                           std::to_string(kScreenW) +
                           " && innerHeight === " + std::to_string(kScreenH) +
                           " && !document.getElementById('region-selector').hidden"));
    auto origin = shell::view_screen_origin("overlay");
    ASSERT_TRUE(origin);
    // The window covers the display, so page and screen pixels are the same.
    ASSERT_EQ(origin->x, 0);
    ASSERT_EQ(origin->y, 0);
  }

  void xdotool(const std::string& args) {
    const std::string line = "xdotool " + args;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  void drag(int x0, int y0, int x1, int y1) {
    xdotool("mousemove --sync " + std::to_string(x0) + " " + std::to_string(y0) +
            " mousedown 1 mousemove --sync " + std::to_string((x0 + x1) / 2) + " " +
            std::to_string((y0 + y1) / 2) + " mousemove --sync " + std::to_string(x1) + " " +
            std::to_string(y1) + " mouseup 1");
  }

  // What the X server shows, as a person at the screen sees it: the whole display as a region,
  // which comes as a PNG.
  void screen_picture(const std::string& name) {
    auto shot = capture_screen(CaptureRegion{0, 0, kScreenW, kScreenH});
    ASSERT_TRUE(shot.ok()) << shot.error();
    auto bytes = base64_decode(shot->base64);
    ASSERT_TRUE(bytes && testing::is_png(*bytes));
    testing::write_file(app.output_dir() / (name + ".png"), *bytes);
  }

  // Drops the page's subscription to pictures, as if the push were lost, until `resubscribe`.
  // The pushes still arrive on the window: `window.__unheard` counts them.
  void stop_hearing_pictures() {
    page(
        "Vantrelo.off('vantrelo:screenshotResult'); window.__unheard = 0;"
        "if (!window.__countsUnheard) {"
        "  window.__countsUnheard = true;"
        "  addEventListener('vantrelo:screenshotResult', () => { window.__unheard += 1; });"
        "}"
        "return null;");
  }
  void resubscribe() {
    page("Vantrelo.onScreenshotResult((p) => { onScreenshotResult(p); }); return null;");
  }

  // Drags out a region whose picture the page does not hear, and waits until it is awaited.
  void await_unheard_region(int x0, int y0, int x1, int y1) {
    stop_hearing_pictures();
    start_selection();
    drag(x0, y0, x1, y1);
    ASSERT_TRUE(page_until("pendingRegionCrop !== null"));
  }

  PageApp& app = PageApp::get();
  std::optional<shell::Size> own_size_;
  std::optional<shell::Point> own_origin_;
};

TEST_F(OverlayCapture, TheShortcutAndTheMenuPutTheWholeScreenInTheComposer) {
  struct Way {
    const char* name;
    std::function<void()> take;
  };
  const std::vector<Way> ways = {
      {"shortcut", [&] { run_tray_action(app.state(), "capture"); }},
      {"menu", [&] { pick_from_screenshot_menu("screenshot-full"); }},
  };
  int count = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    way.take();
    ASSERT_TRUE(page_until("pendingImages.length === " + std::to_string(count + 1)));
    Picture shot = picture(count++);
    EXPECT_EQ(shot.name, "Screenshot");
    EXPECT_EQ(shot.mime_type, "image/jpeg");
    ASSERT_EQ(shot.image.width, kScreenW);
    ASSERT_EQ(shot.image.height, kScreenH);
    // The corners, well away from the overlay in the middle of the top.
    EXPECT_TRUE(near(testing::pixel(shot.image, 20, 20), kRed, 40));
    EXPECT_TRUE(near(testing::pixel(shot.image, kScreenW - 20, 20), kGreen, 40));
    EXPECT_TRUE(near(testing::pixel(shot.image, 20, kScreenH - 20), kBlue, 40));
    EXPECT_TRUE(near(testing::pixel(shot.image, kScreenW - 20, kScreenH - 20), kWhite, 40));
    EXPECT_TRUE(
        page_until("document.getElementById('status-text').textContent === 'Ready' &&"
                   " document.activeElement === document.getElementById('question-input')"));
  }
  EXPECT_EQ(
      page("const row = document.getElementById('pending-attachments');"
           "return [row.hidden, [...row.querySelectorAll('.attach-chip__name')]"
           ".map((n) => n.textContent), row.querySelectorAll('img.attach-chip__thumb').length];"),
      Json::array({false, Json::array({"Screenshot", "Screenshot"}), 2}));
  app.snapshot("overlay", "whole-screen-pictures");
}

TEST_F(OverlayCapture, ADraggedRegionIsCutAtFullResolution) {
  start_selection();
  app.snapshot("overlay", "region-selecting");
  screen_picture("region-selecting-screen");

  // A press, then the box follows the pointer.
  xdotool("mousemove --sync 540 300 mousedown 1 mousemove --sync 600 350 mousemove --sync 700 460");
  ASSERT_TRUE(page_until("regionDragging && !document.getElementById('region-box').hidden"));
  app.pump(300ms);  // for the screen's picture only
  EXPECT_EQ(page("const b = document.getElementById('region-box').getBoundingClientRect();"
                 "return [b.left, b.top, b.width, b.height];"),
            Json::array({540, 300, 160, 160}));
  screen_picture("region-dragging-screen");
  xdotool("mousemove --sync 740 500 mouseup 1");

  ASSERT_TRUE(page_until("pendingImages.length === 1"));
  Picture shot = picture(0);
  EXPECT_EQ(shot.name, "Region Screenshot");
  EXPECT_EQ(shot.mime_type, "image/png");
  ASSERT_EQ(shot.image.width, 200);
  ASSERT_EQ(shot.image.height, 200);
  // The region straddles the middle of the screen: a quadrant in each corner, exact colours
  // (nothing of the overlay or its dimming is in it), the edges where they are on the screen.
  for (const auto& [x, y, colour] :
       std::vector<std::tuple<int, int, testing::Rgb>>{{0, 0, kRed},
                                                       {99, 99, kRed},
                                                       {100, 0, kGreen},
                                                       {199, 99, kGreen},
                                                       {0, 100, kBlue},
                                                       {99, 199, kBlue},
                                                       {100, 100, kWhite},
                                                       {199, 199, kWhite}}) {
    auto px = testing::pixel(shot.image, x, y);
    EXPECT_TRUE(near(px, colour, 0))
        << x << "," << y << ": " << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);
  }
  EXPECT_TRUE(back_to_own_size());
  EXPECT_EQ(page("return [pendingRegionCrop, document.getElementById('status-text').textContent,"
                 " document.getElementById('pending-attachments').hidden];"),
            Json::array({nullptr, "Ready", false}));
  app.snapshot("overlay", "region-picture-in-composer");

  // The next drag over the overlay is an ordinary one: no selection, no picture.
  auto at = app.screen_point("overlay", "#chat");
  ASSERT_TRUE(at);
  drag(at->first - 100, at->second - 50, at->first + 100, at->second + 50);
  app.pump(500ms);
  EXPECT_EQ(page("return [document.body.classList.contains('region-mode'), pendingImages.length];"),
            Json::array({false, 1}));
}

TEST_F(OverlayCapture, SelectionsEndingWithoutAPictureGiveTheWindowBack) {
  struct Way {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Way> ways = {
      {"a drag of 19 by 200 pixels", [&] { drag(300, 200, 319, 400); }},
      {"a click without moving", [&] { xdotool("mousemove 300 200 click 1"); }},
      {"Cancel", [&] { EXPECT_TRUE(app.xclick("overlay", "#region-cancel")); }},
      {"Escape", [&] { EXPECT_TRUE(app.xkey("overlay", "Escape")); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    start_selection();
    way.end();
    EXPECT_TRUE(back_to_own_size());
    EXPECT_EQ(page("return [pendingRegionCrop, regionDragging, pendingImages.length,"
                   " document.getElementById('status-text').textContent];"),
              Json::array({nullptr, false, 0, "Ready"}));
  }
}

TEST_F(OverlayCapture, RegionModeEndsWhenThePictureHoldsNothingOrNeverComes) {
  // An empty picture while the region's is awaited.
  ASSERT_NO_FATAL_FAILURE(await_unheard_region(100, 100, 300, 300));
  // The region's own picture is pushed, and not heard.
  ASSERT_TRUE(page_until("window.__unheard > 0"));
  resubscribe();
  emit_to_window(app.state(), "overlay", "vantrelo:screenshotResult", Json{{"base64", ""}});
  EXPECT_TRUE(back_to_own_size());
  EXPECT_EQ(
      page("return [pendingImages.length, document.getElementById('status-text').textContent];"),
      Json::array({0, "Screen capture failed"}));

  // No picture at all: the page gives the display back to show how long it has waited, then
  // gives up.
  ASSERT_NO_FATAL_FAILURE(await_unheard_region(100, 100, 300, 300));
  app.pump(500ms);
  // The display while the picture is awaited: nothing of the overlay on it.
  screen_picture("region-awaiting-screen");
  EXPECT_TRUE(
      page_until("!document.body.classList.contains('region-mode') &&"
                 " /^Capturing region\u2026 [0-9]+ s$/.test("
                 "document.getElementById('status-text').textContent)"))
      << page("return document.getElementById('status-text').textContent;");
  app.snapshot("overlay", "region-capture-waiting");
  EXPECT_TRUE(
      page_until("document.getElementById('status-text').textContent === 'Screen capture failed'"));
  EXPECT_TRUE(back_to_own_size());
  resubscribe();
  EXPECT_EQ(page("return [pendingRegionCrop, pendingImages.length,"
                 " document.getElementById('status-pill').className];"),
            Json::array({nullptr, 0, "status-pill status-pill--idle"}));
  const auto warnings = app.console_warnings("overlay");
  EXPECT_NE(
      std::find(warnings.begin(), warnings.end(), "[overlay] capturing region: no picture came"),
      warnings.end());
}

// The composer's own captures say so when they fail, as the tray and the shortcut do. Here the
// session is a Wayland one whose compositor cannot be reached, so every way of taking the
// picture fails at once, as on a desktop without a working portal it fails after a wait.
TEST_F(OverlayCapture, AFailedCaptureSaysSoOnEveryRoad) {
  ScopedEnv session_type("XDG_SESSION_TYPE", "wayland");
  ScopedEnv compositor("WAYLAND_DISPLAY", "vantrelo-no-such-compositor");
  struct Way {
    const char* name;
    std::function<void()> take;
  };
  const std::vector<Way> ways = {
      {"Full Screen", [&] { pick_from_screenshot_menu("screenshot-full"); }},
      {"Select Region",
       [&] {
         start_selection();
         drag(100, 100, 300, 300);
       }},
      {"Capture & Analyze", [&] { EXPECT_TRUE(app.xclick("overlay", "#btn-analyze")); }},
      {"the shortcut", [&] { run_tray_action(app.state(), "capture"); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    page("setStatus('idle'); return null;");
    way.take();
    EXPECT_TRUE(page_until(
        "document.getElementById('status-text').textContent === 'Screen capture failed'"))
        << page("return document.getElementById('status-text').textContent;");
    EXPECT_TRUE(back_to_own_size());
    app.pump(500ms);
    EXPECT_EQ(page("return [document.getElementById('status-text').textContent,"
                   " pendingImages.length, pendingRegionCrop,"
                   " document.getElementById('question-input').value];"),
              Json::array({"Screen capture failed", 0, nullptr, ""}));
  }
  app.snapshot("overlay", "capture-failed");
}

// A capture answered without its picture shows how long it has waited, then says it failed.
TEST_F(OverlayCapture, AWholeScreenCaptureWithoutItsPictureFailsAfterAWaitShown) {
  stop_hearing_pictures();
  pick_from_screenshot_menu("screenshot-full");
  ASSERT_TRUE(page_until("window.__unheard > 0"));
  EXPECT_TRUE(
      page_until("/^Capturing screen\u2026 [0-9]+ s$/.test("
                 "document.getElementById('status-text').textContent)"))
      << page("return document.getElementById('status-text').textContent;");
  EXPECT_TRUE(
      page_until("document.getElementById('status-text').textContent === 'Screen capture failed'"));
  resubscribe();
  EXPECT_EQ(page("return pendingImages.length;"), 0);
}

TEST_F(OverlayCapture, AWholeScreenPictureDuringARegionCaptureIsCutInThePage) {
  ASSERT_NO_FATAL_FAILURE(await_unheard_region(540, 300, 740, 500));
  ASSERT_TRUE(page_until("window.__unheard > 0"));
  resubscribe();
  run_tray_action(app.state(), "capture");
  ASSERT_TRUE(page_until("pendingImages.length === 1"));
  EXPECT_TRUE(back_to_own_size());
  Picture shot = picture(0);
  EXPECT_EQ(shot.name, "Region Screenshot");
  EXPECT_EQ(shot.mime_type, "image/png");
  ASSERT_EQ(shot.image.width, 200);
  ASSERT_EQ(shot.image.height, 200);
  // Cut from the shortcut's JPEG: near colours, away from the quadrants' edges.
  EXPECT_TRUE(near(testing::pixel(shot.image, 20, 20), kRed, 40));
  EXPECT_TRUE(near(testing::pixel(shot.image, 180, 20), kGreen, 40));
  EXPECT_TRUE(near(testing::pixel(shot.image, 20, 180), kBlue, 40));
  EXPECT_TRUE(near(testing::pixel(shot.image, 180, 180), kWhite, 40));
}

TEST_F(OverlayCapture, AnalyzeProposesItsQuestionOnlyIntoAnEmptyComposer) {
  const std::string prompt = "Analyze the attached screenshot and help me with what it shows.";
  int count = 0;
  for (const auto& [typed, after] : std::vector<std::pair<std::string, std::string>>{
           {"", prompt}, {"what is in the red corner?", "what is in the red corner?"}}) {
    SCOPED_TRACE(typed);
    app.type("overlay", "#question-input", typed);
    ASSERT_TRUE(app.xclick("overlay", "#btn-analyze"));
    ASSERT_TRUE(page_until("pendingImages.length === " + std::to_string(++count)));
    EXPECT_EQ(picture(count - 1).name, "Screenshot");
    // The proposal comes a moment after the capture's reply.
    app.pump(1s);
    EXPECT_TRUE(
        page_until("document.getElementById('status-text').textContent === 'Ready' &&"
                   " document.activeElement === document.getElementById('question-input')"));
    EXPECT_EQ(page("return document.getElementById('question-input').value;"), after);
    if (typed.empty()) app.snapshot("overlay", "analyze-proposed");
  }
}

// Ending the session (here by its shortcut) during a selection gives the display back, and the
// next session's overlay is the bar again, not a cover of the display.
TEST_F(OverlayCapture, EndingTheSessionDuringASelectionGivesTheDisplayBack) {
  start_selection();
  run_tray_action(app.state(), "end");
  ASSERT_TRUE(page_until("sessionEnded"));
  EXPECT_EQ(page("return [document.body.classList.contains('region-mode'),"
                 " document.getElementById('region-selector').hidden, pendingRegionCrop];"),
            Json::array({false, true, nullptr}));
  ASSERT_TRUE(app.wait_loaded("setup"));
  Json reply =
      app.start_session({{"conversation", "new"}, {"chatMode", "general"}, {"autoListen", false}});
  ASSERT_EQ(reply["success"], true) << reply;
  ASSERT_TRUE(page_until("!sessionEnded"));
  // The new session's bar, at whatever size it opens with, not a cover of the display.
  EXPECT_TRUE(
      page_until("!document.body.classList.contains('region-mode') &&"
                 " document.getElementById('region-selector').hidden &&"
                 " innerWidth < " +
                 std::to_string(kScreenW) + " && innerHeight < " + std::to_string(kScreenH)));
  EXPECT_TRUE(app.pump_until([] {
    auto size = shell::window_inner_size("overlay");
    return size && size->width < kScreenW && size->height < kScreenH;
  }));
}

}  // namespace
}  // namespace vantrelo
