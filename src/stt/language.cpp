/*
 * Settles the speech language by precedence: the caller's explicit value, then the stored setting,
 * then the desktop locale. The environment is read only when the first two decide nothing. Only
 * the locale guess is checked against the code table.
 */
#include "stt/language.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace vantrelo {

namespace {

// The size must equal the entry count: a larger one pads with empty views, making "" a known code.
constexpr std::array<std::string_view, 60> SPEECH_LANGUAGE_CODES = {
    "af", "ar", "as", "be", "bg", "bn", "bs", "ca", "cs", "da", "de", "el", "en", "es", "et",
    "fa", "fi", "fr", "gu", "he", "hi", "hr", "hu", "hy", "id", "it", "ja", "jv", "ka", "kk",
    "kn", "ko", "lt", "lv", "mk", "mn", "mr", "ms", "ne", "nl", "no", "pa", "pl", "ps", "pt",
    "ro", "ru", "sk", "sl", "sr", "sv", "ta", "te", "th", "tl", "tr", "uk", "ur", "vi", "zh"};

}  // namespace

bool is_speech_language_code(std::string_view code) {
  return std::find(SPEECH_LANGUAGE_CODES.begin(), SPEECH_LANGUAGE_CODES.end(), code) !=
         SPEECH_LANGUAGE_CODES.end();
}

std::string detect_system_language(const EnvReader& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(name);
    if (!value || !is_valid_utf8(*value) || value->empty() || *value == "C" || *value == "POSIX")
      continue;
    // The first usable variable ends the search, even with an unknown prefix: LC_ALL "C.UTF-8"
    // gives "c." and LANG is not consulted.
    return unicode_lower(cut_chars(*value, 2));
  }
  return "";
}

std::string resolve_speech_language_from(std::string_view setting,
                                         std::string_view explicit_language, const EnvReader& env) {
  if (!explicit_language.empty()) return std::string(explicit_language);
  // Returned unchecked, so a setting outside the table still reaches the caller.
  if (!setting.empty() && setting != "auto") return std::string(setting);
  std::string code = detect_system_language(env);
  return is_speech_language_code(code) ? code : "";
}

std::string resolve_speech_language(const ConfigStore& config, std::string_view explicit_language,
                                    const EnvReader& env) {
  return resolve_speech_language_from(get_config_string(config, "language"), explicit_language,
                                      env);
}

}  // namespace vantrelo
