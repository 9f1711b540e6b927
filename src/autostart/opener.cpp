#include "autostart/opener.hpp"

#include <glib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

// Starts `argv`; its pid when it is to be waited for (`reap`), else 0. The error's text when
// it cannot be started.
Result<GPid> spawn_opener(const std::vector<std::string>& argv, bool reap) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The browser or file manager gets the user's environment, not the web engine's tuning.
  gchar** env = environment_for_other_programs();
  // Without DO_NOT_REAP_CHILD GLib starts the program through an intermediate child that
  // exits at once, so no zombie is left and nothing waits for the opener.
  int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL;
  if (reap) flags |= G_SPAWN_DO_NOT_REAP_CHILD;
  GPid pid = 0;
  GError* error = nullptr;
  gboolean started = g_spawn_async(nullptr, args.data(), env, static_cast<GSpawnFlags>(flags),
                                   nullptr, nullptr, reap ? &pid : nullptr, &error);
  g_strfreev(env);
  if (!started) {
    Error e{error && error->message ? error->message : "the opener could not be started"};
    g_clear_error(&error);
    return e;
  }
  return pid;
}

void spawn_detached(const std::vector<std::string>& argv) { (void)spawn_opener(argv, false); }

}  // namespace

void open_with_system(std::string_view target) { spawn_detached(opener_argv(target)); }

void open_with_system(std::string_view target, std::function<void(const Status&)> on_end) {
  Result<GPid> pid = spawn_opener(opener_argv(target), true);
  if (!pid) {
    on_end(Error{pid.error()});
    return;
  }
  std::thread([pid = *pid, on_end = std::move(on_end)] {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return on_end(fail(std::string("the opener was lost: ") + std::strerror(errno)));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return on_end({});
    if (WIFEXITED(status))
      return on_end(fail("the opener ended with status " + std::to_string(WEXITSTATUS(status))));
    on_end(fail("the opener was stopped by signal " + std::to_string(WTERMSIG(status))));
  }).detach();
}

void reveal_in_file_manager(const std::filesystem::path& path) {
  spawn_detached(opener_argv(reveal_target(path).string()));
}

}  // namespace vantrelo
