#pragma once
// Files dragged from another program's window and dropped with the real pointer, as a user
// drags them out of a file manager: the drag source (tests/e2e/drag_source.cpp) offers them as
// text/uri-list, and each step of the drag is waited for as that program notes it.
//
//   FileDrag drag(desk, {home / "notes.txt"}, home / "drag.log");
//   ASSERT_TRUE(drag.drop_at(field.cx(), field.cy(), {1270, 790})) << drag.log();
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/desktop.hpp"

namespace vantrelo::testing {

// A small picture (PNG), as an image viewer would hand one over; whether it was written.
bool write_picture(const std::filesystem::path& path);

class FileDrag {
 public:
  FileDrag(Desktop& desktop, const std::vector<std::filesystem::path>& files,
           std::filesystem::path log);
  FileDrag(const FileDrag&) = delete;
  FileDrag& operator=(const FileDrag&) = delete;

  // Presses on the source's window, drags the files to `bare` (where nothing takes them: no
  // window, or the source's own), then straight to (x, y), and lets go there once the window
  // under the pointer has answered that place. Whether the drop went through (the source was told
  // it ended); `log()` tells the steps. Where the X server cannot say where the source's window
  // lies (on Wayland), `from` is where to press.
  bool drop_at(int x, int y, std::pair<int, int> bare,
               std::optional<std::pair<int, int>> from = std::nullopt);
  // What the drag source noted, a step a line.
  std::string log() const;

 private:
  std::vector<std::string> lines() const;
  bool noted(std::string_view line) const;
  // The action of the last answer the drop target gave (0 before any).
  int action() const;

  Desktop& desktop_;
  std::filesystem::path log_;
  std::unique_ptr<Background> program_;
};

}  // namespace vantrelo::testing
