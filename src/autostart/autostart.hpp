#pragma once
// The XDG autostart entry "vantrelo.desktop", kept in line with the setting "startWithSystem"
// so that the program starts hidden at log-in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_store.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::string_view kAutostartFileName = "vantrelo.desktop";

// "autostart" in $XDG_CONFIG_HOME (when set and not empty), else in $HOME/.config;
// nullopt without HOME.
std::optional<std::filesystem::path> autostart_dir(const EnvReader& env);

// $APPIMAGE when set, UTF-8 and not empty; else the running executable (with bytes that are
// not UTF-8 replaced); nullopt when neither is known.
std::optional<std::string> autostart_program_path(const EnvReader& env);

// The program path as one quoted argument of an Exec line.
Result<std::string> quote_exec_argument(std::string_view path);

// The six lines of the entry. Fails for a path holding control characters, which no quoting
// can make safe.
Result<std::string> autostart_entry_text(std::string_view program_path);

// Writes the entry (enabled) or removes it (disabled); every failure is ignored. Does nothing
// without HOME.
void set_start_with_system(bool enabled, const EnvReader& env = read_process_env);

}  // namespace vantrelo
