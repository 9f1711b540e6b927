#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>

#include "fsio/read_file.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A file of another user, for a link to lead to: made so as root, else one of the system's.
fs::path file_of_another_user(const TempDir& tmp) {
  if (::geteuid() != 0) return "/etc/passwd";
  const fs::path theirs = tmp / "theirs.txt";
  write_file(theirs, "another user's");
  EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  return theirs;
}

// What another program hands over by a path: a regular file is read whole within the limit;
// anything else is refused without being opened (a FIFO would hang a blocking open, a device
// can do things when opened), and a link leads only to a file of the user's own.
TEST(ReadHandedFile, ReadsTheUsersRegularFilesAndRefusesTheRest) {
  TempDir tmp;
  write_file(tmp / "notes.txt", "the cache key is the tenant id");
  write_file(tmp / "ten.bin", "0123456789");
  write_file(tmp / "empty.txt", "");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "notes.txt", tmp / "link-to-mine");
  fs::create_symlink(file_of_another_user(tmp), tmp / "link-to-theirs");
  fs::create_symlink(tmp / "pipe", tmp / "link-to-pipe");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  write_file(tmp / "locked.txt", "unreadable");
  ::chmod((tmp / "locked.txt").c_str(), 0);

  struct Case {
    const char* what;
    fs::path path;
    std::size_t max;
    HandedRead want;
    std::string bytes;  // when kOk
  };
  const Case cases[] = {
      {"a regular file", tmp / "notes.txt", 100, HandedRead::kOk, "the cache key is the tenant id"},
      {"exactly the limit", tmp / "ten.bin", 10, HandedRead::kOk, "0123456789"},
      {"one byte over the limit", tmp / "ten.bin", 9, HandedRead::kTooLarge, ""},
      {"an empty file", tmp / "empty.txt", 10, HandedRead::kOk, ""},
      {"a FIFO", tmp / "pipe", 100, HandedRead::kNotAFile, ""},
      {"a folder", tmp / "folder", 100, HandedRead::kNotAFile, ""},
      {"a device", "/dev/zero", 100, HandedRead::kNotAFile, ""},
      {"a link to a file of the user's", tmp / "link-to-mine", 100, HandedRead::kOk,
       "the cache key is the tenant id"},
      {"a link to another user's file", tmp / "link-to-theirs", 100, HandedRead::kNotYours, ""},
      {"a link to a FIFO", tmp / "link-to-pipe", 100, HandedRead::kNotAFile, ""},
      {"a link that leads nowhere", tmp / "dangling", 100, HandedRead::kFailed, ""},
      {"a missing file", tmp / "missing.txt", 100, HandedRead::kFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read beside the test, so that a read that blocks fails the case instead of hanging.
    auto read = std::async(std::launch::async, [&] { return read_handed_file(c.path, c.max); });
    if (!testing::wait_until(
            [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      // A writer lets a blocked opening of the FIFO go, so that the test ends.
      ::close(::open((tmp / "pipe").c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the read blocked";
      continue;
    }
    const HandedFile got = read.get();
    EXPECT_EQ(got.state, c.want);
    EXPECT_EQ(got.bytes, c.bytes);
    if (got.state == HandedRead::kFailed) {
      EXPECT_NE(got.error, 0);
    }
  }
  // Root reads a file whatever its mode; anyone else is refused it.
  const HandedFile locked = read_handed_file(tmp / "locked.txt", 100);
  if (::geteuid() == 0) {
    EXPECT_EQ(locked.state, HandedRead::kOk);
  } else {
    EXPECT_EQ(locked.state, HandedRead::kFailed);
    EXPECT_EQ(locked.error, EACCES);
  }
}

}  // namespace
}  // namespace vantrelo
