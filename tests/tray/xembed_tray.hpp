#pragma once
// A small XEmbed system tray of the tests' own, as an X11 panel's notification area: it holds
// the screen's tray selection, tells clients it is there, and takes every icon that asks to
// dock into a row of 24 x 24 cells of its own window. It runs on its own X connection and
// thread.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrelo::testing {

class XembedTray {
 public:
  // The tray's window, at (x, y) on the screen.
  XembedTray(int x, int y);
  ~XembedTray();
  XembedTray(const XembedTray&) = delete;
  XembedTray& operator=(const XembedTray&) = delete;

  bool ok() const { return ok_; }
  // The icon windows docked so far, in order.
  std::vector<std::uint32_t> docked() const;
  // The screen point at the middle of the n-th icon's cell.
  std::pair<int, int> cell_center(std::size_t n) const { return {x_ + 24 * int(n) + 12, y_ + 12}; }

 private:
  void run();

  int x_, y_;
  bool ok_ = false;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t opcode_ = 0;
  int wake_fd_ = -1;
  mutable std::mutex lock_;
  std::vector<std::uint32_t> docked_;
  std::thread thread_;
};

}  // namespace vantrelo::testing
