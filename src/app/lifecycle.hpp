#pragma once
// How the running program ends: the orderly quit, and the pass that runs however the loop ends.
#include <chrono>

namespace vantrelo {

// How long the end of the program waits for the conversation store to take the answers under
// way: its lock is held for reads and writes of its files, far shorter.
inline constexpr std::chrono::seconds kExitStoreWait{5};

struct AppState;

// Stops speech and audio, stores running answers as interrupted (waiting at most
// kExitStoreWait), ends with status 0.
void quit_app(AppState& app);

// Writes the window bounds still waiting to be written.
void flush_window_bounds(AppState& app);

// At exit, however the loop ended: stores running answers with their partial text (waiting at
// most kExitStoreWait for the store) and writes the window bounds still waiting.
void run_exit_pass(AppState& app);

}  // namespace vantrelo
