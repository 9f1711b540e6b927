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
  if (g_getenv(name.c_str())) return;
  g_setenv(name.c_str(), value.c_str(), TRUE);
  std::lock_guard<std::mutex> hold(names_lock());
  engine_only_names().insert(name);
}

std::vector<std::string> environment_for_other_programs() {
  std::set<std::string> drop;
  {
    std::lock_guard<std::mutex> hold(names_lock());
    drop = engine_only_names();
  }
  std::vector<std::string> out;
  gchar** env = g_get_environ();
  for (gchar** e = env; e && *e; ++e) {
    std::string entry(*e);
    if (!drop.count(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
  }
  g_strfreev(env);
  return out;
}

}  // namespace vantrelo
