// capture_screen on a real Wayland compositor: headless sway (run by wayland_session.sh) with a
// solid background, captured through wlr-screencopy (no desktop portal in that session).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/capture.hpp"
#include "capture/dbus_shot.hpp"
#include "image_check.hpp"

namespace vantrelo {
namespace {

using Clock = std::chrono::steady_clock;

void swaymsg(const std::string& command) {
  const std::string line = "swaymsg '" + command + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Captures a small region until its first pixel has the colour (the background is drawn by a
// client of its own, a moment after it is asked for).
Result<ScreenshotPayload> region_once_coloured(const CaptureRegion& region,
                                               std::vector<std::uint8_t> colour) {
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto shot = capture_screen(region);
    if (!shot.ok() || Clock::now() > deadline) return shot;
    auto img = testing::decode_payload(*shot);
    if (img.width > 0 && testing::pixel(img, 0, 0) == colour) return shot;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(CaptureWayland, ScreencopyOfTheOnlyOutput) {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under wayland_session.sh";
  swaymsg("output * bg #12ab34 solid_color");
  const std::vector<std::uint8_t> green{0x12, 0xab, 0x34, 255};

  auto region = region_once_coloured(CaptureRegion{5, 6, 10, 8}, green);
  ASSERT_TRUE(region.ok()) << region.error();
  EXPECT_TRUE(region->cropped);
  EXPECT_EQ(region->mime_type, "image/png");
  auto img = testing::decode_payload(*region);
  ASSERT_EQ(img.width, 10);
  ASSERT_EQ(img.height, 8);
  EXPECT_EQ(testing::pixel(img, 9, 7), green);

  auto whole = capture_screen(std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_FALSE(whole->cropped);
  EXPECT_EQ(whole->mime_type, "image/jpeg");
  EXPECT_TRUE(testing::is_jpeg(testing::payload_bytes(*whole)));
  auto all = testing::decode_payload(*whole);
  EXPECT_EQ(all.width, 1280);
  EXPECT_EQ(all.height, 800);
}

TEST(CaptureWayland, OutputScaleFactorApplies) {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under wayland_session.sh";
  swaymsg("output * scale 2");
  swaymsg("output * bg #ab1234 solid_color");
  auto shot = region_once_coloured(CaptureRegion{0, 0, 10, 10}, {0xab, 0x12, 0x34, 255});
  swaymsg("output * scale 1");
  ASSERT_TRUE(shot.ok()) << shot.error();
  auto img = testing::decode_payload(*shot);
  EXPECT_EQ(img.width, 20);  // 10 logical pixels at scale 2
  EXPECT_EQ(img.height, 20);
}

// With the desktop portal running (xdg-desktop-portal with its wlr back end), which is the
// first route tried on Wayland.
TEST(CaptureWaylandPortal, PortalPictureAndItsFileIsGone) {
  if (!std::getenv("VANTRELO_TEST_PORTAL")) GTEST_SKIP() << "needs the portal session";
  swaymsg("output * bg #3456ab solid_color");
  const std::vector<std::uint8_t> blue{0x34, 0x56, 0xab, 255};
  auto shot = region_once_coloured(CaptureRegion{100, 100, 4, 4}, blue);
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot->mime_type, "image/png");

  auto img = capture::portal_screenshot();
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 1280);
  EXPECT_EQ(img->height, 800);
  EXPECT_EQ(testing::pixel(*img, 640, 400), blue);
  // The wlr back end always writes this file; the screenshot is read and then deleted.
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));
}

}  // namespace
}  // namespace vantrelo
