#pragma once
// How the running program ends: the orderly quit, and the pass that runs however the loop ends.
namespace vantrelo {

struct AppState;

// Stops speech and audio, stores running answers as interrupted, ends with status 0.
void quit_app(AppState& app);

// Writes the window bounds still waiting to be written.
void flush_window_bounds(AppState& app);

// At exit, however the loop ended: stores running answers with their partial text and writes
// the window bounds still waiting.
void run_exit_pass(AppState& app);

}  // namespace vantrelo
