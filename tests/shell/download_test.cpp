// Names and places of the files the pages offer as downloads.
#include <glib.h>
#include <gtest/gtest.h>

#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vantrelo {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(shell::safe_download_name(c.offered), c.name) << c.offered;
}

TEST(DownloadNames, ASavedFileIsNeverOverwritten) {
  testing::TempDir dir;
  EXPECT_EQ(shell::unique_download_path(dir.path(), "snippet.py"), dir.path() / "snippet.py");
  testing::write_file(dir.path() / "snippet.py", "1");
  EXPECT_EQ(shell::unique_download_path(dir.path(), "snippet.py"), dir.path() / "snippet (1).py");
  testing::write_file(dir.path() / "snippet (1).py", "2");
  EXPECT_EQ(shell::unique_download_path(dir.path(), "snippet.py"), dir.path() / "snippet (2).py");
  testing::write_file(dir.path() / "notes", "3");
  EXPECT_EQ(shell::unique_download_path(dir.path(), "notes"), dir.path() / "notes (1)");
}

TEST(DownloadNames, TheStatusLineNamesTheFileAndWhereItWent) {
  const std::string home = g_get_home_dir();
  EXPECT_EQ(saved_file_status({"overlay", "snippet.py",
                               std::filesystem::path(home) / "Downloads" / "snippet.py", ""}),
            "Saved snippet.py to ~/Downloads");
  EXPECT_EQ(saved_file_status({"overlay", "a.md", "/srv/out/a.md", ""}), "Saved a.md to /srv/out");
  EXPECT_EQ(saved_file_status({"overlay", "a.md", "", "No space left on device"}),
            "Could not save a.md: No space left on device");
}

}  // namespace
}  // namespace vantrelo
