#pragma once
// What the command line asks for. Read before anything else, so that --help and --version work
// without a display and a mistyped option never starts (or raises) the program.
#include <string>
#include <vector>

namespace vantrelo {

enum class CommandLineAction { Run, Help, Version, Refuse };

struct CommandLine {
  CommandLineAction action = CommandLineAction::Run;
  std::string refusal;  // Refuse: the one line to print (without its newline)
};

// The process arguments, the program path first. Read left to right: --help and --version
// answer at once; any other argument but --hidden is refused.
CommandLine parse_command_line(const std::vector<std::string>& argv);

// The texts of --help and --version, each ending in a newline.
std::string help_text();
std::string version_text();

// Exit statuses: a refused command line, and a start without a display.
inline constexpr int kUsageExitStatus = 2;
inline constexpr int kNoDisplayExitStatus = 1;

// The one line written when the display cannot be opened: which display was tried.
std::string no_display_message(const char* display, const char* wayland_display);

}  // namespace vantrelo
