// What kind of desktop the windows are on, and what it lets them do.
#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
// After our headers: X11's own define names (Status, None) would clash with ours.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace vantrelo::shell {

using namespace detail;

DisplayKind display_kind() {
  return call_on_gui([] {
    GdkDisplay* display = S().gui_ready ? gdk_display_get_default() : nullptr;
    if (display && GDK_IS_X11_DISPLAY(display)) return DisplayKind::X11;
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::Wayland;
    return DisplayKind::Other;
  });
}

bool layer_shell_available() {
  return call_on_gui([] { return S().gui_ready && layer_shell_supported(); });
}

bool windows_stay_on_top() { return display_kind() == DisplayKind::X11 || layer_shell_available(); }

std::string x11_display_name() {
  return call_on_gui([]() -> std::string {
    GdkDisplay* display = S().gui_ready ? gdk_display_get_default() : nullptr;
    if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
    const char* name = gdk_display_get_name(display);
    return name ? name : "";
  });
}

}  // namespace vantrelo::shell
