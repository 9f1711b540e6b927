#pragma once
// Input and pictures on headless mutter, through its own services on the session bus: a remote
// desktop session (keysyms, the pointer's buttons, absolute motion over a screen cast of the
// monitor) and that screen cast's PipeWire stream, one frame of which is a picture.
#include <filesystem>
#include <memory>
#include <string_view>

namespace vantrelo::testing {

class MutterRemote {
 public:
  MutterRemote();
  ~MutterRemote();
  MutterRemote(const MutterRemote&) = delete;
  MutterRemote& operator=(const MutterRemote&) = delete;

  bool ok() const;
  // Monitor pixels from its top-left corner.
  bool move_to(int x, int y);
  bool button(bool pressed);
  bool keysym(unsigned keysym, bool pressed);
  // One frame of the monitor as a PNG.
  bool picture(const std::filesystem::path& png);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The X keysym of a key name of xdotool's syntax ("Return", "Tab", "alt", "a"), 0 if unknown.
unsigned keysym_of(std::string_view name);

}  // namespace vantrelo::testing
