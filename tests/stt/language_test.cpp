/*
 * Checks how the speech language is chosen: from the locale variables alone, from a setting and an
 * explicit language on top of them, and from a settings store on disk. Tables of cases feed
 * env_of, so the desktop's own locale cannot change a result. An empty expected string means that
 * no language was found.
 */
#include "stt/language.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace vantrelo {
namespace {

// The reader keeps its own copy of the map, so a temporary may be passed. A missing name gives
// nullopt, a name set to nothing gives "".
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// LC_ALL goes before LC_MESSAGES, then LANG; blank, "C", "POSIX" and invalid UTF-8 values are
// passed over. Two lower-cased characters remain, not two bytes: "ÉS_x" gives "és".
TEST(SpeechLanguage, DetectsFromLocaleEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{"LC_MESSAGES", ""}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LC_ALL", "C"}, {"LANG", "fr_FR"}}, "fr"},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "fr_FR"}}, "it"},
      {{{"LC_ALL", "es_ES.UTF-8"}, {"LANG", "fr_FR"}}, "es"},
      {{{"LANG", "C.UTF-8"}}, "c."},
      {{{"LANG", "fil_PH"}}, "fi"},
      {{{"LANG", "E"}}, "e"},
      {{{"LANG", "ÉS_x"}}, "és"},
      {{{"LC_ALL", "\xff\xfe"}, {"LANG", "pt_BR"}}, "pt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_system_language(env_of(c.env)), c.expected);
  }
}

// An explicit language wins, and a setting is kept verbatim. Exactly "auto" or "" asks the
// environment, where unknown codes such as "xx" or "c." become "".
TEST(SpeechLanguage, ResolvesSettingThenDesktop) {
  struct Case {
    std::string setting;
    std::string explicit_language;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"EN", "", {{"LANG", "ja_JP.UTF-8"}}, "EN"},
      {"multi", "", {}, "multi"},
      {"pt BR", "", {}, "pt BR"},
      {" auto", "", {}, " auto"},
      {"auto", "", {{"LANG", "xx_YY"}}, ""},
      {"auto", "", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"", "", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"Auto", "", {{"LANG", "ja_JP.UTF-8"}}, "Auto"},
      {"auto", "", {{"LANG", "C.UTF-8"}}, ""},
      {"auto", "", {{"LANG", "C"}}, ""},
      {"auto", "", {{"LANG", "jv_ID"}}, "jv"},
      {"de", "fr", {}, "fr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_speech_language_from(c.setting, c.explicit_language, env_of(c.env)),
              c.expected)
        << "setting '" << c.setting << "'";
  }
}

TEST(SpeechLanguage, ReadsTheLanguageSetting) {
  testing::TempDir dir;
  auto env = env_of({{"LANG", "ja_JP.UTF-8"}});
  struct Case {
    Json settings;
    std::string expected;
  } cases[] = {
      {Json::object(), "ja"},  // the default "auto"
      {{{"language", "EN"}}, "EN"},
      {{{"language", 5}}, "ja"},  // not a string: ""
      {{{"language", "auto"}}, "ja"},
  };
  for (const Case& c : cases) {
    ConfigStore store(dir / "vantrelo-config.json", c.settings);
    EXPECT_EQ(resolve_speech_language(store, "", env), c.expected) << c.settings.dump();
  }
  // The explicit "pt" beats the stored "de".
  ConfigStore store(dir / "vantrelo-config.json", {{"language", "de"}});
  EXPECT_EQ(resolve_speech_language(store, "pt", env), "pt");
}

}  // namespace
}  // namespace vantrelo
