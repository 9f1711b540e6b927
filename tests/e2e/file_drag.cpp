#include "e2e/file_drag.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <sstream>

#include "support/files.hpp"

namespace vantrelo::testing {

namespace fs = std::filesystem;

bool write_picture(const fs::path& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

FileDrag::FileDrag(Desktop& desktop, const std::vector<fs::path>& files, fs::path log)
    : desktop_(desktop), log_(std::move(log)) {
  std::error_code ec;
  fs::remove(log_, ec);
  const char* bin = std::getenv("VANTRELO_BINARY_DIR");
  std::vector<std::string> argv{(fs::path(bin ? bin : ".") / "tests/e2e/drag_source").string(),
                                log_.string()};
  for (const fs::path& f : files) argv.push_back(f.string());
  std::vector<std::string> env;
  if (!desktop.wayland()) env.push_back("DISPLAY=" + desktop.display());
  program_ = std::make_unique<Background>(argv, env);
}

std::vector<std::string> FileDrag::lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool FileDrag::noted(std::string_view line) const {
  for (const std::string& l : lines())
    if (l == line || l.rfind(std::string(line) + " ", 0) == 0) return true;
  return false;
}

int FileDrag::action() const {
  int last = 0;
  for (const std::string& l : lines())
    if (l.rfind("action ", 0) == 0) last = std::atoi(l.c_str() + 7);
  return last;
}

std::string FileDrag::log() const { return "--- the drag source noted:\n" + read_file(log_); }

bool FileDrag::drop_at(int x, int y, std::pair<int, int> bare,
                       std::optional<std::pair<int, int>> from) {
  if (!eventually([&] { return noted("shown"); })) return false;
  // Where the window manager put the source's window, as the X server has it.
  if (!from && !desktop_.wayland()) {
    eventually([&] {
      const std::string id =
          output_of({"xdotool", "search", "--onlyvisible", "--name", "^drag source$"},
                    {"DISPLAY=" + desktop_.display()});
      const auto box =
          id.empty() ? std::nullopt : window_box(desktop_.display(), id.substr(0, id.find('\n')));
      if (box && box->width > 0 && box->height > 0)
        from = {box->x + box->width / 2, box->y + box->height / 2};
      return from.has_value();
    });
  }
  if (!from) return false;
  const auto [fx, fy] = *from;
  // The press goes to the source's window once the pointer is seen there.
  int at = 0;
  if (!eventually([&] {
        desktop_.pointer_to(fx + (++at % 2), fy);
        return noted("pointer");
      }))
    return false;
  if (!desktop_.button(true)) return false;
  // Past the toolkit's drag threshold, a step at a time, until the drag has begun.
  int step = 0;
  if (!eventually([&] {
        ++step;
        desktop_.pointer_to(fx + 4 * (step % 8), fy + 3 * (step % 8));
        return noted("begin");
      }))
    return false;
  // Where nothing takes the files, then onto the place. The web engine enters a drag where the
  // toolkit handed it the drag's data, which on its way in has no place (the view's corner): the
  // place the pointer came to counts from its next move, a pixel further, as a hand moves.
  if (!desktop_.pointer_to(bare.first, bare.second)) return false;
  if (!eventually([&] { return action() == 0; })) return false;
  if (!desktop_.pointer_to(x, y)) return false;
  bool answered = false;
  if (desktop_.wayland()) {
    // The compositor tells the window every move itself, and a move before the window has the
    // drag's data counts for nothing: a pixel to and fro until the window takes the drop.
    int nudge = 0;
    answered = eventually([&] {
      desktop_.pointer_to(x + (++nudge % 2), y);
      return action() != 0;
    });
  } else {
    // The drag tells the window a place only once the window has answered the one before (a
    // move meanwhile is not told): the one place it is told before it answers, then the pixel
    // further, which goes out at once, ahead of the release.
    answered = eventually([&] { return action() != 0; }) && desktop_.pointer_to(x + 1, y);
  }
  if (!desktop_.button(false)) return false;
  if (!eventually([&] { return noted("end") || noted("failed"); })) return false;
  return answered && noted("end");
}

}  // namespace vantrelo::testing
