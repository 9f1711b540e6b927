#pragma once
// A damaged file of ours, or something that stands where one of ours belongs, is moved aside
// and never deleted: it may be all that is left of the user's data, or not ours at all.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrelo {

// Renames `name` in the folder `dir_fd` to "<name>.corrupt-<UTC time>" ("-2", "-3", ... added
// when that is taken), replacing nothing. A link is moved itself, never followed. Gives the
// new name, or the rename's error text.
Result<std::string> set_aside_at(int dir_fd, std::string_view name);

// The same by path: the new path.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path);

// What `st` (an lstat's) is, for the line that tells what was set aside: "a link", "a FIFO",
// "another user's file", ...
std::string entry_kind(const struct stat& st);

}  // namespace vantrelo
