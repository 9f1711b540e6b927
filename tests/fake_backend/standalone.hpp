#pragma once
// The standalone try-it back end (vantrelo-fake-backend) as a child process of a test: started
// with the given arguments, its base URL read from the first line it prints, stopped with
// SIGTERM when the object goes.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vantrelo::testing {

// The built program: the tests that start it are built beside it.
std::string fake_backend_program();

class StandaloneBackend {
 public:
  explicit StandaloneBackend(const std::vector<std::string>& args = {});
  ~StandaloneBackend();
  StandaloneBackend(const StandaloneBackend&) = delete;
  StandaloneBackend& operator=(const StandaloneBackend&) = delete;

  // Empty when it did not start (`error()` says why).
  const std::string& base_url() const { return base_url_; }
  const std::string& error() const { return error_; }
  // Sends SIGTERM and waits: the exit status, or -1 when it died of a signal.
  int stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string base_url_;
  std::string error_;
};

// Runs the program to its end: its exit status and what it wrote on standard error.
struct ProgramRun {
  int status = -1;
  std::string err;
};
ProgramRun run_fake_backend(const std::vector<std::string>& args);

}  // namespace vantrelo::testing
