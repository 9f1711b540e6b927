#pragma once
// Reading a whole regular file in one go.
#include <cstddef>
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

// A file the user handed over from outside the program (dropped on a window from another
// program): its path is outside input. Only a regular file is opened, and never blocking (a
// FIFO, a device or a folder is refused, not opened); its last component, when a link, is
// followed only to a file of the user's own; more than `max_bytes` is refused unread.
enum class HandedRead { kOk, kNotAFile, kNotYours, kTooLarge, kFailed };
struct HandedFile {
  HandedRead state = HandedRead::kFailed;
  std::string bytes;  // when kOk
  int error = 0;      // the errno of a kFailed; 0 when another file was put there meanwhile
};
HandedFile read_handed_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vantrelo
