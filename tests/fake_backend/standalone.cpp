/*
 * Runs the fake back end program as a child process for tests, either in the background or to its
 * end. The constructor of StandaloneBackend starts it and reads its standard output until the
 * first line is complete, leaving either a base URL or an error text. stop() ends and reaps the
 * child, and the destructor calls it too, so a start that failed halfway leaves no process behind.
 */
#include "fake_backend/standalone.hpp"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace vantrelo::testing {

std::string fake_backend_program() {
  // The tests are built beside it.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "vantrelo-fake-backend").string();
}

namespace {

// The pointers lead into `storage`, which must outlive the result and stay unchanged while it is
// in use. The closing null ends the list for the spawn call.
std::vector<char*> argv_of(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

StandaloneBackend::StandaloneBackend(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {fake_backend_program()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(storage);
  GError* err = nullptr;
  GPid pid = 0;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would collect the child itself, and the waitpid in
  // stop() could not get its exit status.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, nullptr, &out_fd_, nullptr, &err)) {
    error_ = err->message;
    g_error_free(err);
    return;
  }
  pid_ = pid;
  // The first line is the base URL; a generous deadline, the start is quick.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew for each read, so a line that trickles in cannot stretch
    // the deadline.
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "no base URL printed in time";
      return;
    }
    char buf[256];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      error_ = "the program ended before printing its base URL";
      return;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  base_url_ = line.substr(0, line.find('\n'));
}

// A second call finds `pid_` at -1 and returns -1 without sending a signal.
int StandaloneBackend::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  g_spawn_close_pid(pid_);
  pid_ = -1;
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StandaloneBackend::~StandaloneBackend() { stop(); }

// If the program cannot be started, `status` stays -1 and `err` holds GLib's message.
ProgramRun run_fake_backend(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {fake_backend_program()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(storage);
  ProgramRun run;
  gchar* err_text = nullptr;
  gint status = 0;
  GError* err = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                    nullptr, &err_text, &status, &err)) {
    run.err = err->message;
    g_error_free(err);
    return run;
  }
  run.err = err_text ? err_text : "";
  g_free(err_text);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace vantrelo::testing
