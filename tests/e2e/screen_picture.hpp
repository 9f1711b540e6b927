#pragma once
// What a picture of the screen shows where the roads look for the bar: the box of what is
// drawn over a background of one colour.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace vantrelo::testing {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The box of the rows and columns of the PNG where many pixels (more than `min_run` in a row or
// column) differ from `background` (0xRRGGBB): the pointer's few pixels do not count.
std::optional<Box> drawn_box(const std::filesystem::path& png, unsigned background,
                             int min_run = 30);

// Of the pixels within `box` that `before` draws over `background` (0xRRGGBB), the share (0 to
// 1) that `after` still shows alike; 0 when either PNG does not load, the box is not wholly
// within both, or `before` draws nothing there.
double share_kept(const std::filesystem::path& before, const std::filesystem::path& after,
                  const Box& box, unsigned background);

// How many pixels within `box` differ from `background` (0xRRGGBB); 0 when the PNG does not
// load or the box is not wholly within it.
std::size_t pixels_drawn(const std::filesystem::path& png, const Box& box, unsigned background);

// How many pixels within `box` differ from `background` (0xRRGGBB); 0 when the PNG does not
// load or the box is not wholly within it.
std::size_t pixels_drawn(const std::filesystem::path& png, const Box& box, unsigned background);

// The colour of one pixel (0xRRGGBB); nullopt when the PNG does not load or the pixel is out of
// it.
std::optional<unsigned> pixel_at(const std::filesystem::path& png, int x, int y);

}  // namespace vantrelo::testing
