// Screen capture in the overlay of the real program under a Wayland compositor (headless sway,
// run by tests/capture/wayland_session.sh, pictures through wlr-screencopy): the shortcut's and
// the menu's pictures land in the composer, a region dragged out is a picture of what lies under
// it, region mode ends by Escape and by an empty picture event, and a tooltip of the bar goes
// when the selector opens (the pointer is the test's own, through the virtual pointer protocol).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "capture/image_check.hpp"
#include "capture/quadrants.hpp"
#include "e2e/wayland_pointer.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "token/token_store.hpp"
#include "tray/tray.hpp"
#include "util/base64.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;

// Whether a tooltip of this process is on screen (GTK draws each in a popup window of its own).
bool tooltip_showing() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* win = GTK_WINDOW(l->data);
    if (gtk_window_get_type_hint(win) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
        gtk_widget_get_mapped(GTK_WIDGET(win)))
      shown = true;
  }
  g_list_free(all);
  return shown;
}

// The output's background: far from every colour of the overlay.
const std::vector<std::uint8_t> kBackground{0x12, 0xab, 0x34, 255};

class OverlayCaptureWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under wayland_session.sh";
    ASSERT_EQ(std::system("swaymsg 'output * bg #12ab34 solid_color' >/dev/null"), 0);
    auto& app = PageApp::get();
    ASSERT_NO_FATAL_FAILURE(testing::start_overlay_session(app));
  }

  void SetUp() override {
    page("pendingImages = []; refreshPendingAttachmentsUI(); return null;");
    app.clear_console("overlay");
  }
  void TearDown() override { EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{}); }

  Json page(const std::string& script) { return app.run("overlay", script); }
  bool page_until(const std::string& e, std::chrono::milliseconds t = testing::test_time_left()) {
    return app.wait_for("overlay", e, t);
  }

  capture::RgbaImage picture(int i, const std::string& name = "Screenshot",
                             const std::string& mime_type = "image/jpeg") {
    Json p = page("const p = pendingImages[" + std::to_string(i) +
                  "]; return p && [p.name, p.mimeType, p.base64];");
    if (!p.is_array()) {
      ADD_FAILURE() << "no picture " << i;
      return {};
    }
    EXPECT_EQ(p[0], name);
    EXPECT_EQ(p[1], mime_type);
    auto bytes = base64_decode(p[2].get<std::string>());
    if (!bytes) return {};
    auto img = capture::decode_image_bytes(*bytes);
    EXPECT_TRUE(img.ok());
    return img.ok() ? *img : capture::RgbaImage{};
  }

  bool near_background(const capture::RgbaImage& img, int x, int y) {
    auto px = testing::pixel(img, x, y);
    for (int c = 0; c < 3; ++c) {
      if (std::abs(px[c] - kBackground[c]) > 24) return false;
    }
    return true;
  }

  PageApp& app = PageApp::get();
};

TEST_F(OverlayCaptureWayland, TheShortcutAndTheMenuPutTheScreenInTheComposer) {
  run_tray_action(app.state(), "capture");
  ASSERT_TRUE(page_until("pendingImages.length === 1"));
  app.click("overlay", "#cmp-screenshot");
  app.click("overlay", "[data-action=screenshot-full]");
  ASSERT_TRUE(page_until("pendingImages.length === 2"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto img = picture(i);
    ASSERT_EQ(img.width, 1280);
    ASSERT_EQ(img.height, 800);
    // The bottom corners are the output's own background.
    EXPECT_TRUE(near_background(img, 10, 790));
    EXPECT_TRUE(near_background(img, 1270, 790));
  }
  EXPECT_TRUE(page_until("document.getElementById('status-text').textContent === 'Ready'"));
  app.snapshot("overlay", "wayland-pictures");
}

TEST_F(OverlayCaptureWayland, RegionModeEndsByEscapeAndByAnEmptyPicture) {
  // GDK names no primary monitor on Wayland; the selection needs the native side to name one.
  if (page("return await Vantrelo.getPrimaryDisplay();").is_null()) {
    GTEST_SKIP() << "no primary display is reported on this Wayland session";
  }
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Escape" : "empty picture");
    app.click("overlay", "#cmp-screenshot");
    app.click("overlay", "[data-action=screenshot-select]");
    ASSERT_TRUE(
        page_until("document.body.classList.contains('region-mode') &&"
                   " !document.getElementById('region-selector').hidden"));
    if (escape) {
      app.key("overlay", "", "Escape");
    } else {
      // As if the region's capture had been asked for and its picture came empty.
      page("pendingRegionCrop = {x: 0, y: 0, w: 50, h: 50}; return null;");
      emit_to_window(app.state(), "overlay", "vantrelo:screenshotResult", Json{{"base64", ""}});
    }
    EXPECT_TRUE(
        page_until("!document.body.classList.contains('region-mode') &&"
                   " document.getElementById('region-selector').hidden &&"
                   " pendingRegionCrop === null"));
    EXPECT_FALSE(app.calls("vantrelo:exitRegionCapture").empty());
  }
  EXPECT_EQ(page("return pendingImages.length;"), 0);
}

