#pragma once
// Handing URLs, files and folders to the desktop's opener ("xdg-open"), never through a shell.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelo {

// The argument vector that opens `target`.
std::vector<std::string> opener_argv(std::string_view target);
// What revealing a path opens: its parent directory (a trailing "/" is not a level), or the
// path itself when it has none.
std::filesystem::path reveal_target(const std::filesystem::path& path);

// Starts the opener and does not wait for it; a failure to start is ignored.
void open_with_system(std::string_view target);
void reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace vantrelo
