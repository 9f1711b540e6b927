/*
 * Replaces a file so that readers see either the old content or the whole new one. The bytes go to
 * a temporary file beside the target, are flushed to disk, and take the target's name only at
 * commit. A staged file owns its temporary until then, and dropping it uncommitted deletes the
 * temporary and leaves the target as it was.
 */
#include "fsio/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/random.hpp"

namespace vantrelo {

namespace {

Error errno_error(int err) { return fail(std::strerror(err)); }

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view hex) {
  std::string name = target.filename().string();
  // The extension is what follows the last "."; a name whose only "." leads it has none.
  std::size_t dot = name.rfind('.');
  // With "ab" as hex, "a.json" gives "a.ab.tmp" and ".conf" gives ".conf.ab.tmp". Staying in the
  // target's folder matters because rename cannot cross file systems.
  std::string stem = (dot == std::string::npos || dot == 0) ? name + "." : name.substr(0, dot + 1);
  return target.parent_path() / (stem + std::string(hex) + ".tmp");
}

Status create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errno_error(ENOTDIR);
  }
  if (errno != ENOENT) return errno_error(errno);
  std::filesystem::path parent = dir.parent_path();
  // The second test ends the recursion at the root, whose parent is itself.
  if (!parent.empty() && parent != dir) {
    if (Status s = create_private_directories(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno);
  // Another writer may have made it at the same moment; it must be a directory either way.
  if (::stat(dir.c_str(), &st) != 0) return errno_error(errno);
  if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR);
  return {};
}

Result<StagedFile> StagedFile::write(const std::filesystem::path& target, std::string_view bytes,
                                     const std::optional<timespec>& mtime, mode_t mode) {
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (Status s = create_private_directories(parent); !s) return Error{s.error()};
  }
  std::filesystem::path tmp = atomic_temp_path(target, new_uuid_hex());

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(errno);
  // The error number comes in by value, before close and unlink can overwrite errno.
  auto give_up = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return errno_error(err);
  };

  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from `done`; an interrupted call is
  // simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (mtime) {
    // The access time is left alone. This follows the writing, which would itself reset the
    // modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
    if (::futimens(fd, times) != 0) return give_up(errno);
  }
  // Without this a crash after the rename can leave an empty or partial file in place.
  if (::fsync(fd) != 0) return give_up(errno);
  int rc = ::close(fd);
  // Marks the descriptor as given up, so that give_up does not close it a second time when close
  // reported an error.
  fd = -1;
  if (rc != 0) return give_up(errno);
  return StagedFile(target, std::move(tmp));
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path tmp)
    : target_(std::move(target)), tmp_(std::move(tmp)) {}

// Emptying the other's path leaves one owner; otherwise its destructor would delete the file this
// object has still to commit.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), tmp_(std::exchange(other.tmp_, {})) {}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status StagedFile::commit() {
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int err = errno;
    ::unlink(tmp_.c_str());
    tmp_.clear();
    return errno_error(err);
  }
  // The temporary name is gone after the rename, so the destructor has nothing to remove.
  tmp_.clear();
  return {};
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const std::optional<timespec>& mtime, mode_t mode) {
  auto staged = StagedFile::write(target, bytes, mtime, mode);
  if (!staged) return Error{staged.error()};
  return staged->commit();
}

}  // namespace vantrelo
