// The lists the pages hold that the native side also holds, read from both: the chat modes
// (what each side makes of the same stored value) and the two-letter speech language codes.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "convo/records.hpp"
#include "stt/language.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

// Runs a node script that loads the page modules from src/renderer/shared and prints JSON.
Json from_pages(const std::string& script, const Json& input = Json()) {
  // Without the variable the path is relative, so the test then has to run from the source root.
  const char* src = std::getenv("VANTRELO_SOURCE_DIR");
  std::string shared = std::string(src ? src : ".") + "/src/renderer/shared/";
  // Dumped as JSON, the path becomes a quoted script literal with its special characters escaped.
  // The script is the body of a function, so it must return its result.
  std::string program = "const dir = " + dump_compact(Json(shared)) +
                        ";"
                        "const input = JSON.parse(process.argv[1]);"
                        "process.stdout.write(JSON.stringify((() => {" +
                        script + "})()));";
  std::string arg = dump_compact(input);
  const char* argv[] = {VANTRELO_NODE, "-e", program.c_str(), arg.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // G_SPAWN_DEFAULT does not search PATH, so VANTRELO_NODE has to be a path to the program.
  bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                          nullptr, &out, &err, &status, &error);
  std::string text = out ? out : "";
  // Copied before the buffers are freed: the spawn error if node did not start, otherwise what it
  // wrote to stderr.
  std::string why = error ? error->message : (err ? err : "");
  g_free(out);
  g_free(err);
  if (error) g_error_free(error);
  // ASSERT needs a void function, so a failed run is recorded here and the caller still gets a
  // value, null if the output does not parse.
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << why;
  return parse_json(text).value_or(Json());
}

TEST(SharedLists, ChatModesAreTheNativeOnesAndNormaliseAlike) {
  // Besides the modes: other case, stray spaces, values that are not strings, and names every
  // plain JavaScript object inherits, which a careless lookup would find. The explicit length 7
  // keeps the NUL after the six letters.
  const Json inputs = Json::array({"general",
                                   "meeting",
                                   "interview",
                                   "coding",
                                   "translate",
                                   "system",
                                   "verbatim",
                                   "Interview",
                                   "GENERAL",
                                   " coding",
                                   "coding ",
                                   "mock",
                                   "",
                                   nullptr,
                                   3,
                                   true,
                                   Json::array({"coding"}),
                                   Json::object({{"id", "coding"}}),
                                   "toString",
                                   "__proto__",
                                   "g\xC3\xA9n\xC3\xA9ral",
                                   std::string("system\0", 7)});
  Json got = from_pages(
      "const ChatModes = require(dir + 'chatModes.js');"
      "return {ids: ChatModes.MODES.map((m) => m.id), normalized: input.map(ChatModes.normalize)};",
      inputs);
  // Compared as arrays, so the order of the modes must match too.
  Json native_ids = Json::array();
  for (auto m : CHAT_MODES) native_ids.push_back(std::string(m));
  EXPECT_EQ(got["ids"], native_ids);
  ASSERT_EQ(got["normalized"].size(), inputs.size()) << got;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(got["normalized"][i], normalize_chat_mode(inputs[i])) << dump_compact(inputs[i]);
}

TEST(SharedLists, TwoLetterSpeechCodesAreTheOnesTheNativeSideTakesFromTheLocale) {
  Json got = from_pages(
      "const S = require(dir + 'speechLanguages.js');"
      "return S.CODES.filter((c) => /^[a-z]{2}$/.test(c));");
  ASSERT_TRUE(got.is_array()) << got;
  std::set<std::string> pages;
  for (const auto& c : got) pages.insert(c.get<std::string>());
  std::set<std::string> native;
  // Tries all 676 pairs, since the native side is asked about one code at a time.
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      if (is_speech_language_code(std::string{a, b})) native.insert(std::string{a, b});
  // The fixed count also catches a code lost from both sides, which the comparison alone would
  // pass.
  EXPECT_EQ(pages.size(), 60u);
  EXPECT_EQ(pages, native);
}

}  // namespace
}  // namespace vantrelo
