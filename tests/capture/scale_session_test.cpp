// The scale factor of a capture comes from GDK on the GUI thread: a 2560 x 1600 screen at
// GDK_SCALE=2 is 1280 x 800 logical pixels, and a region is cut at twice its logical size.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "capture/capture.hpp"
#include "image_check.hpp"
#include "own_xvfb.hpp"

namespace vantrelo {
namespace {

TEST(CaptureScale, RegionIsCutAtTheGuiScaleFactor) {
  testing::OwnXvfb x(2560, 1600);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  x.paint_quadrants();
  testing::DisplayEnv env(x.display());
  setenv("GDK_SCALE", "2", 1);
  setenv("GDK_BACKEND", "x11", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  // This thread is the GUI thread: it runs the default main context while a worker captures.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<Result<ScreenshotPayload>> shot;
  std::thread worker([&] {
    // Crosses the centre of the screen (logical 640, 400).
    shot.emplace(run_region_capture_task(CaptureRegion{600, 380, 80, 40}));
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

}  // namespace
}  // namespace vantrelo
