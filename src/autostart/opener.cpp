#include "autostart/opener.hpp"

#include <glib.h>

#include "util/environment.hpp"

namespace vantrelo {

std::vector<std::string> opener_argv(std::string_view target) {
  return {"xdg-open", std::string(target)};
}

std::filesystem::path reveal_target(const std::filesystem::path& path) {
  std::filesystem::path named = path;
  // "dir/" names the folder "dir" just as "dir" does: trailing separators are not a level.
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  std::filesystem::path parent = named.parent_path();
  return parent.empty() ? path : parent;
}

namespace {

void spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The browser or file manager gets the user's environment, not the web engine's tuning.
  gchar** env = environment_for_other_programs();
  // Without DO_NOT_REAP_CHILD GLib starts the program through an intermediate child that
  // exits at once, so no zombie is left and nothing waits for the opener.
  g_spawn_async(nullptr, args.data(), env,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
  g_strfreev(env);
}

}  // namespace

void open_with_system(std::string_view target) { spawn_detached(opener_argv(target)); }

void reveal_in_file_manager(const std::filesystem::path& path) {
  spawn_detached(opener_argv(reveal_target(path).string()));
}

}  // namespace vantrelo
