/*
 * Gives the waits of a test one shared time budget, measured from the start time gtest recorded.
 * The waiting functions turn the time left into a steady-clock end point, then poll the condition,
 * either sleeping or running the default GLib context between checks.
 */
#include "support/wait.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace vantrelo::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds budget() {
  static const std::chrono::seconds seconds = [] {
    const char* env = std::getenv("VANTRELO_TEST_DEADLINE");
    // Unset, non-numeric, zero and negative values all end up at 180.
    long n = env ? std::strtol(env, nullptr, 10) : 0;
    return std::chrono::seconds(n > 0 ? n : 180);
  }();
  return seconds;
}

}  // namespace

std::chrono::milliseconds test_time_left() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return budget();
  // gtest stamps the start in milliseconds of the system clock.
  const auto started = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(test->result()->start_timestamp()));
  // With a 180 s budget, 50 s into the test leaves 130 s; at 200 s the result is -20 s, which is
  // returned as 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started + budget() - std::chrono::system_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds every) {
  const auto end = Clock::now() + test_time_left();
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

bool pump_until(const std::function<bool()>& done) { return pump_until(done, test_time_left()); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    // Handles whatever is ready without blocking, so the condition and deadline are checked again
    // even when no event arrives.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

}  // namespace vantrelo::testing
