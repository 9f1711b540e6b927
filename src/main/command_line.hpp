#pragma once
// What the command line asks for. Read before anything else, so that --help and --version work
// without a display. Any other argument but --hidden is named on standard error and left out:
// a launch always starts, or hands over to the running instance (which ignores its arguments).
#include <string>
#include <vector>

namespace vantrelo {

enum class CommandLineAction { Run, Help, Version };

struct CommandLine {
  CommandLineAction action = CommandLineAction::Run;
  // Run: one line (without its newline) for each argument left out, in order.
  std::vector<std::string> ignored;
};

// The process arguments, the program path first. Read left to right: --help and --version
// answer at once; "--hidden" counts only as exactly that; anything else is left out.
CommandLine parse_command_line(const std::vector<std::string>& argv);

// An argument as it may be shown on one line of a terminal: control characters (C0, DEL, C1),
// bytes that are not UTF-8 and the backslash itself written as escapes.
std::string escape_argument(const std::string& arg);

// The texts of --help and --version, each ending in a newline.
std::string help_text();
std::string version_text();

// Writes --help's or --version's text to standard output: 0, or 1 with one line on standard
// error when it could not be written whole (a closed pipe, a full disk).
int print_answer(const std::string& text);

// Exit status of a start without a display.
inline constexpr int kNoDisplayExitStatus = 1;

// The one line written when the display cannot be opened: which display was tried.
std::string no_display_message(const char* display, const char* wayland_display);

}  // namespace vantrelo
