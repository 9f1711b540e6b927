#pragma once
// Reading back what a capture delivered: format signatures, JPEG tables, pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/source.hpp"
#include "util/base64.hpp"

namespace vantrelo::testing {

inline bool is_png(const std::string& b) { return b.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }
inline bool is_jpeg(const std::string& b) {
  return b.size() > 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

// Bytes of the payload's picture (empty when the base64 does not decode).
inline std::string payload_bytes(const ScreenshotPayload& p) {
  auto bytes = base64_decode(p.base64);
  return bytes ? *bytes : std::string();
}

inline capture::RgbaImage decode_payload(const ScreenshotPayload& p) {
  auto img = capture::decode_image_bytes(payload_bytes(p));
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error());
  return img.ok() ? *img : capture::RgbaImage{};
}

inline std::vector<std::uint8_t> pixel(const capture::RgbaImage& img, int x, int y) {
  const auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The first quantisation table of a JPEG file, in file (zig-zag) order.
inline std::vector<int> first_jpeg_qtable(const std::string& b) {
  for (std::size_t i = 2; i + 4 < b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return {};
    const unsigned marker = static_cast<unsigned char>(b[i + 1]);
    const std::size_t len =
        (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker == 0xDB) {
      std::vector<int> t;
      for (std::size_t k = 0; k < 64 && i + 5 + k < b.size(); ++k)
        t.push_back(static_cast<unsigned char>(b[i + 5 + k]));
      return t;
    }
    i += 2 + len;
  }
  return {};
}

inline bool jpeg_has_marker(const std::string& b, unsigned marker) {
  for (std::size_t i = 2; i + 4 < b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return false;
    const unsigned m = static_cast<unsigned char>(b[i + 1]);
    if (m == marker) return true;
    if (m == 0xDA) return false;  // start of scan: the header is over
    i += 2 + ((static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]));
  }
  return false;
}

}  // namespace vantrelo::testing
