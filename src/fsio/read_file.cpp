#include "fsio/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantrelo {

ReadState read_whole_file(const std::filesystem::path& path, std::string& out) {
  // O_NONBLOCK so that opening a FIFO planted in place of a file cannot hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // ENOTDIR: a component of the path is a file, so this file does not exist either.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadState::kMissing : ReadState::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadState::kFailed;
  }
  out.clear();
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadState::kFailed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadState::kOk;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (read_whole_file(path, bytes) != ReadState::kOk) return std::nullopt;
  return bytes;
}

}  // namespace vantrelo
