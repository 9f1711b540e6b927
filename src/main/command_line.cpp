/*
 * Turns the process arguments into an action plus the complaints to log, and builds the texts for
 * the outcomes that end before a window opens. Parsing has no side effects: the caller logs the
 * ignored lines or passes the help or version text to the printing function, whose result becomes
 * the exit status. Unknown arguments are escaped before they enter a message, so each complaint
 * stays on one line.
 */
#include "main/command_line.hpp"

#include <glib.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "context/app_context.hpp"
#include "main/app.hpp"
#include "util/log.hpp"

namespace vantrelo {

CommandLine parse_command_line(const std::vector<std::string>& argv) {
  CommandLine line;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Returns a fresh value, so complaints gathered so far are dropped: "--bogus --help" prints
    // the help alone.
    if (a == "--help") return {CommandLineAction::Help, {}};
    if (a == "--version") return {CommandLineAction::Version, {}};
    // Skipped only to keep it out of the ignored lines; run_app looks for it again through
    // hidden_flag.
    if (a == kHiddenArg) continue;
    line.ignored.push_back("vantrelo: ignoring unknown argument '" + escape_argument(a) + "'");
  }
  return line;
}

std::string escape_argument(const std::string& arg) {
  std::string out;
  auto hex = [&out](unsigned char byte) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", byte);
    out += buf;
  };
  const char* p = arg.data();
  const char* end = p + arg.size();
  while (p < end) {
    auto byte = static_cast<unsigned char>(*p);
    // Doubled so that a typed "\x1b" stays distinct from an escaped ESC byte.
    if (byte == '\\') {
      out += "\\\\";
      ++p;
    } else if (byte < 0x20 || byte == 0x7f) {
      hex(byte);
      ++p;
    } else if (byte < 0x80) {
      out += *p++;
    } else {
      gunichar c = g_utf8_get_char_validated(p, end - p);
      // GLib returns -1 for an invalid sequence and -2 for one cut off by the end. Only one byte
      // is consumed, so C3 28 gives "\xc3(".
      if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        hex(byte);  // not UTF-8: the byte itself
        ++p;
        continue;
      }
      const char* next = g_utf8_next_char(p);
      // C1 controls take two bytes in UTF-8, and both are escaped: U+009B becomes "\xc2\x9b".
      if (c >= 0x80 && c <= 0x9f) {
        for (; p < next; ++p) hex(static_cast<unsigned char>(*p));
      } else {
        out.append(p, next);
        p = next;
      }
    }
  }
  return out;
}

std::string help_text() {
  return "Usage: vantrelo [--hidden]\n"
         "       vantrelo --help | --version\n"
         "An always-on-top bar that hears both sides of a call and streams AI answers.\n"
         "\n"
         "  --hidden   start without opening the setup window\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n"
         "Any other argument is named on standard error and left out.\n"
         "\n"
         "Started again while running, it hands over to the running one and exits 0: that\n"
         "one shows its bar during a session, else its setup window. Closing a window keeps\n"
         "it running with its tray icon; on a desktop without a tray, Close outside a session\n"
         "quits.\n"
         "See vantrelo(1) for the exit statuses, the files it keeps and the environment it "
         "reads.\n";
}

std::string version_text() { return "vantrelo " + std::string(APP_VERSION) + "\n"; }

int print_answer(const std::string& text) {
  // A reader that is gone (`vantrelo --help | true`) is a write that failed, said like any
  // other, rather than the silent end SIGPIPE would make of the process.
  struct sigaction ignore = {};
  struct sigaction before = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &before);
  errno = 0;
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  // The flush comes first in the condition so that it runs even after a failed fputs; buffered
  // text may meet a full disk only here.
  written = std::fflush(stdout) == 0 && written;
  // Saved before the next sigaction call can overwrite it.
  const int error = errno;
  sigaction(SIGPIPE, &before, nullptr);
  if (written) return 0;
  log_line(std::string("vantrelo: could not write to standard output: ") +
           (error ? std::strerror(error) : "write failed"));
  return 1;
}

std::string no_display_message(const char* display, const char* wayland_display) {
  std::string tried;
  if (wayland_display && *wayland_display)
    tried += std::string("WAYLAND_DISPLAY=") + wayland_display;
  // With both set the result reads "WAYLAND_DISPLAY=wayland-0, DISPLAY=:0"; null and empty both
  // count as unset.
  if (display && *display) tried += (tried.empty() ? "" : ", ") + std::string("DISPLAY=") + display;
  if (tried.empty()) tried = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return "error while building Vantrelo: cannot open the display (" + tried + ")";
}

}  // namespace vantrelo
