#include "fsio/set_aside.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// What stands at the path is moved itself (a link as a link, wherever it points), beside it,
// under a name of its own each time: nothing is ever replaced or followed.
TEST(SetAside, MovesWhatStandsThereAndReplacesNothing) {
  TempDir tmp;
  write_file(tmp / "target.txt", "the user's own");
  std::set<std::string> names;
  auto put_and_move = [&](const std::function<void()>& put) {
    put();
    auto moved = set_aside(tmp / "thing");
    EXPECT_TRUE(moved) << (moved ? "" : moved.error());
    if (!moved) return fs::path();
    EXPECT_EQ(moved->parent_path(), tmp.path());
    EXPECT_TRUE(moved->filename().string().starts_with("thing.corrupt-")) << *moved;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "thing")));
    names.insert(moved->filename().string());
    return *moved;
  };
  const fs::path file = put_and_move([&] { write_file(tmp / "thing", "damaged"); });
  const fs::path link =
      put_and_move([&] { fs::create_symlink(tmp / "target.txt", tmp / "thing"); });
  const fs::path dangling =
      put_and_move([&] { fs::create_symlink(tmp / "nowhere", tmp / "thing"); });
  const fs::path fifo =
      put_and_move([&] { ASSERT_EQ(::mkfifo((tmp / "thing").c_str(), 0600), 0); });
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(read_file(file), "damaged");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), tmp / "target.txt");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_EQ(read_file(tmp / "target.txt"), "the user's own");

  EXPECT_FALSE(set_aside(tmp / "missing"));
}

}  // namespace
}  // namespace vantrelo
