#pragma once
// Waiting in tests for what they check, on a machine that may be busy.
//
// Other builds and test programs may hold every core: a step that takes 50 ms on a quiet machine
// can then take seconds. So a wait has no short limit of its own: all the waits of one test share
// one generous deadline, counted from the test's start (VANTRELO_TEST_DEADLINE seconds, 180 by
// default). A test that waits for something that never comes fails when that deadline passes; a
// later wait of the same test then gives up at once.
//
//   ASSERT_TRUE(wait_until([&] { return fs::exists(path); }));   // from any thread
//   ASSERT_TRUE(pump_until([&] { return shown; }));   // this thread's GLib loop runs meanwhile
//
// A check that something does NOT happen waits for a fixed span of its own instead.
#include <chrono>
#include <functional>

namespace vantrelo::testing {

// What is left of the running test's deadline (zero once it passed). Outside a test (a
// fixture's static set-up), the whole budget from now.
std::chrono::milliseconds test_time_left();

// Calls `done` every `every` until it holds or the test's deadline passes; false on timeout.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

// The same on the GUI thread: the default GLib main context runs between the checks. A test
// whose own work takes a set time (a storm of calls for a minute) gives its own timeout.
bool pump_until(const std::function<bool()>& done);
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs the default GLib main context for `span`, for a check that something does not happen.
void pump_for(std::chrono::milliseconds span);

}  // namespace vantrelo::testing
