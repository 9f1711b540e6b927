#pragma once
// Work off the GUI thread: a pool that grows with demand (a streamed answer that runs for
// minutes must never hold up a short call), and delayed or periodic tasks that run on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vantrelo::shell {

// Runs `job` on a pool thread; a new thread is started when none is idle.
void run_in_pool(std::function<void()> job);

// Runs `job` on the pool once `delay` has passed; nothing waits for it.
void run_after(std::chrono::milliseconds delay, std::function<void()> job);

// Runs `job` on the pool at once and then every `period` after each run ends, for the life of
// the process.
void run_every(std::chrono::milliseconds period, std::function<void()> job);

// Runs its jobs one at a time on the pool, in the order they were pushed.
class SerialQueue {
 public:
  SerialQueue();
  void push(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Keeps only the latest job submitted and runs it on the pool once no newer one has come for
// `settle` (a burst of window moves becomes one settings write). Jobs run one at a time, in
// the order they were taken.
class SettledRunner {
 public:
  explicit SettledRunner(std::chrono::milliseconds settle);
  // Replaces the job waiting to run, if any.
  void submit(std::function<void()> job);
  // Runs the waiting job now on this thread (at exit), after any job already running.
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrelo::shell
