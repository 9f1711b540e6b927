// The scale factor of a capture comes from GDK on the GUI thread: a 2560 x 1600 screen at
// GDK_SCALE=2 is 1280 x 800 logical pixels, and a region is cut at twice its logical size. So is
// a region of the screen taken for a selection from under a window of ours, which holds nothing
// of that window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <thread>

#include "capture/capture.hpp"
#include "image_check.hpp"
#include "own_xvfb.hpp"

namespace vantrelo {
namespace {

constexpr int kWidth = 2560, kHeight = 1600;

// One display for the program, GTK on it at scale 2: GTK is initialised once.
testing::OwnXvfb& screen() {
  static auto* x = [] {
    auto* own = new testing::OwnXvfb(kWidth, kHeight);
    if (own->display().empty()) return own;
    own->paint_quadrants();
    setenv("DISPLAY", own->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    setenv("GDK_SCALE", "2", 1);
    setenv("GDK_BACKEND", "x11", 1);
    EXPECT_TRUE(gtk_init_check(nullptr, nullptr));
    return own;
  }();
  return *x;
}

// Runs `work` on a worker while this thread, the GUI thread, runs the default main context.
void off_the_gui_thread(const std::function<void()>& work) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    work();
    g_main_context_invoke(
        nullptr,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
}

void sync(xcb_connection_t* c) {
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

TEST(CaptureScale, RegionIsCutAtTheGuiScaleFactor) {
  ASSERT_FALSE(screen().display().empty()) << "Xvfb did not start";
  std::optional<Result<ScreenshotPayload>> shot;
  // Crosses the centre of the screen (logical 640, 400).
  off_the_gui_thread([&] {
    shot.emplace(run_region_capture_task(CaptureRegion{600, 380, 80, 40}));
  });

  ASSERT_TRUE(shot.has_value());
  ASSERT_TRUE(shot->ok()) << shot->error();
  EXPECT_TRUE((*shot)->cropped);
  EXPECT_EQ((*shot)->mime_type, "image/png");
  auto img = testing::decode_payload(**shot);
  ASSERT_EQ(img.width, 160);
  ASSERT_EQ(img.height, 80);
  // The physical centre (1280, 800) falls at (80, 40) of the picture.
  EXPECT_EQ(testing::pixel(img, 79, 39), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(testing::pixel(img, 80, 39), (std::vector<std::uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(testing::pixel(img, 79, 40), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(testing::pixel(img, 80, 40), (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

// A magenta window of "ours" over the screen's centre is taken down for the picture. Over the
// root, which the X server draws again at once, the picture is the root's quadrants; over a
// window whose program never draws it again, the screen still shows magenta there, and the
// picture is blank (black) there instead. Either way at the screen's full resolution, and a
// region is cut from it at twice its logical size.
TEST(CaptureScale, TheScreenTakenForASelectionHoldsNothingOfTheWindowOverIt) {
  ASSERT_FALSE(screen().display().empty()) << "Xvfb did not start";
  xcb_connection_t* c = screen().conn();
  const xcb_window_t root = screen().screen()->root;
  // Physical pixels: the region below, logical (600, 380) 80 x 40, lies within it.
  const xcb_rectangle_t ours{1000, 600, 600, 400};
  const auto make_window = [&](std::uint32_t mask, std::uint32_t background) {
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {background, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, ours.x, ours.y, ours.width, ours.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      mask | XCB_CW_OVERRIDE_REDIRECT, values);
    return w;
  };
  const std::uint32_t kMagenta = 0xff00ff;
  struct Row {
    const char* under;
    bool drawn_again;
  };
  for (const Row& row : {Row{"the root", true}, Row{"a window that draws nothing", false}}) {
    SCOPED_TRACE(row.under);
    xcb_window_t still = XCB_WINDOW_NONE;
    if (!row.drawn_again) {
      // No background: the X server leaves what the screen showed when it is uncovered.
      still = make_window(XCB_CW_BACK_PIXMAP, XCB_BACK_PIXMAP_NONE);
      xcb_map_window(c, still);
    }
    const xcb_window_t window = make_window(XCB_CW_BACK_PIXEL, kMagenta);
    xcb_map_window(c, window);
    sync(c);

    std::optional<Result<FrozenScreen>> frozen;
    std::optional<Result<ScreenshotPayload>> shot;
    off_the_gui_thread([&] {
      frozen.emplace(freeze_screen_under(
          window,
          [&] {
            xcb_unmap_window(c, window);
            sync(c);
            return true;
          },
          std::chrono::milliseconds(300)));
      if (frozen->ok()) shot.emplace(cut_frozen_screen(**frozen, CaptureRegion{600, 380, 80, 40}));
    });
    xcb_destroy_window(c, window);
    if (still != XCB_WINDOW_NONE) xcb_destroy_window(c, still);
    sync(c);

    ASSERT_TRUE(frozen && frozen->ok()) << (frozen ? frozen->error() : "");
    const capture::RgbaImage& image = (*frozen)->image;
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    EXPECT_EQ((*frozen)->scale, 2);
    // Outside the window, the quadrants; inside, the quadrants again or blank; never magenta.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{400, 300},
                                                               {2000, 300},
                                                               {400, 1300},
                                                               {2000, 1300},
                                                               {1001, 601},
                                                               {1599, 601},
                                                               {1001, 999},
                                                               {1599, 999},
                                                               {1279, 799},
                                                               {1280, 800}}) {
      const bool inside =
          x >= ours.x && x < ours.x + ours.width && y >= ours.y && y < ours.y + ours.height;
      const testing::Rgb q = testing::quadrant_colour(x, y, kWidth, kHeight);
      const std::vector<std::uint8_t> want = inside && !row.drawn_again
                                                 ? std::vector<std::uint8_t>{0, 0, 0, 255}
                                                 : std::vector<std::uint8_t>{q.r, q.g, q.b, 255};
      EXPECT_EQ(testing::pixel(image, x, y), want) << "at " << x << "," << y;
    }

    ASSERT_TRUE(shot && shot->ok()) << (shot ? shot->error() : "");
    EXPECT_TRUE((*shot)->cropped);
    auto cut = testing::decode_payload(**shot);
    ASSERT_EQ(cut.width, 160);
    ASSERT_EQ(cut.height, 80);
    for (const auto& [x, y] :
         std::vector<std::pair<int, int>>{{79, 39}, {80, 39}, {79, 40}, {80, 40}}) {
      const testing::Rgb q = testing::quadrant_colour(1200 + x, 760 + y, kWidth, kHeight);
      const std::vector<std::uint8_t> want = row.drawn_again
                                                 ? std::vector<std::uint8_t>{q.r, q.g, q.b, 255}
                                                 : std::vector<std::uint8_t>{0, 0, 0, 255};
      EXPECT_EQ(testing::pixel(cut, x, y), want) << "at " << x << "," << y << " of the region";
    }
  }
}

}  // namespace
}  // namespace vantrelo
