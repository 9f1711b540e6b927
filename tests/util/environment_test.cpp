/*
 * Checks that variables set for the engine's processes land in our own environment without
 * replacing the user's values, and that the list made for other programs leaves ours out.
 */
#include "util/environment.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantrelo {
namespace {

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}
bool names(const std::vector<std::string>& env, const std::string& name) {
  // Matches at the start only, and with the "=", so a longer name with the same beginning does not
  // count.
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

TEST(Environment, EngineVariablesReachUsButNoOtherProgramAndTheUsersValuesWin) {
  // A value inherited from outside would pass for the user's own.
  g_unsetenv("VANTRELO_TEST_ENGINE_ONLY");
  g_setenv("VANTRELO_TEST_USER_SET", "theirs", TRUE);
  g_setenv("VANTRELO_TEST_UNRELATED", "kept", TRUE);

  set_for_engine_processes("VANTRELO_TEST_ENGINE_ONLY", "ours");
  set_for_engine_processes("VANTRELO_TEST_USER_SET", "ours");

  // The engine's processes inherit our environment: ours where the user set nothing.
  EXPECT_STREQ(g_getenv("VANTRELO_TEST_ENGINE_ONLY"), "ours");
  EXPECT_STREQ(g_getenv("VANTRELO_TEST_USER_SET"), "theirs");

  gchar** given = environment_for_other_programs();
  std::vector<std::string> other(given, given + g_strv_length(given));
  // The strings were copied above, so the array can be freed before the checks.
  g_strfreev(given);
  EXPECT_FALSE(names(other, "VANTRELO_TEST_ENGINE_ONLY"));
  EXPECT_TRUE(has(other, "VANTRELO_TEST_USER_SET=theirs"));
  EXPECT_TRUE(has(other, "VANTRELO_TEST_UNRELATED=kept"));
  EXPECT_TRUE(names(other, "PATH") || !g_getenv("PATH"));
}

}  // namespace
}  // namespace vantrelo
