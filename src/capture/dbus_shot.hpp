#pragma once
// Whole-desktop screenshots through session-bus services (Wayland sessions).
#include <string>

#include "capture/source.hpp"

namespace vantrelo::capture {

// org.freedesktop.portal.Screenshot, non-interactive. The file the portal wrote is read and
// then deleted: a screenshot is not meant to stay on disk.
Result<RgbaImage> portal_screenshot();

// org.gnome.Shell.Screenshot into a private temporary directory, removed afterwards.
Result<RgbaImage> gnome_shell_screenshot();

}  // namespace vantrelo::capture
