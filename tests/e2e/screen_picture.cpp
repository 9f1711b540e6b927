/*
 * Answers questions about a PNG by comparing its pixels with a background colour, or with a second
 * PNG, under one shared colour tolerance. Each call decodes its pictures afresh and keeps nothing
 * afterwards. The public functions check that the picture loaded, and that any place asked for
 * lies inside it, before they read a pixel, because the pixel reader itself checks nothing.
 */
#include "e2e/screen_picture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <vector>

namespace vantrelo::testing {
namespace {

// Owns the single reference to the decoded picture, so it is handed on by reference, as `within`
// takes it. A failed load leaves `pixbuf` null, and the other members may be called only once that
// is ruled out.
struct Pixels {
  GdkPixbuf* pixbuf = nullptr;
  explicit Pixels(const std::filesystem::path& png)
      : pixbuf(gdk_pixbuf_new_from_file(png.c_str(), nullptr)) {}
  ~Pixels() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  int width() const { return gdk_pixbuf_get_width(pixbuf); }
  int height() const { return gdk_pixbuf_get_height(pixbuf); }
  // Rows lie a rowstride apart, which can be more than width times channels because of padding. An
  // alpha channel is stepped over but not read.
  unsigned at(int x, int y) const {
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf) +
                      static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(pixbuf) +
                      static_cast<std::size_t>(x) * gdk_pixbuf_get_n_channels(pixbuf);
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  }
};

// Each channel may differ by up to 12: 0xf30cff is near 0xff00ff (12 off in red and green),
// 0xf200ff is not (13 off in red).
bool near(unsigned a, unsigned b) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 12) return false;
  return true;
}

}  // namespace

std::optional<Box> drawn_box(const std::filesystem::path& png, unsigned background, int min_run) {
  Pixels pixels(png);
  if (!pixels.pixbuf) return std::nullopt;
  const int w = pixels.width(), h = pixels.height();
  std::vector<int> rows(h, 0), cols(w, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (!near(pixels.at(x, y), background)) {
        ++rows[y];
        ++cols[x];
      }
  // -1 stands for "none found yet", since 0 is a valid first row or column.
  Box box{-1, -1, 0, 0};
  int right = -1, bottom = -1;
  for (int y = 0; y < h; ++y)
    if (rows[y] > min_run) {
      if (box.y < 0) box.y = y;
      bottom = y;
    }
  for (int x = 0; x < w; ++x)
    if (cols[x] > min_run) {
      if (box.x < 0) box.x = x;
      right = x;
    }
  if (box.x < 0 || box.y < 0) return std::nullopt;
  // Both ends are inclusive: columns 240 to 1039 make a width of 800.
  box.width = right - box.x + 1;
  box.height = bottom - box.y + 1;
  return box;
}

namespace {

bool within(const Pixels& pixels, const Box& box) {
  return pixels.pixbuf && box.x >= 0 && box.y >= 0 && box.width > 0 && box.height > 0 &&
         box.x + box.width <= pixels.width() && box.y + box.height <= pixels.height();
}

}  // namespace

std::size_t pixels_drawn(const std::filesystem::path& png, const Box& box, unsigned background) {
  Pixels pixels(png);
  if (!within(pixels, box)) return 0;
  std::size_t drawn = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) drawn += !near(pixels.at(x, y), background);
  return drawn;
}

double share_kept(const std::filesystem::path& before, const std::filesystem::path& after,
                  const Box& box, unsigned background) {
  Pixels one(before), other(after);
  if (!within(one, box) || !within(other, box)) return 0;
  std::size_t drawn = 0, kept = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      const unsigned was = one.at(x, y);
      if (near(was, background)) continue;
      ++drawn;
      // Compared with the earlier pixel, not the background: something else drawn in its place
      // does not count as kept.
      kept += near(was, other.at(x, y));
    }
  return drawn ? double(kept) / double(drawn) : 0;
}

std::optional<unsigned> pixel_at(const std::filesystem::path& png, int x, int y) {
  Pixels pixels(png);
  if (!pixels.pixbuf || x < 0 || y < 0 || x >= pixels.width() || y >= pixels.height())
    return std::nullopt;
  return pixels.at(x, y);
}

}  // namespace vantrelo::testing
