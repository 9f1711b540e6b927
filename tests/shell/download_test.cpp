// Names and places of the files the pages offer as downloads.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <functional>

#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vantrelo {
namespace {

// Checks what happens to a file a page offers, from its name to the line shown afterwards.
// safe_download_name reduces the offered text to one plain file name, create_download_file makes a
// new file under that name or the next free numbered one, and saved_file_status words the outcome.
// The middle step runs on real temporary folders and hands back a path with an open descriptor,
// which the caller must close.
TEST(DownloadNames, OfferedNamesBecomePlainFileNames) {
  struct Case {
    std::string offered, name;
  } cases[] = {
      {"snippet.py", "snippet.py"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"dir\\evil.txt", "evil.txt"},
      {"..", "download"},
      {"", "download"},
      {"a\nb\tc.md", "abc.md"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {std::string(300, 'x') + ".txt", std::string(255, 'x')},
      {std::string(254, 'x') + "\xC3\xA9", std::string(254, 'x')},
  };
  // Only the part after the last slash or backslash counts, and leading dots go, so ".." leaves
  // nothing and becomes "download". The limit is 255 bytes but never splits a character: 254 x's
  // and a two-byte letter make 256, and the whole letter is dropped.
  for (const auto& c : cases) EXPECT_EQ(shell::safe_download_name(c.offered), c.name) << c.offered;
}

// Whatever stands at a name, a link that leads nowhere included, keeps it: the file takes the
// next free name and is a new file of its own.
TEST(DownloadNames, ASavedFileTakesTheFirstNameNothingHolds) {
  namespace fs = std::filesystem;
  // Link targets live in a second folder, so a write that followed a link would show up there.
  testing::TempDir dir, elsewhere;
  testing::write_file(elsewhere / "kept", "kept");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> place;
  } cases[] = {
      {"a file", [](const fs::path& p) { testing::write_file(p, "1"); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link to nowhere",
       [&](const fs::path& p) { fs::create_symlink(elsewhere / "nowhere", p); }},
      {"a link to a file elsewhere",
       [&](const fs::path& p) { fs::create_symlink(elsewhere / "kept", p); }},
      {"a link to a folder elsewhere",
       [&](const fs::path& p) { fs::create_symlink(elsewhere.path(), p); }},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    const fs::path taken = dir / "snippet.py";
    c.place(taken);
    auto made = shell::create_download_file(dir.path(), "snippet.py");
    ASSERT_TRUE(made) << c.what << ": " << made.error();
    // The number goes between stem and extension, so the file keeps its type.
    EXPECT_EQ(made->path, dir / "snippet (1).py") << c.what;
    ASSERT_EQ(::write(made->fd, "new", 3), 3);
    ::close(made->fd);
    // symlink_status does not follow links; with plain status a link to a regular file would pass
    // too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made->path))) << c.what;
    EXPECT_EQ(fs::status(made->path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.what;
    EXPECT_EQ(testing::read_file(made->path), "new") << c.what;
    // Both names are freed so the next case starts from an empty folder and again expects "(1)".
    // Removing a link leaves its target alone.
    fs::remove(made->path);
    fs::remove(taken);
  }
  // Nothing was created through the dangling link, and the linked file below kept its content.
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "nowhere")));
  EXPECT_EQ(testing::read_file(elsewhere / "kept"), "kept");

  // The numbers go on; a name without an extension keeps its whole name as the stem.
  for (const char* name : {"snippet.py", "snippet (1).py", "notes"})
    testing::write_file(dir / name, "x");
  // With "snippet.py" and "snippet (1).py" both taken, the count moves on to 2.
  auto third = shell::create_download_file(dir.path(), "snippet.py");
  ASSERT_TRUE(third);
  ::close(third->fd);
  EXPECT_EQ(third->path, dir / "snippet (2).py");
  auto notes = shell::create_download_file(dir.path(), "notes");
  ASSERT_TRUE(notes);
  ::close(notes->fd);
  EXPECT_EQ(notes->path, dir / "notes (1)");

  // A folder that cannot hold it gives its reason.
  testing::write_file(dir / "plain", "x");
  // The target folder is itself a plain file, so creation fails and the system's reason is passed
  // on.
  auto refused = shell::create_download_file(dir / "plain", "other.py");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

TEST(DownloadNames, TheStatusLineNamesTheFileAndWhereItWent) {
  // Looked up at run time, so the "~" form is checked for whichever user runs the test.
  const std::string home = g_get_home_dir();
  EXPECT_EQ(saved_file_status({"overlay", "snippet.py",
                               std::filesystem::path(home) / "Downloads" / "snippet.py", ""}),
            "Saved snippet.py to ~/Downloads");
  // Outside the home folder the full folder path is shown.
  EXPECT_EQ(saved_file_status({"overlay", "a.md", "/srv/out/a.md", ""}), "Saved a.md to /srv/out");
  // A non-empty last field is the failure reason and turns the line into an error; the path is
  // then empty.
  EXPECT_EQ(saved_file_status({"overlay", "a.md", "", "No space left on device"}),
            "Could not save a.md: No space left on device");
}

}  // namespace
}  // namespace vantrelo
