/*
 * A one-way flag that wakes waiting threads and runs its registered callbacks once. mutex_ guards
 * the flag and the watchers; run_mutex_ is held throughout cancel(), so remove_watch returns only
 * after callbacks in progress are done.
 */
#include "util/cancel_signal.hpp"

namespace vantrelo {

void CancelSignal::cancel() {
  std::lock_guard running(run_mutex_);
  std::map<std::uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard guard(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taken out under the lock so that callbacks run without mutex_ and may call is_cancelled().
    to_run.swap(watchers_);
  }
  changed_.notify_all();
  for (auto& [token, fn] : to_run) fn();
}

bool CancelSignal::is_cancelled() const {
  std::lock_guard guard(mutex_);
  return cancelled_;
}

bool CancelSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] { return cancelled_; });
}

void CancelSignal::wait() const {
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [&] { return cancelled_; });
}

std::uint64_t CancelSignal::on_cancel(std::function<void()> fn) {
  std::uint64_t token;
  {
    std::lock_guard guard(mutex_);
    token = ++next_token_;
    if (!cancelled_) {
      watchers_.emplace(token, std::move(fn));
      return token;
    }
  }
  // Already cancelled: fn runs at once on the calling thread, and its token matches no watcher.
  fn();
  return token;
}

void CancelSignal::remove_watch(std::uint64_t token) {
  {
    std::lock_guard guard(mutex_);
    watchers_.erase(token);
  }
  // A cancel already running watchers holds this until they are done.
  std::lock_guard wait_for_running(run_mutex_);
}

}  // namespace vantrelo
