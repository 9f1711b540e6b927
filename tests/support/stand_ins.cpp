/*
 * Replaces two desktop services for the length of a test: the program that opens links, and a
 * running GLib main loop. The opener is a generated shell script that appends its first argument
 * to a log, which the reading methods parse afresh on each call. The loop runs on its own thread
 * from construction until the destructor stops and joins it.
 */
#include "support/stand_ins.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vantrelo::testing {

namespace fs = std::filesystem;

RecordingOpener::RecordingOpener(const fs::path& dir, int exit_status) : log_(dir / "opened") {
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                                          << log_.string() << "'\nexit " << exit_status << "\n";
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "/usr/bin:/bin";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
}

RecordingOpener::~RecordingOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::string> RecordingOpener::opened() const {
  // The shell creates the log for ">>" before printf writes the line into it.
  std::ifstream in(log_);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  // Only text ended by a newline counts: "a\nb" yields just "a", and "b" appears in a later call
  // once its newline is written.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::vector<std::string> RecordingOpener::wait_opened(std::size_t n,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto lines = opened();
  // The log is read once before the deadline matters, so a zero timeout still returns what is
  // there; on timeout the list is shorter than n.
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    lines = opened();
  }
  return lines;
}

GuiLoopStandIn::GuiLoopStandIn() : loop_(g_main_loop_new(nullptr, FALSE)) {
  thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
}

GuiLoopStandIn::~GuiLoopStandIn() {
  // Quit from inside the loop: a quit that came before the loop started would be lost.
  g_idle_add(
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // The loop's thread must have ended before the reference is dropped, since it uses the loop
  // until g_main_loop_run returns.
  thread_.join();
  g_main_loop_unref(loop_);
}

}  // namespace vantrelo::testing
