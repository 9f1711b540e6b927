/*
 * Sets variables in the process environment and records their names under a lock, so that a copy
 * of the environment can later be built without them.
 */
#include "util/environment.hpp"

#include <glib.h>

#include <mutex>
#include <set>

namespace vantrelo {
namespace {

std::mutex& names_lock() {
  static std::mutex m;
  return m;
}
std::set<std::string>& engine_only_names() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

void set_for_engine_processes(const std::string& name, const std::string& value) {
  // Returning here also skips the recording, so a value the user set still reaches other programs.
  if (g_getenv(name.c_str())) return;
  g_setenv(name.c_str(), value.c_str(), TRUE);
  std::lock_guard<std::mutex> hold(names_lock());
  engine_only_names().insert(name);
}

char** environment_for_other_programs() {
  gchar** env = g_get_environ();
  std::lock_guard<std::mutex> hold(names_lock());
  for (const auto& name : engine_only_names()) env = g_environ_unsetenv(env, name.c_str());
  return env;
}

}  // namespace vantrelo
