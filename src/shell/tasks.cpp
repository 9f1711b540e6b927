#include "shell/tasks.hpp"

#include <glib.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "util/handoff.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace vantrelo::shell {
namespace {

void run_job(gpointer data, gpointer) {
  take_over(data);
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
}

GThreadPool* pool() {
  // No thread limit and shared threads: every queued job gets a thread at once.
  static GThreadPool* p = [] {
    GError* err = nullptr;
    GThreadPool* created = g_thread_pool_new(run_job, nullptr, -1, FALSE, &err);
    if (!created) {
      log_line(std::string("[shell] worker pool: ") + (err ? err->message : "unknown error"));
      abort();
    }
    return created;
  }();
  return p;
}

}  // namespace

void run_in_pool(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  GError* err = nullptr;
  hand_over(boxed);
  if (!g_thread_pool_push(pool(), boxed, &err)) {
    // No new thread could be started, but GLib has queued the job all the same: a worker runs
    // it once it is free. Starting it again here would run it twice.
    log_line(std::string("[shell] no new worker thread, the job waits for a free one: ") +
             (err ? err->message : "unknown error"));
    if (err) g_error_free(err);
  }
}

void run_after(std::chrono::milliseconds delay, std::function<void()> job) {
  run_in_pool([delay, job = std::move(job)] {
    std::this_thread::sleep_for(delay);
    job();
  });
}

void run_every(std::chrono::milliseconds period, std::function<void()> job) {
  run_in_pool([period, job = std::move(job)] {
    for (;;) {
      job();
      std::this_thread::sleep_for(period);
    }
  });
}

struct SerialQueue::State {
  std::mutex lock;  // guards the members below; never held while a job runs
  std::deque<std::function<void()>> jobs;
  bool running = false;
};

namespace {

void drain_serial(const std::shared_ptr<SerialQueue::State>& s) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(s->lock);
      if (s->jobs.empty()) {
        s->running = false;
        return;
      }
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    job();
  }
}

}  // namespace

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

void SerialQueue::push(std::function<void()> job) {
  std::lock_guard lock(state_->lock);
  state_->jobs.push_back(std::move(job));
  if (state_->running) return;
  state_->running = true;
  run_in_pool([s = state_] { drain_serial(s); });
}

struct SettledRunner::State {
  std::chrono::milliseconds settle;
  // Held while a job runs, so a flush never overtakes a job already taken; taken before `lock`.
  std::mutex run_lock;
  std::mutex lock;  // guards the members below; never held while a job runs
  std::function<void()> pending;
  std::uint64_t generation = 0;
  bool draining = false;
};

namespace {

// Once the process has begun to exit normally (the program itself ends with _exit after its
// exit hooks, so this is for any other way out), the libraries a waiting job uses are being torn
// down: no job runs any more.
struct ExitGuard {
  std::mutex lock;  // held while a job runs
  bool exiting = false;
};

ExitGuard& exit_guard() {
  static auto* guard = new ExitGuard;  // never destroyed: pool threads may outlive main
  return *guard;
}

void watch_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL (random names of written files) sets up its clean-up at exit on first use; use
    // it first so that this guard, set up later, runs before that clean-up.
    (void)new_uuid_hex();
    std::atexit([] {
      std::lock_guard lock(exit_guard().lock);
      exit_guard().exiting = true;
    });
  });
}

void run_unless_exiting(const std::function<void()>& job) {
  std::lock_guard lock(exit_guard().lock);
  if (!exit_guard().exiting) job();
}

void drain_settled(const std::shared_ptr<SettledRunner::State>& s) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(s->lock);
      seen = s->generation;
    }
    std::this_thread::sleep_for(s->settle);
    std::lock_guard run(s->run_lock);
    std::function<void()> job;
    {
      std::lock_guard lock(s->lock);
      if (s->generation != seen) continue;  // still coming: wait for the burst to end
      job = std::exchange(s->pending, nullptr);
      if (!job) {
        s->draining = false;
        return;
      }
    }
    run_unless_exiting(job);
    std::lock_guard lock(s->lock);
    if (!s->pending) {
      s->draining = false;
      return;
    }
  }
}

}  // namespace

SettledRunner::SettledRunner(std::chrono::milliseconds settle) : state_(std::make_shared<State>()) {
  state_->settle = settle;
}

void SettledRunner::submit(std::function<void()> job) {
  watch_exit();
  std::lock_guard lock(state_->lock);
  state_->pending = std::move(job);
  ++state_->generation;
  if (state_->draining) return;
  state_->draining = true;
  run_in_pool([s = state_] { drain_settled(s); });
}

void SettledRunner::flush() {
  std::lock_guard run(state_->run_lock);
  std::function<void()> job;
  {
    std::lock_guard lock(state_->lock);
    job = std::exchange(state_->pending, nullptr);
  }
  if (job) run_unless_exiting(job);
}

}  // namespace vantrelo::shell
