#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vantrelo {

// A watched boolean that only ever goes from false to true. Setting it wakes every waiter at
// once and runs the watchers registered with on_cancel, so a blocked read can be woken up.
class CancelSignal {
 public:
  void cancel();
  bool is_cancelled() const;
  // Blocks until the signal is set or the deadline passes; true when it is set.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;
  // Runs `fn` once when the signal is set, on the thread that sets it (at once, on this
  // thread, when it is already set). `fn` must be quick and must not call back into the
  // signal. Returns a token for remove_watch.
  std::uint64_t on_cancel(std::function<void()> fn);
  // After it returns the watcher is not running and never runs.
  void remove_watch(std::uint64_t token);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  std::uint64_t next_token_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::mutex run_mutex_;  // held while watchers run, so remove_watch can wait for them
};

}  // namespace vantrelo
