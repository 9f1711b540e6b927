#pragma once
// A thread of its own that runs one job some time after it is asked for, at most once per
// delay: asks that come in meanwhile are served by the same run.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrelo {

class IndexWriter {
 public:
  IndexWriter(std::function<void()> job, std::chrono::milliseconds delay);
  // Once it returns the job is not running and never runs again; a run that was asked for
  // and has not started is dropped (the owner runs the job itself first when it must).
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // The job runs within the delay.
  void request();

 private:
  void run();

  const std::function<void()> job_;
  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace vantrelo
