#pragma once
// A running shell on this thread (the GUI thread) with test pages, and an application state
// over temporary directories, for tests that need real windows.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "shell/shell.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {

// Pages served from the asset scheme; set before a window loads them.
void set_test_page(const std::string& path, std::string html);

// Starts the shell once per process (GTK on this thread), serving the test pages, with
// main's command and permission handlers; pages get the shell's page API
// (window.__vantreloShell).
void start_test_shell();

// Runs `fn` on a worker while this (GUI) thread keeps its loop going; gives its result. The loop
// runs until the worker ends, past the test's deadline too: the worker may wait for the GUI
// thread, which would never answer while this one blocks in get().
template <class F>
auto on_worker(F fn) -> decltype(fn()) {
  auto done = std::async(std::launch::async, std::move(fn));
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    pump_for(std::chrono::milliseconds(10));
  return done.get();
}

struct TestApp {
  TempDir dir;
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventRecorder> recorder;  // when pushes are recorded
  std::mutex opened_lock;
  std::vector<std::string> opened;  // URLs given to the opener

  std::vector<std::string> opened_urls() {
    std::lock_guard lock(opened_lock);
    return opened;
  }
};

// A state with real stores under a temp dir, registered as the application's state. Pushes go
// to the windows, or to a recorder when `record` is true. Like the program's own state it is
// never destroyed: delayed tasks may still reach it.
std::shared_ptr<TestApp> make_test_app(bool record);

// Closes every window and waits until they are gone.
void close_all_windows();

// One call of `ipc` as a page makes it, run on a worker.
Result<Json> call_channel(AppState& app, const std::string& caller, const std::string& channel,
                          Json args = Json::array());

}  // namespace vantrelo::testing