// The output's background set to the screen's quadrants, as a PNG swaybg stretches over it.
// Restored to the plain colour at the end.
class QuadrantsBackground {
 public:
  explicit QuadrantsBackground(const std::filesystem::path& png) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const auto c = testing::quadrant_colour(x, y, kWidth, kHeight);
        guchar* p = px + y * stride + x * 3;
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      }
    ok_ = gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    // The compositor runs as another user: the picture is for all to read.
    ok_ = ok_ && std::system(("chmod a+r '" + png.string() + "' && swaymsg 'output * bg " +
                              png.string() + " stretch' >/dev/null")
                                 .c_str()) == 0;
  }
  ~QuadrantsBackground() {
    EXPECT_EQ(std::system("swaymsg 'output * bg #12ab34 solid_color' >/dev/null"), 0);
  }
  bool ok() const { return ok_; }
  static constexpr int kWidth = 1280, kHeight = 800;

 private:
  bool ok_ = false;
};

// A region dragged out over the output is a picture of what lies under it, the output's own
// background, and nothing of the bar's surface that covers the output while the user selects.
TEST_F(OverlayCaptureWayland, ADraggedRegionIsOfWhatLiesUnderIt) {
  if (page("return await Vantrelo.getPrimaryDisplay();").is_null()) {
    GTEST_SKIP() << "no primary display is reported on this Wayland session";
  }
  QuadrantsBackground background(app.output_dir() / "quadrants-background.png");
  ASSERT_TRUE(background.ok());
  // The background is drawn once the output shows it in its corners (the bar lies at the top).
  ASSERT_TRUE(app.pump_until([] {
    auto shot = capture_screen(std::nullopt);
    if (!shot) return false;
    const auto img = testing::decode_payload(*shot);
    if (img.width != QuadrantsBackground::kWidth) return false;
    for (const auto& [x, y] : {std::pair{20, 780}, {1260, 780}})
      for (int c = 0; c < 3; ++c) {
        const auto want = testing::quadrant_colour(x, y, img.width, img.height);
        const int channel = c == 0 ? want.r : c == 1 ? want.g : want.b;
        if (std::abs(testing::pixel(img, x, y)[c] - channel) > 24) return false;
      }
    return true;
  })) << "the output never showed its new background";
  testing::WaylandPointer pointer;
  ASSERT_TRUE(pointer.ok()) << "no virtual pointer on this compositor";
  page("captureScreenToComposer('select'); return null;");
  ASSERT_TRUE(
      page_until("document.body.classList.contains('region-mode') && innerWidth === 1280 &&"
                 " innerHeight === 800 && !document.getElementById('region-selector').hidden"));
  ASSERT_TRUE(pointer.move_to(540, 300));
  ASSERT_TRUE(pointer.button(true));
  ASSERT_TRUE(pointer.move_to(640, 400));
  ASSERT_TRUE(pointer.move_to(740, 500));
  ASSERT_TRUE(pointer.button(false));
  ASSERT_TRUE(page_until("pendingImages.length === 1"));
  const auto img = picture(0, "Region Screenshot", "image/png");
  ASSERT_EQ(img.width, 200);
  ASSERT_EQ(img.height, 200);
  // The quadrants to the pixel, their edges where they are on the output; not at the corner
  // where the drag ended, where this compositor draws the pointer into its frames.
  for (const int x : {0, 99, 100, 180})
    for (const int y : {0, 99, 100, 180}) {
      const auto want = testing::quadrant_colour(540 + x, 300 + y, 1280, 800);
      EXPECT_EQ(testing::pixel(img, x, y), (std::vector<std::uint8_t>{want.r, want.g, want.b, 255}))
          << "at " << x << "," << y;
    }
  EXPECT_TRUE(page_until("!document.body.classList.contains('region-mode')"));
  app.snapshot("overlay", "wayland-region-picture");
}

