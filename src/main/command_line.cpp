#include "main/command_line.hpp"

#include "context/app_context.hpp"
#include "main/app.hpp"

namespace vantrelo {

CommandLine parse_command_line(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--help") return {CommandLineAction::Help, {}};
    if (a == "--version") return {CommandLineAction::Version, {}};
    if (a == kHiddenArg) continue;
    std::string what = a.size() > 1 && a[0] == '-' ? "unknown option" : "unexpected argument";
    return {CommandLineAction::Refuse,
            "vantrelo: " + what + " '" + a + "' (see 'vantrelo --help')"};
  }
  return {};
}

std::string help_text() {
  return "Usage: vantrelo [--hidden]\n"
         "       vantrelo --help | --version\n"
         "An always-on-top bar that hears both sides of a call and streams AI answers.\n"
         "\n"
         "  --hidden   start without opening the setup window\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "Started again while running, it brings the running one's setup window to the front.\n"
         "See vantrelo(1) for the files it keeps and the environment it reads.\n";
}

std::string version_text() { return "vantrelo " + std::string(APP_VERSION) + "\n"; }

std::string no_display_message(const char* display, const char* wayland_display) {
  std::string tried;
  if (wayland_display && *wayland_display)
    tried += std::string("WAYLAND_DISPLAY=") + wayland_display;
  if (display && *display) tried += (tried.empty() ? "" : ", ") + std::string("DISPLAY=") + display;
  if (tried.empty()) tried = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return "error while building Vantrelo: cannot open the display (" + tried + ")";
}

}  // namespace vantrelo
