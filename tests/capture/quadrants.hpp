#pragma once
// The known picture of the capture tests: the screen in four quadrants, red, green / blue,
// white, meeting at its centre.
#include <cstdint>

namespace vantrelo::testing {

struct Rgb {
  std::uint8_t r, g, b;
};

inline Rgb quadrant_colour(int x, int y, int w, int h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!right && !bottom) return {255, 0, 0};
  if (right && !bottom) return {0, 255, 0};
  if (!right) return {0, 0, 255};
  return {255, 255, 255};
}

}  // namespace vantrelo::testing
