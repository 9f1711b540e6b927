/*
 * Mounts a size-limited tmpfs over a directory and uses one filler file to use up and give back
 * its space. A failed mount is kept as a message instead of thrown, and the destructor unmounts
 * only what the constructor mounted.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantrelo::testing {

namespace {

constexpr const char* kFillerName = ".filler";

}  // namespace

SmallDisk::SmallDisk(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::string("cannot mount a small file system here: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH lets the unmount go through even while a file below the directory is still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const int fd =
      ::open((at_ / kFillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Whole pages first, then single bytes into the last page.
  const std::vector<char> block(4096, 'x');
  // Each pass ends at the first short or failed write. With 100 bytes left, a 4096-byte write
  // cannot complete, so the one-byte pass takes the rest.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

void SmallDisk::free_space() { ::unlink((at_ / kFillerName).c_str()); }

}  // namespace vantrelo::testing
