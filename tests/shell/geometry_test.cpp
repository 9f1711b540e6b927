// Where the windows open and what of the overlay's geometry is remembered.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "windows/geometry.hpp"

namespace vantrelo {
namespace {

// Checks the arithmetic that places the setup and overlay windows on a monitor and turns the
// overlay's live geometry back into bounds to save. Both placement functions take saved JSON
// bounds and an optional monitor, and their results go through one shared comparison in which
// missing coordinates mean a centred window. Reading a saved position, computing the bounds to
// save and scaling a monitor to logical pixels are tested on their own. All of it is plain
// calculation on values, so no window is opened.
const MonitorRect kFullHd{0, 0, 1920, 1080};

struct Placement {
  double width, height;
  std::optional<double> x, y;
};

// x and y are compared as optionals, so an absent coordinate matches only an absent one and never
// 0.
void expect_placement(const WindowPlacement& got, const Placement& want, const std::string& what) {
  EXPECT_DOUBLE_EQ(got.width, want.width) << what;
  EXPECT_DOUBLE_EQ(got.height, want.height) << what;
  EXPECT_EQ(got.x, want.x) << what;
  EXPECT_EQ(got.y, want.y) << what;
}

TEST(Geometry, SetupWindow) {
  struct Case {
    std::string what;
    Json bounds;
    std::optional<MonitorRect> monitor;
    Placement want;
  };
  // The position is clamped so the whole window stays on the monitor: x 5000 becomes 1920 - 980 =
  // 940 and y -300 becomes 0. The size shrinks first where the monitor is smaller, as with 900 x
  // 700. The limits start at the monitor's own origin, hence 1920, 100 for the second one. A
  // position counts only when both coordinates are numbers, and without a monitor it is used
  // unclamped.
  const Case cases[] = {
      {"off-screen saved position is pulled in",
       Json{{"x", 5000}, {"y", -300}},
       kFullHd,
       {980, 780, 940, 0}},
      {"saved position inside stays", Json{{"x", 10.5}, {"y", 20}}, kFullHd, {980, 780, 10.5, 20}},
      {"narrow monitor", Json{{"x", 0}, {"y", 0}}, MonitorRect{0, 0, 900, 700}, {900, 700, 0, 0}},
      {"monitor not at the origin",
       Json{{"x", 0}, {"y", 0}},
       MonitorRect{1920, 100, 1280, 1024},
       {980, 780, 1920, 100}},
      {"x without y is centred", Json{{"x", 100}}, kFullHd, {980, 780, std::nullopt, std::nullopt}},
      {"nothing saved is centred", Json(), kFullHd, {980, 780, std::nullopt, std::nullopt}},
      {"text coordinates do not count",
       Json{{"x", "1"}, {"y", 2}},
       kFullHd,
       {980, 780, std::nullopt, std::nullopt}},
      {"no monitor: saved values as they are",
       Json{{"x", 5000}, {"y", -300}},
       std::nullopt,
       {980, 780, 5000, -300}},
  };
  for (const auto& c : cases)
    expect_placement(setup_window_placement(c.bounds, c.monitor), c.want, c.what);
}

TEST(Geometry, OverlayWindow) {
  struct Case {
    std::string what;
    Json bounds;
    std::optional<MonitorRect> monitor;
    Placement want;
  };
  // Without a full saved position the bar is centred across and sits 24 below the top: (1920 -
  // 800) / 2 = 560, and on the second monitor 1920 + (1280 - 800) / 2 = 2160. Width is held
  // between 700 and the monitor's width, so 500 becomes 700 and 3000 becomes 1920. Height is 66
  // whatever was saved, which makes the lowest y 1080 - 66 = 1014.
  const Case cases[] = {
      {"default place is top centre", Json(), kFullHd, {800, 66, 560, 24}},
      {"narrow saved width is raised", Json{{"width", 500}}, kFullHd, {700, 66, 610, 24}},
      {"text width gives the default", Json{{"width", "900"}}, kFullHd, {800, 66, 560, 24}},
      {"saved height is ignored",
       Json{{"width", 1000}, {"height", 480}},
       kFullHd,
       {1000, 66, 460, 24}},
      {"saved position clamped",
       Json{{"x", 1900}, {"y", 2000}, {"width", 800}},
       kFullHd,
       {800, 66, 1120, 1014}},
      {"width beyond the monitor", Json{{"width", 3000}}, kFullHd, {1920, 66, 0, 24}},
      {"y without x is top centre", Json{{"y", 300}}, kFullHd, {800, 66, 560, 24}},
      {"no monitor and nothing saved is centred",
       Json(),
       std::nullopt,
       {800, 66, std::nullopt, std::nullopt}},
      {"second monitor", Json(), MonitorRect{1920, 0, 1280, 1024}, {800, 66, 2160, 24}},
  };
  for (const auto& c : cases)
    expect_placement(overlay_window_placement(c.bounds, c.monitor), c.want, c.what);
}

TEST(Geometry, SavedPositionReadsNumbersOnly) {
  auto p = read_saved_position(Json{{"x", 3}, {"y", -2.5}});
  EXPECT_EQ(p.x, 3.0);
  EXPECT_EQ(p.y, -2.5);
  // A boolean or null is not converted to 0 or 1; the coordinate is simply absent.
  auto q = read_saved_position(Json{{"x", true}, {"y", nullptr}});
  EXPECT_FALSE(q.x);
  EXPECT_FALSE(q.y);
  EXPECT_FALSE(read_saved_position(Json::array({1, 2})).x);
  // The largest unsigned 64-bit integer: it must arrive as a large double and not wrap to a
  // negative number.
  auto big = read_saved_position(Json{{"x", 18446744073709551615ull}});
  ASSERT_TRUE(big.x);
  EXPECT_DOUBLE_EQ(*big.x, 18446744073709551615.0);
}

TEST(Geometry, OverlayBoundsToSave) {
  struct Case {
    std::string what;
    double x, y, width, height, scale, panel, shift;
    bool expanded;
    Json bounds;
    std::optional<double> expanded_height;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Pixels are divided by the scale, the transcript column's width is taken off and its shift is
  // added back to x: 1132 - 332 = 800 and 148 + 92 = 240. An expanded height is reported only when
  // the overlay is expanded and taller than the bar, so 480 counts and 66 does not. In the last
  // case scale 0 gives infinities and, for 0 / 0, NaN; each is stored as null.
  const Case cases[] = {
      {"plain", 100, 50, 800, 66, 1, 0, 0, false,
       Json{{"height", 66.0}, {"width", 800.0}, {"x", 100.0}, {"y", 50.0}}, std::nullopt},
      {"transcript column subtracted", 100, 50, 1132, 66, 1, 332, 0, false,
       Json{{"height", 66.0}, {"width", 800.0}, {"x", 100.0}, {"y", 50.0}}, std::nullopt},
      {"the column's shift given back", 148, 50, 1132, 66, 1, 332, 92, false,
       Json{{"height", 66.0}, {"width", 800.0}, {"x", 240.0}, {"y", 50.0}}, std::nullopt},
      {"scale 2", 200, 100, 1600, 960, 2, 0, 0, true,
       Json{{"height", 480.0}, {"width", 800.0}, {"x", 100.0}, {"y", 50.0}}, 480.0},
      {"expanded bar height is not stored", 0, 0, 800, 66, 1, 0, 0, true,
       Json{{"height", 66.0}, {"width", 800.0}, {"x", 0.0}, {"y", 0.0}}, std::nullopt},
      {"tall but not expanded", 0, 0, 800, 480, 1, 0, 0, false,
       Json{{"height", 480.0}, {"width", 800.0}, {"x", 0.0}, {"y", 0.0}}, std::nullopt},
      {"not finite is null", inf, 0, 800, 66, 0, 0, 0, false,
       Json{{"height", nullptr}, {"width", nullptr}, {"x", nullptr}, {"y", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got =
        overlay_bounds_to_save(c.x, c.y, c.width, c.height, c.scale, c.panel, c.shift, c.expanded);
    EXPECT_EQ(got.overlay_bounds, c.bounds) << c.what;
    EXPECT_EQ(got.expanded_height, c.expanded_height) << c.what;
  }
}

TEST(Geometry, MonitorInLogicalPixels) {
  auto m = logical_monitor_rect(0, 0, 3840, 2160, 2);
  EXPECT_DOUBLE_EQ(m.width, 1920);
  EXPECT_DOUBLE_EQ(m.height, 1080);
  // A fractional scale is not rounded, and the origin is divided like the size: 2560 / 1.5 is
  // about 1706.67 for both.
  auto odd = logical_monitor_rect(2560, 0, 2560, 1440, 1.5);
  EXPECT_DOUBLE_EQ(odd.x, 2560 / 1.5);
  EXPECT_DOUBLE_EQ(odd.width, 2560 / 1.5);
}

}  // namespace
}  // namespace vantrelo
