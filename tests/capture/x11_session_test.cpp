// capture_screen on a real X server: an Xvfb of this test's own (so monitors and the root
// picture can be changed without disturbing other tests), with a known picture on the root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "capture/capture.hpp"
#include "image_check.hpp"
#include "own_xvfb.hpp"

namespace vantrelo {
namespace {

using testing::decode_payload;
using testing::DisplayEnv;
using testing::OwnXvfb;
using testing::pixel;
using testing::quadrant_colour;
using testing::Rgb;

// Compares red, green and blue only, so callers check alpha themselves. Whole-screen JPEGs are
// given a tolerance of 12 for compression loss; PNG crops are given 0.
void expect_colour(const std::vector<std::uint8_t>& got, Rgb want, int tolerance) {
  EXPECT_NEAR(got[0], want.r, tolerance);
  EXPECT_NEAR(got[1], want.g, tolerance);
  EXPECT_NEAR(got[2], want.b, tolerance);
}

TEST(CaptureX11, WholeScreenAndRegionWithoutPrimaryMonitor) {
  OwnXvfb x(1280, 800);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  x.paint_quadrants();
  DisplayEnv env(x.display());

  // Xvfb reports its one monitor as not primary: it stands in as the primary one.
  auto whole = run_full_capture_task();
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->mime_type, "image/jpeg");
  EXPECT_FALSE(whole->cropped);
  EXPECT_TRUE(testing::is_jpeg(testing::payload_bytes(*whole)));
  auto img = decode_payload(*whole);
  ASSERT_EQ(img.width, 1280);
  ASSERT_EQ(img.height, 800);
  // At 1280 x 800 the picture is not resized, so probe and screen coordinates agree. The points
  // keep well away from the borders at x 640 and y 400, where JPEG blends neighbouring colours.
  const int probes[][2] = {{10, 10}, {1270, 10}, {10, 790}, {1270, 790}, {320, 200}, {960, 600}};
  for (auto& p : probes) {
    SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
    expect_colour(pixel(img, p[0], p[1]), quadrant_colour(p[0], p[1], 1280, 800), 12);
  }

  // A region over the centre: exact pixels of all four quadrants, PNG.
  auto region = run_region_capture_task(CaptureRegion{600, 350, 100, 100});
  ASSERT_TRUE(region.ok()) << region.error();
  EXPECT_EQ(region->mime_type, "image/png");
  EXPECT_TRUE(region->cropped);
  EXPECT_TRUE(testing::is_png(testing::payload_bytes(*region)));
  auto crop = decode_payload(*region);
  ASSERT_EQ(crop.width, 100);
  ASSERT_EQ(crop.height, 100);
  // The samples straddle the centre: 600 + 39 = 639 is the last column of the left half and 350 +
  // 49 = 399 the last row of the top half. A crop off by one pixel would show the wrong colour.
  for (int y : {0, 49, 50, 99})
    for (int xx : {0, 39, 40, 99}) {
      SCOPED_TRACE(std::to_string(xx) + "," + std::to_string(y));
      expect_colour(pixel(crop, xx, y), quadrant_colour(600 + xx, 350 + y, 1280, 800), 0);
      EXPECT_EQ(pixel(crop, xx, y)[3], 255);
    }
}

TEST(CaptureX11, PrimaryMonitorIsTheOneCaptured) {
  OwnXvfb x(1280, 800);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  x.paint_quadrants();
  // The right half, marked primary; the server's own whole-screen monitor is not.
  x.add_monitor("RIGHT", 640, 0, 640, 800, true);
  DisplayEnv env(x.display());

  auto whole = capture_screen(std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error();
  auto img = decode_payload(*whole);
  ASSERT_EQ(img.width, 640);
  ASSERT_EQ(img.height, 800);
  // (5, 5) of this monitor is (645, 5) on the root, which is green; a capture of the whole root
  // would show red there.
  expect_colour(pixel(img, 5, 5), {0, 255, 0}, 12);
  expect_colour(pixel(img, 5, 795), {255, 255, 255}, 12);

  // Region coordinates count from the captured monitor's corner, not the root's, so (0, 0) is root
  // pixel (640, 0) and green.
  auto corner = capture_screen(CaptureRegion{0, 0, 1, 1});
  ASSERT_TRUE(corner.ok()) << corner.error();
  EXPECT_EQ(corner->mime_type, "image/png");
  auto one = decode_payload(*corner);
  ASSERT_EQ(one.width, 1);
  ASSERT_EQ(one.height, 1);
  expect_colour(pixel(one, 0, 0), {0, 255, 0}, 0);
}

// Both sides shrink by 2560 / 3840 = 2/3, so 2160 becomes 1440. The probe (2500, 1400) corresponds
// to about (3750, 2100) on the screen, inside the white quadrant.
TEST(CaptureX11, LargeScreenIsLimitedAndJpeg) {
  OwnXvfb x(3840, 2160);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  x.paint_quadrants();
  DisplayEnv env(x.display());
  auto whole = capture_screen(std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->mime_type, "image/jpeg");
  auto img = decode_payload(*whole);
  EXPECT_EQ(img.width, 2560);
  EXPECT_EQ(img.height, 1440);
  expect_colour(pixel(img, 2500, 1400), {255, 255, 255}, 12);
}

// Keeps events in the order they were emitted. The names are copied into strings because a
// string_view may not outlive the call.
struct Recorder : EventSink {
  std::vector<std::tuple<std::string, std::string, Json>> pushed;
  void emit(std::string_view window, std::string_view event, const Json& payload) override {
    pushed.emplace_back(std::string(window), std::string(event), payload);
  }
};

TEST(CaptureX11, CaptureToOverlayPushesThePictureOrAStatus) {
  OwnXvfb x(320, 200);
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  x.paint_quadrants();
  Recorder events;
  {
    DisplayEnv env(x.display());
    run_capture_to_overlay_task(events);
  }
  ASSERT_EQ(events.pushed.size(), 1u);
  // These names refer into the vector's first element. The second event may reallocate the vector
  // and leave them dangling, so they are used only before it is emitted.
  auto& [window, event, payload] = events.pushed[0];
  EXPECT_EQ(window, "overlay");
  EXPECT_EQ(event, "vantrelo:screenshotResult");
  EXPECT_EQ(payload["cropped"], false);
  EXPECT_EQ(payload["mimeType"], "image/jpeg");
  EXPECT_TRUE(testing::is_jpeg(*base64_decode(payload["base64"].get<std::string>())));

  // This name has no display number, so no server can be reached through it. The recorder is not
  // cleared, hence the count of 2 below.
  DisplayEnv none(":none");
  capture_to_overlay(events);
  ASSERT_EQ(events.pushed.size(), 2u);
  EXPECT_EQ(std::get<0>(events.pushed[1]), "overlay");
  EXPECT_EQ(std::get<1>(events.pushed[1]), "vantrelo:statusUpdate");
  // The overlay gets a fixed text as a plain JSON string, without the cause that capture_screen
  // itself reports.
  EXPECT_EQ(std::get<2>(events.pushed[1]), Json("Screen capture failed"));
}

// Needs no server of its own. Success is ruled out first, because the error text is read next.
TEST(CaptureX11, NoDisplayFails) {
  DisplayEnv env(":none");
  auto shot = capture_screen(std::nullopt);
  ASSERT_FALSE(shot.ok());
  EXPECT_NE(shot.error().find("Cannot open display"), std::string::npos) << shot.error();
}

}  // namespace
}  // namespace vantrelo
