// The GUI thread: start, posting work to it, the event loop and the program's end.
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
#include "util/handoff.hpp"

namespace vantrelo::shell {
namespace detail {

ShellState& S() {
  static ShellState* s = new ShellState;  // never destroyed: threads may outlive main
  return *s;
}

}  // namespace detail

using namespace detail;

namespace {

gboolean on_unix_signal(gpointer data) {
  request_exit(128 + GPOINTER_TO_INT(data));
  return G_SOURCE_REMOVE;
}

// The exit hooks run once, however the process ends (the loop returning, or exit_now).
void run_exit_hooks_once() {
  auto& s = S();
  std::call_once(s.exit_once, [&] {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(s.hooks_lock);
      hooks = s.exit_hooks;
    }
    for (auto& hook : hooks) hook();
  });
}

// The files chosen in our file dialogs (the résumé, context files) are not added to the
// desktop's list of recently used files, where every program's "Recent" would show their
// paths. Told so, GTK 3 still marks its list changed after a dialog and then writes it out
// empty, wiping the other programs' entries; so this process's list is never written at all.
void keep_out_of_recent_files() {
  g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
  auto* recent = static_cast<GtkRecentManagerClass*>(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));
  recent->changed = [](GtkRecentManager*) {};
}

}  // namespace

bool init() {
  auto& s = S();
  s.gui_thread = std::this_thread::get_id();
  s.started_us = g_get_monotonic_time();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  keep_out_of_recent_files();
  s.gui_ready = true;
  return true;
}

bool on_gui_thread() { return std::this_thread::get_id() == S().gui_thread; }

void post_to_gui(std::function<void()> fn) {
  if (on_gui_thread()) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  hand_over(boxed);
  // Always queued for the GUI thread (never run here, even while the loop is idle), in call
  // order: sources of one priority are dispatched in the order they were added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        take_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed,
      [](gpointer data) {
        take_over(data);  // also freed unrun, wherever the source is destroyed
        delete static_cast<std::function<void()>*>(data);
      });
}

int run_loop(std::function<void()> on_ready) {
  auto& s = S();
  if (on_ready) {
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(on_ready)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  // At the priority of the display's events, never above: GDK's Wayland source takes the
  // display's read lock when it prepares and gives it back when it is checked, and an iteration
  // that finds a source of a higher priority ready skips that check. The lock stayed taken, and
  // the next wait for the compositor on this thread waited for ever (a SIGTERM under sway).
  g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGTERM, on_unix_signal, GINT_TO_POINTER(SIGTERM),
                         nullptr);
  g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGINT, on_unix_signal, GINT_TO_POINTER(SIGINT),
                         nullptr);
  // A loop of our own rather than gtk_main, which waits for the display once more after the
  // loop ends: nothing is left to draw then, and a display that does not answer must not keep
  // the program from ending.
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.loop_running = true;
  g_main_loop_run(s.loop);
  s.loop_running = false;
  int code = s.exit_code;
  run_exit_hooks_once();
  return code;
}

void request_exit(int code) {
  auto& s = S();
  s.exit_code = code;
  if (!s.loop_running) exit_now(code);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        if (S().loop) g_main_loop_quit(S().loop);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(S().hooks_lock);
  S().exit_hooks.push_back(std::move(hook));
}

void exit_now(int code) {
  run_exit_hooks_once();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace vantrelo::shell
