// The crop, size and format rules of capture_screen, driven by a capture source of our own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/capture.hpp"
#include "capture/source.hpp"
#include "capture/wayland_source.hpp"
#include "capture/x11_uncover.hpp"
#include "image_check.hpp"

namespace vantrelo {
namespace {

using capture::MonitorInfo;
using capture::RgbaImage;
using testing::decode_payload;
using testing::pixel;

// Each pixel names its own position, so a crop can be checked exactly.
std::vector<std::uint8_t> pattern_at(int x, int y) {
  // Red and green hold the low bytes of x and y, blue holds bits 8 to 11 of both, so positions
  // stay distinct up to 4095. (1279, 799) gives 255, 31 and 4 | (3 << 4) = 52.
  return {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(y & 255),
          static_cast<std::uint8_t>(((x >> 8) & 15) | (((y >> 8) & 15) << 4)), 255};
}

RgbaImage pattern(int w, int h) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  // The cast comes first so that the product is computed in size_t, not int. A width of 0 leaves
  // the pixels empty, which the "empty picture" row relies on.
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto p = pattern_at(x, y);
      std::copy(p.begin(), p.end(), img.pixels.begin() + (static_cast<std::size_t>(y) * w + x) * 4);
    }
  return img;
}

// Stands in for a real screen: capture_with gets the monitors or errors a test has set, and
// pictures made by pattern(). A set error takes precedence over the data, so one row can force a
// failure at either step.
class FakeSource : public capture::CaptureSource {
 public:
  std::optional<std::string> list_error;
  std::optional<std::string> capture_error;
  std::vector<MonitorInfo> monitors;
  int image_w = 0, image_h = 0;  // 0: the monitor's own size
  // Set before capture_error is looked at, so a failed capture still shows which monitor was
  // chosen. Empty means capture() was not reached.
  std::optional<std::string> captured;

  Result<std::vector<MonitorInfo>> list_monitors() override {
    if (list_error) return fail(*list_error);
    return monitors;
  }
  Result<RgbaImage> capture(const MonitorInfo& m) override {
    captured = m.name;
    if (capture_error) return fail(*capture_error);
    return pattern(image_w ? image_w : m.width.value_or(0),
                   image_h ? image_h : m.height.value_or(0));
  }
};

// Leaves the position untouched; tests that need an offset set x and y afterwards. An empty scale
// or primary stands for a query that failed.
MonitorInfo monitor(std::string name, int w, int h, std::optional<double> scale = 1.0,
                    std::optional<bool> primary = true) {
  MonitorInfo m;
  m.name = std::move(name);
  m.width = w;
  m.height = h;
  m.scale = scale;
  m.primary = primary;
  return m;
}

struct CropCase {
  const char* name;
  int mon_w, mon_h;
  std::optional<double> scale;
  int img_w, img_h;  // 0: as the monitor
  std::optional<CaptureRegion> region;
  const char* mime;
  bool cropped;
  int out_w, out_h;
  int left, top;  // where the delivered picture starts in the capture (checked for PNG)
};

