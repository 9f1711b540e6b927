// The engine's page processes as the kernel lists them: the engine's own end of a process it
// gave up on (terminate) leaves one held stopped standing, for good; it is ended here.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell_state.hpp"
#include "util/log.hpp"

namespace vantrelo::shell::detail {
namespace {

namespace fs = std::filesystem;

constexpr char kPageProcessName[] = "WebKitWebProces";  // as the kernel cuts it
// How long a process let go (or killed) is given to be gone before more is done or said.
constexpr int kGoneChecks = 50;
constexpr guint kGoneCheckMs = 100;

std::string read_small(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ProcState {
  char state = 0;  // as /proc/<pid>/stat has it; 0 when the process is gone
  pid_t parent = 0;
  std::uint64_t cpu_ticks = 0;  // user and system time
};

ProcState proc_state(pid_t pid) {
  // "pid (comm) S ppid ...": the name may hold anything, so the fields are read after its last ")".
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  ProcState out;
  long parent = 0;
  rest >> out.state >> parent;
  out.parent = static_cast<pid_t>(parent);
  // After the parent: pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt,
  // then utime and stime.
  long skipped[9];
  std::uint64_t user = 0, system = 0;
  for (long& field : skipped) rest >> field;
  if (rest >> user >> system) out.cpu_ticks = user + system;
  return out;
}

bool is_our_page_process(pid_t pid) {
  if (proc_state(pid).parent != getpid()) return false;
  return read_small("/proc/" + std::to_string(pid) + "/comm").rfind(kPageProcessName, 0) == 0;
}

// Gone: no longer there, or ended and waiting only to be reaped.
bool gone(pid_t pid) {
  const char state = proc_state(pid).state;
  return state == 0 || state == 'Z' || state == 'X';
}

bool held_stopped(pid_t pid) {
  const char state = proc_state(pid).state;
  return state == 'T' || state == 't';
}

// Past its start: a page process hands itself over to the engine first thing, on its one
// thread; the engine takes the whole program down when one dies before that.
bool past_its_start(pid_t pid) {
  std::error_code ec;
  std::size_t threads = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    ++threads;
  return threads >= 2;
}

struct GoneWatch {
  pid_t pid;
  int checks_left = kGoneChecks;
  bool killed = false;
};

// A process let go ends itself (the engine has dropped it); one that does not within the
// checks is killed, where that cannot take the program down, and watched once more.
gboolean check_gone(gpointer data) {
  auto* watch = static_cast<GoneWatch*>(data);
  const std::string pid = std::to_string(watch->pid);
  if (gone(watch->pid)) return G_SOURCE_REMOVE;
  if (--watch->checks_left > 0) return G_SOURCE_CONTINUE;
  if (!watch->killed && !held_stopped(watch->pid) && past_its_start(watch->pid) &&
      is_our_page_process(watch->pid) && kill(watch->pid, SIGKILL) == 0) {
    log_line("[shell] the engine process " + pid + " did not end; killed");
    watch->killed = true;
    watch->checks_left = kGoneChecks;
    return G_SOURCE_CONTINUE;
  }
  log_line("[shell] the engine process " + pid + " is still there, " +
           (held_stopped(watch->pid) ? "held stopped" : "running"));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::vector<pid_t> engine_page_processes() {
  std::vector<pid_t> pages;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::istringstream children(read_small(task.path() / "children"));
    for (pid_t child; children >> child;)
      if (is_our_page_process(child)) pages.push_back(child);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

EngineProgress engine_progress() {
  EngineProgress out;
  for (pid_t pid : engine_page_processes()) {
    const ProcState state = proc_state(pid);
    out.cpu_ticks += state.cpu_ticks;
    out.any_held = out.any_held || state.state == 'T' || state.state == 't';
  }
  return out;
}

void end_held_engine_processes(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    // Held stopped (by a debugger, or a signal), a process the engine has let go of would stay
    // so for good: no message reaches it, and the engine's kill only comes for one that has
    // started. Let go here too, it ends itself; killed, one still starting would take the
    // program down with it.
    if (!held_stopped(pid) || !is_our_page_process(pid) || kill(pid, SIGCONT) != 0) continue;
    log_line("[shell] the engine process " + std::to_string(pid) +
             " was held stopped; let go, so that it ends");
    g_timeout_add_full(G_PRIORITY_DEFAULT, kGoneCheckMs, check_gone, new GoneWatch{pid},
                       [](gpointer data) { delete static_cast<GoneWatch*>(data); });
  }
}

}  // namespace vantrelo::shell::detail
