// The worker pool and the settled runner on real threads.
#include "shell/tasks.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;

// Waits (with a generous deadline) until `done` holds.
template <class F>
bool eventually(F done) {
  return testing::wait_until(done, 2ms);
}

TEST(SettledRunner, ABurstRunsOnlyItsLastJobOnceOffTheCallingThread) {
  shell::SettledRunner runner(50ms);
  std::mutex lock;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  auto job = [&](int i) {
    return [&, i] {
      std::lock_guard g(lock);
      ran.push_back(i);
      threads.push_back(std::this_thread::get_id());
    };
  };
  auto ran_now = [&] {
    std::lock_guard g(lock);
    return ran;
  };
  std::vector<std::chrono::steady_clock::time_point> submitted;
  for (int i = 0; i < 100; ++i) {
    submitted.push_back(std::chrono::steady_clock::now());
    runner.submit(job(i));
  }
  ASSERT_TRUE(eventually([&] { return !ran_now().empty() && ran_now().back() == 99; }));
  std::this_thread::sleep_for(200ms);  // room for a wrong second run to show
  // Only the burst's last job runs. A busy machine may hold the submitting loop up for longer
  // than the delay: that pause ends a burst, and the job before it runs too.
  const std::vector<int> runs = ran_now();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 99), 1);
  EXPECT_TRUE(std::is_sorted(runs.begin(), runs.end()));
  for (int i : runs) {
    if (i != 99) {
      EXPECT_GE(submitted[i + 1] - submitted[i], 50ms) << "job " << i << " ran early";
    }
  }
  {
    std::lock_guard g(lock);
    EXPECT_NE(threads[0], std::this_thread::get_id());
  }
  // A later burst runs again.
  runner.submit(job(100));
  EXPECT_TRUE(eventually([&] { return ran_now().size() == runs.size() + 1; }));
  EXPECT_EQ(ran_now().back(), 100);
}

TEST(SettledRunner, FlushRunsTheWaitingJobAtOnce) {
  shell::SettledRunner runner(std::chrono::hours(1));
  std::atomic<int> runs{0};
  std::thread::id where;
  runner.submit([&] {
    where = std::this_thread::get_id();
    ++runs;
  });
  runner.flush();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  runner.flush();  // nothing waits any more
  EXPECT_EQ(runs, 1);
}

// Bytes of address space the process uses now.
rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// When no new worker thread can be started, GLib has queued the job all the same: it runs once,
// on a worker that becomes free, and nothing is thrown.
void job_queued_when_no_thread_can_start() {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  bool busy = false;
  std::atomic<int> second_runs{0};
  shell::run_in_pool([&] {
    std::unique_lock g(lock);
    busy = true;
    changed.notify_all();
    changed.wait(g, [&] { return release; });
  });
  {
    std::unique_lock g(lock);
    if (!changed.wait_for(g, 30s, [&] { return busy; })) _exit(2);
  }
  // No room for another thread's stack from here on.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = address_space_in_use() + (1 << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
  try {
    shell::run_in_pool([&] { ++second_runs; });
  } catch (...) {
    _exit(6);  // thrown at the caller (the GUI thread, for a page call)
  }
  {
    std::lock_guard g(lock);
    release = true;
  }
  changed.notify_all();
  if (!eventually([&] { return second_runs > 0; })) _exit(4);
  std::this_thread::sleep_for(200ms);
  _exit(second_runs == 1 ? 0 : 5);
}

TEST(WorkerPoolDeathTest, AJobIsRunOnceWhenNoThreadCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(job_queued_when_no_thread_can_start(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrelo
