#pragma once
// An Xvfb of the test's own (so monitors and the root picture can be changed without disturbing
// other tests sharing the session's display), with a known picture on the root window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "capture/quadrants.hpp"

extern char** environ;

namespace vantrelo::testing {

// Xvfb of one size on a display number it picks itself.
class OwnXvfb {
 public:
  OwnXvfb(int w, int h) : w_(w), h_(h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
    const std::string fd = std::to_string(fds[1]);
    // -noreset: a client that connects while the server resets after its last client left is
    // refused.
    const char* argv[] = {"Xvfb",           "-displayfd", fd.c_str(), "-screen",  "0",
                          geometry.c_str(), "-nolisten",  "tcp",      "-noreset", nullptr};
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
  ~OwnXvfb() { stop(); }
  // Ends the server now (a process that leaves through _exit runs no destructors).
  void stop() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  const std::string& display() const { return display_; }

  xcb_connection_t* conn() {
    if (!conn_) conn_ = xcb_connect(display_.c_str(), nullptr);
    return conn_;
  }
  xcb_screen_t* screen() { return xcb_setup_roots_iterator(xcb_get_setup(conn())).data; }

  // Paints the quadrant picture into a pixmap and makes it the root's background. `publish`
  // also names the pixmap in _XROOTPMAP_ID, where a compositing manager reads the root's
  // picture from, and keeps it for as long as the connection lives.
  void paint_quadrants(bool publish = false) {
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
    if (publish) {
      const char name[] = "_XROOTPMAP_ID";
      auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
      if (atom) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, s->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1,
                            &pm);
        free(atom);
      }
    } else {
      xcb_free_pixmap(c, pm);
    }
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
    // Sent by hand: libxcb-randr's xcb_randr_set_monitor leaves one of its padding parts
    // unset and aborts at random.
    xcb_randr_set_monitor_request_t head{};
    head.window = screen()->root;
    iovec parts[4];
    parts[2].iov_base = &head;
    parts[2].iov_len = sizeof(head);
    parts[3].iov_base = &info;
    parts[3].iov_len = sizeof(info);
    xcb_protocol_request_t req{};
    req.count = 2;
    req.ext = &xcb_randr_id;
    req.opcode = XCB_RANDR_SET_MONITOR;
    req.isvoid = 1;
    xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &req)};
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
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

}  // namespace vantrelo::testing
