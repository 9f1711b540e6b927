#pragma once
// Stand-ins for what the desktop and the shell provide, for tests that run channel handlers
// without them.
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace vantrelo::testing {

// A stand-in "xdg-open" first on PATH that writes each target it is given on a line of its
// log and then ends with `exit_status` (3, "no method available", is what the real one ends
// with where nothing can open the target); PATH is restored when it goes. Change PATH only
// while no other thread reads it.
class RecordingOpener {
 public:
  // Uses dir/bin and dir/opened.
  explicit RecordingOpener(const std::filesystem::path& dir, int exit_status = 0);
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  const std::filesystem::path& log() const { return log_; }
  // The targets so far, in order: whole lines only (the stand-in may be writing one now).
  std::vector<std::string> opened() const;
  // Waits until at least `n` targets were written (or the deadline passed); the targets so far.
  std::vector<std::string> wait_opened(std::size_t n = 1,
                                       std::chrono::milliseconds timeout = test_time_left()) const;

 private:
  std::filesystem::path log_;
  std::string old_path_;
};

// Stands in for the shell's GUI loop: window work queued for it runs on a thread of its own
// (and finds no window).
class GuiLoopStandIn {
 public:
  GuiLoopStandIn();
  ~GuiLoopStandIn();
  GuiLoopStandIn(const GuiLoopStandIn&) = delete;
  GuiLoopStandIn& operator=(const GuiLoopStandIn&) = delete;

 private:
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace vantrelo::testing
