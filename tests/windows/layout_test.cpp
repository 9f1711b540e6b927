#include "windows/layout.hpp"

#include <gtest/gtest.h>

namespace vantrelo {
namespace {

const MonitorRect kFullHd{0, 0, 1920, 1080};

void expect_rect(const WindowRect& r, const WindowRect& e) {
  EXPECT_DOUBLE_EQ(r.x, e.x);
  EXPECT_DOUBLE_EQ(r.y, e.y);
  EXPECT_DOUBLE_EQ(r.width, e.width);
  EXPECT_DOUBLE_EQ(r.height, e.height);
}

TEST(Layout, ClampToMonitor) {
  struct Case {
    WindowRect in;
    std::optional<MonitorRect> monitor;
    WindowRect out;
  };
  const Case cases[] = {
      {{100, 100, 800, 66}, kFullHd, {100, 100, 800, 66}},
      {{5000, -300, 980, 780}, kFullHd, {940, 0, 980, 780}},
      {{-50, 2000, 800, 640}, kFullHd, {0, 440, 800, 640}},
      {{10, 10, 3000, 2000}, kFullHd, {0, 0, 1920, 1080}},
      {{100, 100, 800, 66}, MonitorRect{1920, 0, 1280, 1024}, {1920, 100, 800, 66}},
      {{5000, -300, 980, 780}, std::nullopt, {5000, -300, 980, 780}},
  };
  for (const auto& c : cases) expect_rect(clamp_to_monitor(c.in, c.monitor), c.out);
}

TEST(Layout, SetupStage) {
  struct Case {
    const char* stage;
    std::optional<MonitorRect> monitor;
    std::optional<double> scale;
    std::optional<shell::Size> physical_inner;
    std::optional<shell::Size> resize;
  };
  const Case cases[] = {
      {"gate", kFullHd, 1.0, shell::Size{980, 780}, shell::Size{520, 660}},
      {"setup", kFullHd, 1.0, shell::Size{520, 660}, shell::Size{980, 780}},
      {"Gate", kFullHd, 1.0, shell::Size{520, 660}, shell::Size{980, 780}},
      {"", kFullHd, 1.0, shell::Size{520, 660}, shell::Size{980, 780}},
      // Already the size (within one pixel): nothing to do.
      {"gate", kFullHd, 1.0, shell::Size{520, 660}, std::nullopt},
      {"gate", kFullHd, 1.0, shell::Size{520.9, 659.1}, std::nullopt},
      {"gate", kFullHd, 1.0, shell::Size{521, 660}, shell::Size{520, 660}},
      // Physical pixels are divided by the scale once.
      {"gate", kFullHd, 2.0, shell::Size{1040, 1320}, std::nullopt},
      {"setup", kFullHd, 2.0, shell::Size{980, 780}, shell::Size{980, 780}},
      // No scale known counts as 1; no size known always resizes.
      {"gate", kFullHd, std::nullopt, shell::Size{520, 660}, std::nullopt},
      {"gate", kFullHd, 1.0, std::nullopt, shell::Size{520, 660}},
      // A small monitor limits the size.
      {"setup", MonitorRect{0, 0, 900, 700}, 1.0, shell::Size{520, 660}, shell::Size{900, 700}},
      {"setup", std::nullopt, 1.0, shell::Size{520, 660}, shell::Size{980, 780}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto r = setup_stage_resize(c.stage, c.monitor, c.scale, c.physical_inner);
    ASSERT_EQ(r.has_value(), c.resize.has_value());
    if (r) {
      EXPECT_DOUBLE_EQ(r->width, c.resize->width);
      EXPECT_DOUBLE_EQ(r->height, c.resize->height);
    }
  }
  auto centre = centred_position({520, 660}, kFullHd);
  EXPECT_DOUBLE_EQ(centre.x, 700);
  EXPECT_DOUBLE_EQ(centre.y, 210);
}

TEST(Layout, OverlayExpanded) {
  struct Case {
    const char* name;
    bool expanded;
    Json setting;
    shell::Point outer;
    shell::Size inner;
    double scale;
    WindowRect out;
  };
  const Case cases[] = {
      {"collapsed", false, Json(480), {560, 24}, {800, 640}, 1, {560, 24, 800, 66}},
      {"no setting", true, Json(), {560, 24}, {800, 66}, 1, {560, 24, 800, 640}},
      {"66 is not above 66", true, Json(66), {560, 24}, {800, 66}, 1, {560, 24, 800, 640}},
      {"67", true, Json(67), {560, 24}, {800, 66}, 1, {560, 24, 800, 67}},
      {"float", true, Json(480.5), {560, 24}, {800, 66}, 1, {560, 24, 800, 480.5}},
      {"text", true, Json("480"), {560, 24}, {800, 66}, 1, {560, 24, 800, 640}},
      {"moved up to fit", true, Json(), {560, 914}, {800, 66}, 1, {560, 440, 800, 640}},
      {"scale 2", true, Json(), {1120, 48}, {1600, 132}, 2, {560, 24, 800, 640}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rect(overlay_expanded_rect(c.expanded, c.setting, c.outer, c.inner, c.scale, kFullHd),
                c.out);
  }
}

TEST(Layout, TranscriptPanel) {
  struct Case {
    const char* name;
    bool open;
    shell::Size inner;
    double current;
    std::optional<MonitorRect> monitor;
    std::optional<std::pair<double, double>> width_and_panel;  // nullopt: refused
  };
  const Case cases[] = {
      {"open", true, {800, 66}, 0, kFullHd, std::pair{1132.0, 332.0}},
      {"close", false, {1132, 66}, 332, kFullHd, std::pair{800.0, 0.0}},
      {"open twice", true, {1132, 66}, 332, kFullHd, std::pair{1132.0, 332.0}},
      {"close when closed", false, {800, 66}, 0, kFullHd, std::pair{800.0, 0.0}},
      {"monitor too narrow", true, {800, 66}, 0, MonitorRect{0, 0, 1000, 800}, std::nullopt},
      {"cut by one pixel at most",
       true,
       {800, 66},
       0,
       MonitorRect{0, 0, 1131, 800},
       std::pair{1131.0, 331.0}},
      {"no monitor", true, {800, 66}, 0, std::nullopt, std::pair{1132.0, 332.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = transcript_panel_plan(c.open, {0, 24}, c.inner, 1, c.current, 0, c.monitor);
    ASSERT_EQ(plan.has_value(), c.width_and_panel.has_value());
    if (plan) {
      EXPECT_DOUBLE_EQ(plan->rect.width, c.width_and_panel->first);
      EXPECT_DOUBLE_EQ(plan->panel_width, c.width_and_panel->second);
      EXPECT_DOUBLE_EQ(plan->rect.height, c.inner.height);
    }
  }
  // An overlay near the right edge moves left so the column fits, and closing the column puts
  // it back where it stood: [open, x before, width before, panel, shift before] -> [x, width,
  // shift].
  struct Move {
    const char* name;
    bool open;
    double x, width, panel, shift;
    double out_x, out_width, out_shift;
  };
  const Move moves[] = {
      {"open near the edge", true, 1100, 800, 0, 0, 1920 - 1132, 1132, 1100 - (1920 - 1132)},
      {"open again", true, 788, 1132, 332, 312, 788, 1132, 312},
      {"close", false, 788, 1132, 332, 312, 1100, 800, 0},
      {"moved by the user while open", false, 500, 1132, 332, 312, 812, 800, 0},
      {"room enough: no shift", true, 100, 800, 0, 0, 100, 1132, 0},
      {"close without a shift", false, 100, 1132, 332, 0, 100, 800, 0},
      {"the edge still holds it on close", false, 1700, 1132, 332, 312, 1120, 800, 0},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    auto plan =
        transcript_panel_plan(m.open, {m.x, 24}, {m.width, 66}, 1, m.panel, m.shift, kFullHd);
    ASSERT_TRUE(plan);
    EXPECT_DOUBLE_EQ(plan->rect.x, m.out_x);
    EXPECT_DOUBLE_EQ(plan->rect.width, m.out_width);
    EXPECT_DOUBLE_EQ(plan->shift, m.out_shift);
  }
}

TEST(Layout, RegionBounds) {
  struct Case {
    const char* json;
    std::optional<WindowRect> out;
  };
  const Case cases[] = {
      {R"({"x": 10, "y": 20, "width": 300, "height": 200})", WindowRect{10, 20, 300, 200}},
      {R"({"x": 10.5, "y": -20, "width": 300.25, "height": 2e2})",
       WindowRect{10.5, -20, 300.25, 200}},
      {R"({"x": 10, "y": 10, "width": 300})", std::nullopt},
      {R"({"x": "10", "y": 10, "width": 300, "height": 200})", std::nullopt},
      {R"({"x": null, "y": 10, "width": 300, "height": 200})", std::nullopt},
      {R"([10, 10, 300, 200])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_region_bounds(Json::parse(c.json));
    ASSERT_EQ(r.has_value(), c.out.has_value());
    if (r) expect_rect(*r, *c.out);
  }
}

}  // namespace
}  // namespace vantrelo
