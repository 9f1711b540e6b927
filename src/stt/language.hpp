#pragma once
// Which language code, if any, the speech service is told.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_store.hpp"

namespace vantrelo {

// The two-letter codes a desktop language must match to be used.
bool is_speech_language_code(std::string_view code);

// Environment readers (`EnvReader`) let tests pass their own instead of calling setenv.

// The first of LC_ALL, LC_MESSAGES, LANG that is set, valid UTF-8, not empty and not exactly
// "C" or "POSIX": its first two characters, lower-cased. "" when none.
std::string detect_system_language(const EnvReader& env = read_process_env);

// `explicit_language` when not empty; else `setting` when neither empty nor "auto"; else the
// desktop language when it is a known code; else "".
std::string resolve_speech_language_from(std::string_view setting,
                                         std::string_view explicit_language = {},
                                         const EnvReader& env = read_process_env);

// The same with the "language" setting of the store.
std::string resolve_speech_language(const ConfigStore& config,
                                    std::string_view explicit_language = {},
                                    const EnvReader& env = read_process_env);

}  // namespace vantrelo
