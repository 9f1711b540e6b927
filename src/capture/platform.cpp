#include <cstdlib>
#include <cstring>

#include "capture/source.hpp"
#include "capture/wayland_source.hpp"
#include "capture/x11_source.hpp"

namespace vantrelo::capture {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Fails every call with one text: no display to capture.
class NoDisplaySource final : public CaptureSource {
 public:
  Result<std::vector<MonitorInfo>> list_monitors() override {
    return fail("No display available for screen capture");
  }
  Result<RgbaImage> capture(const MonitorInfo&) override {
    return fail("No display available for screen capture");
  }
};

bool wayland_session() {
  // Under XWayland the root window shows none of the native Wayland windows, so a Wayland
  // session is captured the Wayland way even when DISPLAY is set.
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return set("WAYLAND_DISPLAY") || (type && std::strcmp(type, "wayland") == 0);
}

}  // namespace

bool captures_x11() { return !wayland_session() && set("DISPLAY"); }

std::unique_ptr<CaptureSource> platform_capture_source() {
  if (wayland_session()) return make_wayland_source();
  if (set("DISPLAY")) return make_x11_source();
  return std::make_unique<NoDisplaySource>();
}

}  // namespace vantrelo::capture
