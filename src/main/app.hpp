#pragma once
// Start-up: how the shell, the stores and the services are put together into one running
// program.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

struct AppState;

inline constexpr std::size_t kContextThreadStack = 8388608;
inline constexpr int kContextFailureExitStatus = 101;
inline constexpr std::string_view kHiddenArg = "--hidden";

// True when any argument, the program path included, is exactly "--hidden".
bool hidden_flag(const std::vector<std::string>& argv);

// The configuration and data directories of the application identifier.
Result<std::filesystem::path> resolve_config_dir(std::string_view identifier);
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);

// The shell's command handler: accepts only "ipc" and runs it on the worker pool.
bool handle_invoke(shell::Invocation& invocation);

// A page whose engine process ended under it (GUI thread): what the bar's page started is
// stopped before a new page loads; a bar at rest is not loaded again (false: its window is
// closed); past the reloads, a session without its bar ends and the user is told, in a window,
// what became of the window that is gone.
bool on_page_crash(const shell::PageCrash& crash);

// The permission answers of both web views: the microphone alone, nothing else.
bool on_permission_request(const shell::PermissionRequest& request);

// A later launch: bring the bar (during a session) or the setup window forward with the
// launch's activation token, and refresh the cursor flags.
void on_second_instance(AppState& app, const shell::SecondLaunch& launch);

// The single-instance callback (GUI thread). A launch handed over before `setup_app` has
// registered the state (the bus's call can come first once the loop runs) is kept and shown at
// the end of start-up, after anything start-up shows or hides.
void take_later_launch(shell::SecondLaunch launch);

// Process entry. Returns only when the program does not start (--help, --version, a refused
// command line, no display); a started program ends through the shell's exit path.
int run_app(int argc, char** argv);

// The setup hook: builds the stores and services, registers the state, opens the setup
// window unless hidden, starts the cursor task. Runs on the GUI thread inside the loop.
void setup_app(std::string_view identifier, bool hidden);

// Where files the pages offer are saved: the desktop's download folder, else ~/Downloads.
std::filesystem::path download_folder();
// The status line a page shows once a file it offered was saved, or was not.
std::string saved_file_status(const shell::DownloadOutcome& outcome);

}  // namespace vantrelo