// Region edges are multiplied by the scale, or by picture size over monitor size where the two
// differ: 960 / 1920 = 0.5 turns x 100 into 50. A start past the edge is pulled back to the last
// pixel, and at least one pixel remains. At scale 2.5, 1 becomes 2.5 and rounds to 3, while 3
// becomes 7.5 and rounds to 8. Whole screens wider than 2560 shrink in proportion: 1600 * 2560 /
// 2561 = 1599.4, so 1599.
TEST(CaptureRules, CropScaleAndFormatTable) {
  const CropCase cases[] = {
      {"worked example at scale 2", 3840, 2160, 2.0, 0, 0, CaptureRegion{100, 50, 400, 300},
       "image/png", true, 800, 600, 200, 100},
      {"worked example without region", 3840, 2160, 2.0, 0, 0, std::nullopt, "image/jpeg", false,
       2560, 1440, 0, 0},
      {"1x1 at scale 2", 3840, 2160, 2.0, 0, 0, CaptureRegion{0, 0, 1, 1}, "image/png", true, 2, 2,
       0, 0},
      {"past the right and bottom edges", 1280, 800, 1.0, 0, 0, CaptureRegion{1200, 700, 200, 200},
       "image/png", true, 80, 100, 1200, 700},
      {"starting past the edge", 1280, 800, 1.0, 0, 0, CaptureRegion{5000, 5000, 10, 10},
       "image/png", true, 1, 1, 1279, 799},
      {"2000x1200 region is JPEG", 2560, 1600, 1.0, 0, 0, CaptureRegion{0, 0, 2000, 1200},
       "image/jpeg", true, 2000, 1200, 0, 0},
      {"1920x1080 region is PNG", 2560, 1600, 1.0, 0, 0, CaptureRegion{10, 20, 1920, 1080},
       "image/png", true, 1920, 1080, 10, 20},
      {"2561x1600 becomes 2560x1599", 2561, 1600, 1.0, 0, 0, std::nullopt, "image/jpeg", false,
       2560, 1599, 0, 0},
      {"2560x1600 is not resized", 2560, 1600, 1.0, 0, 0, std::nullopt, "image/jpeg", false, 2560,
       1600, 0, 0},
      {"1920x1080 whole screen is JPEG", 1920, 1080, 1.0, 0, 0, std::nullopt, "image/jpeg", false,
       1920, 1080, 0, 0},
      {"picture at another size than the monitor", 1920, 1080, 1.0, 960, 540,
       CaptureRegion{100, 100, 200, 100}, "image/png", true, 100, 50, 50, 50},
      {"failed scale query counts as 1", 1280, 800, std::nullopt, 0, 0,
       CaptureRegion{10, 10, 20, 30}, "image/png", true, 20, 30, 10, 10},
      {"halves round away from zero", 1280, 800, 2.5, 0, 0, CaptureRegion{1, 1, 3, 3}, "image/png",
       true, 8, 8, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    src.monitors = {monitor("M", c.mon_w, c.mon_h, c.scale)};
    src.image_w = c.img_w;
    src.image_h = c.img_h;
    auto shot = capture::capture_with(src, c.region);
    // Ends the whole test, not just this row, because the lines below dereference the result.
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_EQ(shot->mime_type, c.mime);
    EXPECT_EQ(shot->cropped, c.cropped);
    const std::string bytes = testing::payload_bytes(*shot);
    EXPECT_TRUE(std::string(c.mime) == "image/png" ? testing::is_png(bytes)
                                                   : testing::is_jpeg(bytes));
    auto img = decode_payload(*shot);
    EXPECT_EQ(img.width, c.out_w);
    EXPECT_EQ(img.height, c.out_h);
    // JPEG is lossy, so exact pixels are compared for PNG only. Two opposite corners fix both the
    // offset and the density: the first row must run from (200, 100) to (999, 399).
    if (std::string(c.mime) == "image/png" && img.width > 0) {
      EXPECT_EQ(pixel(img, 0, 0), pattern_at(c.left, c.top));
      EXPECT_EQ(pixel(img, img.width - 1, img.height - 1),
                pattern_at(c.left + img.width - 1, c.top + img.height - 1));
    }
  }
}

// A region that cannot be used is treated as no region, not as an error. The rows cover sizes
// below 1, coordinates outside 0 to 100000, wrong types, a missing key and values that are not
// objects. The result is a JPEG even at 640 x 480, since the small-picture PNG choice applies to
// regions.
TEST(CaptureRules, InvalidRegionsCaptureTheWholeScreen) {
  const char* payloads[] = {
      R"({"x": 0, "y": 0, "w": 0.5, "h": 10})",
      R"({"x": -1, "y": 0, "w": 10, "h": 10})",
      R"({"x": 0, "y": 100001, "w": 10, "h": 10})",
      R"({"x": "1", "y": 0, "w": 10, "h": 10})",
      R"({"x": 0, "y": 0, "w": 10})",
      R"({"x": 0, "y": 0, "w": 0, "h": 10})",
      R"([0, 0, 10, 10])",
      R"(null)",
      R"("region")",
      R"({"x": 0, "y": 0, "w": true, "h": 10})",
  };
  for (const char* text : payloads) {
    SCOPED_TRACE(text);
    const Json v = Json::parse(text);
    const auto region = parse_capture_region(v);
    EXPECT_FALSE(region.has_value());
    FakeSource src;
    src.monitors = {monitor("M", 640, 480)};
    auto shot = capture::capture_with(src, region);
    ASSERT_TRUE(shot.ok());
    EXPECT_FALSE(shot->cropped);
    EXPECT_EQ(shot->mime_type, "image/jpeg");
  }
}

// Both limits are inclusive, fractions are kept unrounded (2.5 stays 2.5) and unknown keys are
// ignored.
TEST(CaptureRules, ParseCaptureRegionAcceptsNumbersInRange) {
  struct Case {
    const char* text;
    CaptureRegion want;
  } cases[] = {
      {R"({"x": 0, "y": 0, "w": 1, "h": 1})", {0, 0, 1, 1}},
      {R"({"x": 100000, "y": 2.5, "w": 100000, "h": 1.0})", {100000, 2.5, 100000, 1}},
      {R"({"x": -0.0, "y": 7, "w": 3, "h": 4, "extra": "ignored"})", {0, 7, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_capture_region(Json::parse(c.text));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->x, c.want.x);
    // -0.0 == 0 holds, so the comparison above cannot tell them apart; the sign bit shows that
    // negative zero was normalised.
    EXPECT_FALSE(std::signbit(r->x));
    EXPECT_EQ(r->y, c.want.y);
    EXPECT_EQ(r->w, c.want.w);
    EXPECT_EQ(r->h, c.want.h);
  }
}

// Only a primary flag that is present and true counts, and the first such monitor wins; otherwise
// the first in the list is used. Errors from the source must arrive word for word, while an empty
// list and an empty picture get messages of their own.
TEST(CaptureRules, PrimaryMonitorChoiceAndFailures) {
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    std::optional<std::string> list_error, capture_error;
    const char* captured;  // nullptr: nothing captured
    const char* error;     // nullptr: success
  } cases[] = {
      {"first primary wins",
       {monitor("A", 64, 48, 1.0, false), monitor("B", 64, 48, 1.0, true),
        monitor("C", 64, 48, 1.0, true)},
       {},
       {},
       "B",
       nullptr},
      {"no primary: the first one",
       {monitor("A", 64, 48, 1.0, false), monitor("B", 64, 48, 1.0, false)},
       {},
       {},
       "A",
       nullptr},
      {"failed primary queries count as not primary",
       {monitor("A", 64, 48, 1.0, std::nullopt), monitor("B", 64, 48, 1.0, true)},
       {},
       {},
       "B",
       nullptr},
      {"no monitors", {}, {}, {}, nullptr, "No screen source available"},
      {"listing fails",
       {},
       std::string("Cannot open display :9"),
       {},
       nullptr,
       "Cannot open display :9"},
      {"capture fails",
       {monitor("A", 64, 48)},
       {},
       std::string("X11 GetImage failed (error 8)"),
       "A",
       "X11 GetImage failed (error 8)"},
      {"empty picture",
       {monitor("A", 0, 48)},
       {},
       {},
       "A",
       "Screen capture returned an empty image"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    src.monitors = c.monitors;
    src.list_error = c.list_error;
    src.capture_error = c.capture_error;
    auto shot = capture::capture_with(src, std::nullopt);
    // Building a std::string from nullptr is undefined, so the rows that expect no capture take
    // the other branch.
    if (c.captured)
      EXPECT_EQ(src.captured, std::string(c.captured));
    else
      EXPECT_FALSE(src.captured.has_value());
    if (c.error) {
      ASSERT_FALSE(shot.ok());
      EXPECT_EQ(shot.error(), c.error);
    } else {
      EXPECT_TRUE(shot.ok());
    }
  }
}

TEST(CaptureRules, EncodedFormats) {
  FakeSource src;
  src.monitors = {monitor("M", 320, 200)};
  auto png = capture::capture_with(src, CaptureRegion{0, 0, 32, 16});
  ASSERT_TRUE(png.ok());
  const std::string p = testing::payload_bytes(*png);
  // The bit depth sits at offset 24: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
  // then 4 each for width and height. The size check keeps both reads in range.
  ASSERT_GT(p.size(), 26u);
  EXPECT_EQ(static_cast<unsigned char>(p[24]), 8u);  // bit depth
  EXPECT_EQ(static_cast<unsigned char>(p[25]), 6u);  // colour type RGBA

  auto jpeg = capture::capture_with(src, std::nullopt);
  ASSERT_TRUE(jpeg.ok());
  const std::string j = testing::payload_bytes(*jpeg);
  EXPECT_TRUE(testing::jpeg_has_marker(j, 0xC0));   // baseline
  EXPECT_FALSE(testing::jpeg_has_marker(j, 0xC2));  // not progressive
  // The example luminance table scaled for quality 88: (entry * 24 + 50) / 100, zig-zag order.
  const int annex_k[] = {16, 11, 12, 14, 12, 10, 16, 14};
  const auto table = testing::first_jpeg_qtable(j);
  ASSERT_GE(table.size(), 8u);
  // The factor 24 is 200 - 2 * 88. For the first entry, (16 * 24 + 50) / 100 = 4 in integer
  // division; for 10 it is 2. The floor of 1 is there because a quantiser step of 0 is not valid.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table[i], std::max(1, (annex_k[i] * 24 + 50) / 100)) << i;
  EXPECT_EQ(Json::parse(dump_compact(screenshot_payload_json(*jpeg))).begin().key(), "base64");
  // Comparing the full text pins the key names, their order and the absence of spaces.
  EXPECT_EQ(dump_compact(screenshot_payload_json({"QQ==", true, "image/png"})),
            R"({"base64":"QQ==","cropped":true,"mimeType":"image/png"})");
}

// Casting NaN, -3.0 or 1e20 straight to a 32-bit unsigned is undefined in C++, so conv has to deal
// with the range before it converts. NaN and negatives give 0, and too large a value gives 2^32 -
// 1.
TEST(CaptureRules, ConvRoundsHalvesAwayAndClamps) {
  EXPECT_EQ(capture::conv(2.5), 3u);
  EXPECT_EQ(capture::conv(2.4999), 2u);
  EXPECT_EQ(capture::conv(-3.0), 0u);
  EXPECT_EQ(capture::conv(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(capture::conv(1e20), 4294967295u);
}

TEST(CaptureRules, CutOutputFromDesktopPicture) {
  // Two outputs side by side; the left one at scale 2 (1280 logical wide), the right at 1.
  std::vector<MonitorInfo> outs = {monitor("L", 2560, 1600, 2.0, std::nullopt),
                                   monitor("R", 1920, 1080, 1.0, std::nullopt)};
  // Positions here are logical: the left output ends at 2560 / 2 = 1280, not at 2560. Together the
  // two span 1280 + 1920 = 3200, the width of the picture below, so one logical pixel is one
  // picture pixel.
  outs[1].x = 1280;
  RgbaImage desktop = pattern(3200, 1600);  // bounding box 3200 x 1080 logical... at density 1
  auto left = capture::cut_output(desktop, outs, 0);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->width, 1280);
  EXPECT_EQ(left->height, 800);
  auto right = capture::cut_output(desktop, outs, 1);
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(right->width, 1920);
  // The blue byte proves the offset: x = 1280 gives 1280 >> 8 = 5, where a cut from the picture's
  // left edge would give 0.
  EXPECT_EQ(pixel(*right, 0, 0), pattern_at(1280, 0));
  // Alone in the list, the same output spans the picture's full width instead of 1280.
  auto only = capture::cut_output(desktop, {outs[0]}, 0);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->width, 3200);
}

// Where on the X server's root a region of the primary monitor lies: the part of the screen
// whose drawing a region's picture waits for.
TEST(CaptureRules, MonitorAreaOfARegion) {
  // The region is scaled first and the monitor's physical position added after: at scale 2 with
  // the monitor at y 100, y 20 becomes 100 + 40 = 140. What reaches past the monitor is cut off,
  // 1280 - 1200 = 80 wide, and a NaN width yields the whole monitor.
  struct Case {
    const char* name;
    int x, y, w, h;  // the monitor, physical pixels
    double scale;
    CaptureRegion region;
    capture::PixelRect want;
  };
  for (const Case& c : std::vector<Case>{
           {"at the origin", 0, 0, 1280, 800, 1.0, {540, 300, 200, 200}, {540, 300, 200, 200}},
           {"right of another monitor",
            1920,
            0,
            1280,
            800,
            1.0,
            {10, 20, 30, 40},
            {1930, 20, 30, 40}},
           {"at scale 2", 0, 100, 2560, 1600, 2.0, {10, 20, 30, 40}, {20, 140, 60, 80}},
           {"reaching past its edge",
            0,
            0,
            1280,
            800,
            1.0,
            {1200, 700, 500, 500},
            {1200, 700, 80, 100}},
           {"not a region", 0, 0, 1280, 800, 1.0, {0, 0, std::nan(""), 10}, {0, 0, 1280, 800}},
       }) {
    SCOPED_TRACE(c.name);
    MonitorInfo m = monitor("M", c.w, c.h, c.scale);
    m.x = c.x;
    m.y = c.y;
    const auto got = capture::monitor_area(c.region, m);
    // The extra parentheses are needed because the preprocessor would split the braced lists at
    // their commas.
    EXPECT_EQ((std::vector{got.left, got.top, got.width, got.height}),
              (std::vector{c.want.left, c.want.top, c.want.width, c.want.height}));
  }
}

}  // namespace
}  // namespace vantrelo
