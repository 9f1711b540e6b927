/*
 * Moves an entry of a folder to a time-stamped name beside it without overwriting anything, and
 * words what kind of entry a stat describes. The path form opens the parent folder and passes its
 * descriptor on; the name is then stamped, and numbered if need be, until a rename finds a free
 * one. Both names are resolved against that one descriptor, so the rename stays in the folder that
 * was opened even if the folder itself is renamed meanwhile.
 */
#include "fsio/set_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vantrelo {

namespace {

// "<name>.corrupt-<YYYYMMDDTHHMMSSZ>": sortable by time.
std::string aside_base(std::string_view name) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(name) + ".corrupt-" + stamp;
}

// Renames without replacing what stands at `to`; EEXIST when something does.
int rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: checked first, which only a writer racing us in
  // our own folder could defeat.
  struct stat st {};
  if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> set_aside_at(int dir_fd, std::string_view name) {
  const std::string from(name);
  const std::string base = aside_base(name);
  std::string candidate = base;
  for (int i = 2;; ++i) {
    const int err = rename_no_replace(dir_fd, from, candidate);
    if (err == 0) return candidate;
    // Only a taken name is worth another try. The plain name is tried first, then "-2" up to
    // "-1000"; with all of these taken, the text for EEXIST is returned.
    if (err != EEXIST || i > 1000) return fail(std::strerror(err));
    candidate = base + "-" + std::to_string(i);
  }
}

std::string entry_kind(const struct stat& st) {
  const bool others = st.st_uid != ::geteuid();
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISREG(st.st_mode)) return others ? "another user's file" : "a file";
  if (S_ISDIR(st.st_mode)) return others ? "another user's folder" : "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  return "a special file";
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, which open() would refuse with ENOENT. The result is
  // built from the original parent, so "a.json" gives "a.json.corrupt-..." without a leading "./".
  if (parent.empty()) parent = ".";
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(std::strerror(errno));
  auto moved = set_aside_at(dir_fd, path.filename().string());
  ::close(dir_fd);
  if (!moved) return Error{moved.error()};
  return path.parent_path() / *moved;
}

}  // namespace vantrelo
