#include "autostart/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "fsio/atomic_write.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

std::optional<std::string> non_empty(const EnvReader& env, const char* name) {
  std::optional<std::string> v = env ? env(name) : std::nullopt;
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> running_executable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return repair_utf8(buf);
}

}  // namespace

std::optional<std::filesystem::path> autostart_dir(const EnvReader& env) {
  std::optional<std::string> home = env ? env("HOME") : std::nullopt;
  if (!home) return std::nullopt;
  if (auto xdg = non_empty(env, "XDG_CONFIG_HOME"))
    return std::filesystem::path(*xdg) / "autostart";
  return std::filesystem::path(*home) / ".config" / "autostart";
}

std::optional<std::string> autostart_program_path(const EnvReader& env) {
  if (auto appimage = non_empty(env, "APPIMAGE"); appimage && is_valid_utf8(*appimage))
    return appimage;
  return running_executable();
}

Result<std::string> quote_exec_argument(std::string_view path) {
  // Inside double quotes the Exec rules escape " ` $ and \ with a backslash; the value is
  // then a key-file string, whose own rule doubles every backslash. "%" starts a field code
  // unless doubled.
  std::string out = "\"";
  for (std::size_t i = 0; i < path.size();) {
    char32_t c = next_char(path, i);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
      return fail("control character in the program path");
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        append_utf8(out, c);
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        append_utf8(out, c);
    }
  }
  out += "\"";
  return out;
}

Result<std::string> autostart_entry_text(std::string_view program_path) {
  Result<std::string> quoted = quote_exec_argument(program_path);
  if (!quoted) return quoted;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vantrelo\n"
         "Exec=" +
         *quoted +
         " --hidden\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
}

void set_start_with_system(bool enabled, const EnvReader& env) {
  std::optional<std::filesystem::path> dir = autostart_dir(env);
  if (!dir) return;
  const std::filesystem::path entry = *dir / kAutostartFileName;
  if (!enabled) {
    ::unlink(entry.c_str());
    return;
  }
  std::optional<std::string> program = autostart_program_path(env);
  if (!program) return;
  Result<std::string> text = autostart_entry_text(*program);
  if (!text) return;
  (void)create_private_directories(*dir);
  // A new file beside it, renamed over whatever stands there: a link is replaced, not written
  // through to a file of the user's, and a FIFO is never opened (that open would wait for a
  // reader for ever, and this runs on the GUI thread at every start).
  (void)write_file_atomically(entry, *text, std::nullopt, 0644);
}

}  // namespace vantrelo
