#pragma once
// Handing URLs, files and folders to the desktop's opener ("xdg-open"), never through a shell.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vantrelo {

// The argument vector that opens `target`.
std::vector<std::string> opener_argv(std::string_view target);
// What revealing a path opens: its parent directory (a trailing "/" is not a level), or the
// path itself when it has none.
std::filesystem::path reveal_target(const std::filesystem::path& path);

// Starts the opener and does not wait for it; a failure to start is ignored.
void open_with_system(std::string_view target);
// The same for a caller that must tell the user when nothing opened: `on_end` is called once
// the opener has ended, with why it did not open the target (it could not be started, or it
// ended with a failure status) or with nothing when it did. It runs on the calling thread when
// the opener cannot be started, else on a thread of its own. (An opener may run as long as the
// program it opened, so nothing should wait for this.)
void open_with_system(std::string_view target, std::function<void(const Status&)> on_end);
void reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace vantrelo
