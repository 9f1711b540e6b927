#pragma once
// Reading a whole regular file in one go.
#include <filesystem>
#include <optional>
#include <string>

namespace vantrelo {

enum class ReadState { kOk, kMissing, kFailed };

// Fills `out` with the file's bytes. Anything but a regular file (a directory, a FIFO that
// would block) counts as failed, as does any read error; a missing file is told apart.
ReadState read_whole_file(const std::filesystem::path& path, std::string& out);

// The file's bytes, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace vantrelo
