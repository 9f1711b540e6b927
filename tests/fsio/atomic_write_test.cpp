/*
 * Checks what callers may rely on when write_file_atomically replaces a file: readers get the old
 * or the new content whole, new directories are private, and a failed write changes nothing. The
 * tests work in a fresh TempDir, read the target back and list its directory, so a leftover
 * temporary file shows up as an extra name. The naming of temporary files is tested apart, without
 * touching the disk. The last test sets a reading thread against a loop of writes.
 */
#include "fsio/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/regex.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted, because directory iteration has no specified order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, TemporaryNameReplacesTheExtension) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* target;
    std::string temp;
  };
  // Only the last extension goes, so a.b.c keeps a.b, and a leading dot starts no extension. The
  // directory stays the same, which keeps the later rename within one file system.
  const Case cases[] = {
      {"/d/vantrelo-config.json", "/d/vantrelo-config." + hex + ".tmp"},
      {"/d/index.json", "/d/index." + hex + ".tmp"},
      {"/d/vantrelo-token.enc", "/d/vantrelo-token." + hex + ".tmp"},
      {"/d/noext", "/d/noext." + hex + ".tmp"},
      {"/d/.hidden", "/d/.hidden." + hex + ".tmp"},
      {"/d/a.b.c", "/d/a.b." + hex + ".tmp"},
      {"/d/trailing.", "/d/trailing." + hex + ".tmp"},
      {"rel.json", "rel." + hex + ".tmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(atomic_temp_path(c.target, hex).string(), c.temp) << c.target;
}

TEST(AtomicWrite, WritesReplacesAndCreatesPrivateDirectories) {
  TempDir tmp;
  ::umask(022);
  const fs::path target = tmp / "a" / "b" / "file.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  // Under the umask of 022 set above, default creation modes would give 0644 for the file and 0755
  // for the directories, so the tighter modes must come from the writer.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);

  std::string big(3 << 20, 'x');
  ASSERT_TRUE(write_file_atomically(target, big));
  EXPECT_EQ(testing::read_file(target), big);
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(testing::read_file(target), "");
  EXPECT_EQ(names_in(tmp / "a" / "b"), std::vector<std::string>{"file.json"});

  // An existing directory keeps its own mode.
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  ASSERT_TRUE(write_file_atomically(tmp / "open" / "x", "y"));
  EXPECT_EQ(mode_of(tmp / "open"), 0755u);
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  std::ofstream(tmp / "plain") << "i am a file";
  std::ofstream(tmp / "dir" / "keep.json") << "old";

  struct Case {
    const char* name;
    fs::path target;
    const char* error;
  };
  const Case cases[] = {
      // The parent is a file: creating it fails.
      {"parent is a file", tmp / "plain" / "x.json", "Not a directory"},
      {"ancestor is a file", tmp / "plain" / "sub" / "x.json", "Not a directory"},
      // Renaming a file over a directory fails after the temporary file was written.
      {"target is a directory", tmp / "dir", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = write_file_atomically(c.target, "new");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
  EXPECT_EQ(testing::read_file(tmp / "plain"), "i am a file");
  // For the target "dir" the temporary file belongs beside it, in this directory, so the listing
  // proves it was removed after the failed rename.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dir", "plain"}));
  EXPECT_EQ(testing::read_file(tmp / "dir" / "keep.json"), "old");

  // Root is not bound by permission bits, so the write would succeed there. The mode is restored
  // before the assertions, so that an early exit does not leave the directory locked.
  if (::geteuid() != 0) {
    // A directory that cannot be written: the temporary file cannot be created.
    fs::permissions(tmp / "dir", fs::perms(0500));
    Status s = write_file_atomically(tmp / "dir" / "keep.json", "new");
    fs::permissions(tmp / "dir", fs::perms(0700));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Permission denied");
    EXPECT_EQ(testing::read_file(tmp / "dir" / "keep.json"), "old");
  }
  EXPECT_EQ(names_in(tmp / "dir"), std::vector<std::string>{"keep.json"});
}

TEST(AtomicWrite, ReadersSeeWholeOldOrWholeNewContent) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  // Different letters and lengths, so a truncated or mixed read equals neither string.
  const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = testing::read_file(target);
      if (s != a && s != b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_file_atomically(target, i % 2 ? a : b));
  done = true;
  reader.join();
  // With no reads at all, a torn count of 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace vantrelo
