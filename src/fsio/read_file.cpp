#include "fsio/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

HandedFile failed(int error) {
  HandedFile out;
  out.error = error;
  return out;
}

}  // namespace

HandedFile read_handed_file(const std::filesystem::path& path, std::size_t max_bytes) {
  HandedFile out;
  // What stands there is judged before anything is opened: opening a device can do things.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return failed(errno);
  const bool link = S_ISLNK(named.st_mode);
  struct stat target = named;
  if (link && ::stat(path.c_str(), &target) != 0) return failed(errno);
  if (!S_ISREG(target.st_mode)) {
    out.state = HandedRead::kNotAFile;
    return out;
  }
  if (link && target.st_uid != ::geteuid()) {
    out.state = HandedRead::kNotYours;
    return out;
  }
  // O_NONBLOCK and the check after opening: a FIFO put there meanwhile neither hangs us nor is
  // read; O_NOFOLLOW: no link put there meanwhile is followed.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link ? 0 : O_NOFOLLOW));
  if (fd < 0) return failed(errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (!S_ISREG(opened.st_mode) || !same_file(opened, target)) {
    // Another file was put there since it was judged.
    ::close(fd);
    out.state = S_ISREG(opened.st_mode) ? HandedRead::kFailed : HandedRead::kNotAFile;
    return out;
  }
  if (static_cast<std::uintmax_t>(opened.st_size) > max_bytes) {
    ::close(fd);
    out.state = HandedRead::kTooLarge;
    return out;
  }
  out.bytes.reserve(static_cast<std::size_t>(opened.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      out.bytes.clear();
      out.state = HandedRead::kTooLarge;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.state = HandedRead::kOk;
  return out;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (read_whole_file(path, bytes) != ReadState::kOk) return std::nullopt;
  return bytes;
}

}  // namespace vantrelo
