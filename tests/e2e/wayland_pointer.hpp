#pragma once
// A pointer of the test's own on a wlroots compositor's seat (the virtual pointer protocol), for
// the roads under headless sway, which has no input devices: moves to a place of the output,
// presses and releases the left button.
#include <memory>

namespace vantrelo::testing {

class WaylandPointer {
 public:
  // On WAYLAND_DISPLAY; ok() is false when it or the protocol is missing.
  WaylandPointer();
  ~WaylandPointer();
  WaylandPointer(const WaylandPointer&) = delete;
  WaylandPointer& operator=(const WaylandPointer&) = delete;

  bool ok() const;
  // Output pixels from the top-left corner of the (first) output.
  bool move_to(int x, int y);
  bool button(bool pressed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrelo::testing
