// capture_screen on a real X server: an Xvfb of this test's own (so monitors and the root
// picture can be changed without disturbing other tests), with a known picture on the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/capture.hpp"
#include "image_check.hpp"

extern char** environ;

namespace vantrelo {
namespace {

using testing::decode_payload;
using testing::pixel;

struct Rgb {
  std::uint8_t r, g, b;
};
// Quadrants: red, green / blue, white.
Rgb quadrant_colour(int x, int y, int w, int h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!right && !bottom) return {255, 0, 0};
  if (right && !bottom) return {0, 255, 0};
  if (!right) return {0, 0, 255};
  return {255, 255, 255};
}

// Xvfb of one size on a display number it picks itself.
class OwnXvfb {
 public:
  OwnXvfb(int w, int h) : w_(w), h_(h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",           "-displayfd", fd.c_str(), "-screen", "0",
                          geometry.c_str(), "-nolisten",  "tcp",      nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~OwnXvfb() {
    if (conn_) xcb_disconnect(conn_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

  xcb_connection_t* conn() {
    if (!conn_) conn_ = xcb_connect(display_.c_str(), nullptr);
    return conn_;
  }
  xcb_screen_t* screen() { return xcb_setup_roots_iterator(xcb_get_setup(conn())).data; }

  // Paints the quadrant picture into a pixmap and makes it the root's background.
  void paint_quadrants() {
    xcb_connection_t* c = conn();
    xcb_screen_t* s = screen();
    xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pm, s->root, w_, h_);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pm, 0, nullptr);
    const int qx[] = {0, w_ / 2}, qy[] = {0, h_ / 2};
    for (int iy = 0; iy < 2; ++iy)
      for (int ix = 0; ix < 2; ++ix) {
        const Rgb col = quadrant_colour(qx[ix], qy[iy], w_, h_);
        const std::uint32_t pixel = (col.r << 16) | (col.g << 8) | col.b;  // TrueColor 24
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
        xcb_rectangle_t r{static_cast<int16_t>(qx[ix]), static_cast<int16_t>(qy[iy]),
                          static_cast<uint16_t>(ix ? w_ - w_ / 2 : w_ / 2),
                          static_cast<uint16_t>(iy ? h_ - h_ / 2 : h_ / 2)};
        xcb_poly_fill_rectangle(c, pm, gc, 1, &r);
      }
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXMAP, &pm);
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pm);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // sync
  }

  // A RandR 1.5 monitor of our own.
  void add_monitor(const char* name, int x, int y, int w, int h, bool primary) {
    xcb_connection_t* c = conn();
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    info.primary = primary;
    info.x = static_cast<int16_t>(x);
    info.y = static_cast<int16_t>(y);
    info.width = static_cast<uint16_t>(w);
    info.height = static_cast<uint16_t>(h);
    info.width_in_millimeters = 100;
    info.height_in_millimeters = 100;
    free(atom);
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_randr_set_monitor_checked(c, screen()->root, &info));
    EXPECT_EQ(err, nullptr);
    free(err);
  }

 private:
  int w_, h_;
  pid_t pid_ = 0;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
};

// Points DISPLAY at our server for the capture, and back afterwards.
class DisplayEnv {
 public:
  explicit DisplayEnv(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
  ~DisplayEnv() {
    if (old_)
      setenv("DISPLAY", old_->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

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
  expect_colour(pixel(img, 5, 5), {0, 255, 0}, 12);
  expect_colour(pixel(img, 5, 795), {255, 255, 255}, 12);

  auto corner = capture_screen(CaptureRegion{0, 0, 1, 1});
  ASSERT_TRUE(corner.ok()) << corner.error();
  EXPECT_EQ(corner->mime_type, "image/png");
  auto one = decode_payload(*corner);
  ASSERT_EQ(one.width, 1);
  ASSERT_EQ(one.height, 1);
  expect_colour(pixel(one, 0, 0), {0, 255, 0}, 0);
}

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

TEST(CaptureX11, NoDisplayFails) {
  DisplayEnv env(":none");
  auto shot = capture_screen(std::nullopt);
  ASSERT_FALSE(shot.ok());
  EXPECT_NE(shot.error().find("Cannot open display"), std::string::npos) << shot.error();
}

}  // namespace
}  // namespace vantrelo
