#pragma once
// A picture of the whole screen of the page tests' X server, as the user sees it: where the
// windows stand and what the window system draws over them (tooltips), which a web view's
// snapshot does not show. Saved beside the page pictures. Link vantrelo_capture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "capture/capture.hpp"
#include "support/files.hpp"
#include "support/page_app.hpp"
#include "util/base64.hpp"

namespace vantrelo::testing {

inline std::filesystem::path screen_picture(PageApp& app, const std::string& name) {
  // The capture blocks; this thread's loop keeps running meanwhile.
  auto shot = std::async(std::launch::async, [] { return capture_screen(std::nullopt); });
  app.pump_until(
      [&] { return shot.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(30));
  auto payload = shot.get();
  if (!payload.ok()) {
    ADD_FAILURE() << "screen capture: " << payload.error();
    return {};
  }
  auto bytes = base64_decode(payload->base64);
  if (!bytes) {
    ADD_FAILURE() << "screen capture: not base64";
    return {};
  }
  const auto path =
      app.output_dir() / (name + (payload->mime_type == "image/png" ? ".png" : ".jpg"));
  write_file(path, *bytes);
  return path;
}

}  // namespace vantrelo::testing
