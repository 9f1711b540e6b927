#pragma once
// An EventSink that keeps every push, for tests of code that pushes events to the pages.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.hpp"
#include "util/event_sink.hpp"

namespace vantrelo::testing {

struct RecordedEvent {
  std::string window;
  std::string event;
  Json payload;
};

class EventRecorder : public EventSink {
 public:
  void emit(std::string_view window, std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(window), std::string(event), payload});
    }
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events so far with this name.
  std::vector<RecordedEvent> named(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.event == event) out.push_back(e);
    return out;
  }

  std::vector<RecordedEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Waits until `pred` holds for the events so far, or the test's deadline passes.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds timeout = test_time_left()) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

  // Waits for at least `n` events with this name.
  bool wait_named(std::string_view event, std::size_t n = 1,
                  std::chrono::milliseconds timeout = test_time_left()) const {
    return wait_for(
        [&](const auto& all) {
          std::size_t seen = 0;
          for (const auto& e : all) seen += e.event == event;
          return seen >= n;
        },
        timeout);
  }

  // Waits for at least `n` events.
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = test_time_left()) const {
    return wait_for([n](const auto& e) { return e.size() >= n; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace vantrelo::testing