// A tooltip shown on the bar is taken down when the region selector opens: the compositor
// sends no pointer event when the surface changes under a still pointer, so it would stay drawn
// over the display the user is selecting on.
TEST_F(OverlayCaptureWayland, TheBarsTooltipGoesWhenTheSelectorOpens) {
  if (page("return await Vantrelo.getPrimaryDisplay();").is_null()) {
    GTEST_SKIP() << "no primary display is reported on this Wayland session";
  }
  testing::WaylandPointer pointer;
  ASSERT_TRUE(pointer.ok()) << "no virtual pointer on this compositor";
  page(
      "setStatus('idle', 'Saved notes.txt to ~/Downloads'); window.__at = null; window.__moves = "
      "[];"
      "addEventListener('mousemove', (e) => { window.__at = [Math.round(e.clientX), "
      "Math.round(e.clientY)]; window.__moves.push(window.__at); });"
      " return null;");
  // Where the bar's page lies on the output: a point of the bar against where the page saw it,
  // once two moves give the same answer (a motion the compositor sent before them, from the
  // pointer's earlier place, may reach the page first, and the page may see a few as one).
  auto offset_after_move = [&](int px, int py) {
    const std::string seen_before = dump_compact(page("return window.__moves.length;"));
    EXPECT_TRUE(pointer.move_to(px, py));
    EXPECT_TRUE(page_until("window.__moves.length > " + seen_before));
    // The page's moves stop coming: the last one it saw is this move's.
    std::string seen = dump_compact(page("return window.__moves.length;"));
    for (int same = 0; same < 3;) {
      app.pump(std::chrono::milliseconds(100));
      const std::string now = dump_compact(page("return window.__moves.length;"));
      same = now == seen ? same + 1 : 0;
      seen = now;
    }
    Json m = page("return window.__moves[window.__moves.length - 1];");
    return std::make_pair(px - m[0].get<int>(), py - m[1].get<int>());
  };
  auto offset = offset_after_move(640, 40);
  for (int i = 1; i < 10; ++i) {
    auto again = offset_after_move(640 + 7 * i, 40 + (i % 2));
    if (again == offset) break;
    offset = again;
  }
  Json pill = page(
      "const r = document.getElementById('status-pill').getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  const int x = offset.first + pill[0].get<int>();
  const int y = offset.second + pill[1].get<int>();
  // Into the pill, and still there: its tooltip shows.
  ASSERT_TRUE(pointer.move_to(x - 20, y))
      << "the pill at " << x << "," << y << " on the output; the page saw the moves at "
      << page("return window.__moves;") << ", the pill in the page at " << pill;
  ASSERT_TRUE(pointer.move_to(x, y));
  ASSERT_TRUE(app.pump_until([] { return tooltip_showing(); }))
      << "no tooltip on the pill: the page saw the pointer at " << page("return window.__at;");
  // The selector opens without the pointer moving (from the page, as the menu's item does).
  page("captureScreenToComposer('select'); return null;");
  ASSERT_TRUE(
      page_until("document.body.classList.contains('region-mode') &&"
                 " !document.getElementById('region-selector').hidden"));
  EXPECT_TRUE(app.pump_until([] { return !tooltip_showing(); }))
      << "the tooltip stayed over the selector";
  app.pump(500ms);
  EXPECT_FALSE(tooltip_showing());
  app.key("overlay", "", "Escape");
  EXPECT_TRUE(page_until("!document.body.classList.contains('region-mode')"));
}

}  // namespace
}  // namespace vantrelo
