#pragma once
// Whole-desktop screenshots through session-bus services (Wayland sessions).
#include <chrono>
#include <string>

#include "capture/source.hpp"

namespace vantrelo::capture {

inline constexpr std::chrono::milliseconds kPortalResponseTimeout{20000};

// org.freedesktop.portal.Screenshot, non-interactive. The file the portal wrote is read and
// then deleted: a screenshot is not meant to stay on disk. An answer that comes after
// `response_timeout` has its file deleted whenever it arrives.
Result<RgbaImage> portal_screenshot(
    std::chrono::milliseconds response_timeout = kPortalResponseTimeout);

// org.gnome.Shell.Screenshot into a private temporary directory, removed afterwards.
Result<RgbaImage> gnome_shell_screenshot();

}  // namespace vantrelo::capture
