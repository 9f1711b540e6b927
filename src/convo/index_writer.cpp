/*
 * A worker thread sleeps until request() or the destructor sets a flag under the mutex, waits out
 * the delay, then runs the job with the mutex released.
 */
#include "convo/index_writer.hpp"

#include <utility>

namespace vantrelo {

IndexWriter::IndexWriter(std::function<void()> job, std::chrono::milliseconds delay)
    : job_(std::move(job)), delay_(delay), thread_([this] { run(); }) {}

IndexWriter::~IndexWriter() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IndexWriter::request() {
  {
    std::lock_guard guard(mutex_);
    if (requested_) return;
    requested_ = true;
  }
  wake_.notify_all();
}

void IndexWriter::run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    wake_.wait(guard, [&] { return requested_ || stopping_; });
    // The delay comes first, so a burst of changes is written once.
    if (wake_.wait_for(guard, delay_, [&] { return stopping_; })) return;
    // Cleared before the job starts, so a request made while it runs leads to another run.
    requested_ = false;
    guard.unlock();
    job_();
    guard.lock();
  }
}

}  // namespace vantrelo
