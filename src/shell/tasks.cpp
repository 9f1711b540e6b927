#include "shell/tasks.hpp"

#include <glib.h>

#include <memory>
#include <thread>

#include "util/log.hpp"

namespace vantrelo::shell {
namespace {

void run_job(gpointer data, gpointer) {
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
  if (!g_thread_pool_push(pool(), boxed, &err)) {
    // Only fails when no thread can be created; run the job on a plain thread instead.
    if (err) g_error_free(err);
    std::thread([boxed] { run_job(boxed, nullptr); }).detach();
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

}  // namespace vantrelo::shell
