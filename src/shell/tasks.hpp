#pragma once
// Work off the GUI thread: a pool that grows with demand (a streamed answer that runs for
// minutes must never hold up a short call), and delayed or periodic tasks that run on it.
#include <chrono>
#include <functional>

namespace vantrelo::shell {

// Runs `job` on a pool thread; a new thread is started when none is idle.
void run_in_pool(std::function<void()> job);

// Runs `job` on the pool once `delay` has passed; nothing waits for it.
void run_after(std::chrono::milliseconds delay, std::function<void()> job);

// Runs `job` on the pool at once and then every `period` after each run ends, for the life of
// the process.
void run_every(std::chrono::milliseconds period, std::function<void()> job);

}  // namespace vantrelo::shell
