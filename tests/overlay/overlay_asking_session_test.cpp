/*
 * Runs a text download from the overlay page in the real app and waits for its status line to
 * report the save; the folder, page state and file content go to stderr for reading by eye.
 */
#include <gtest/gtest.h>

#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/fake_backend.hpp"
#include "support/files.hpp"
#include "support/page_app.hpp"

namespace vantrelo {
namespace {
using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;

TEST(Scratch, Download) {
  auto& app = PageApp::get();
  app.backend().on("GET", "/health", Reply::json(200, {{"ok", true}}));
  ASSERT_TRUE(app.wait_loaded("setup"));
  app.start_session({{"conversation", "new"}, {"autoListen", false}});
  std::cerr << "folder " << download_folder() << "\n";
  // The doubled backslash leaves \n for the script to interpret, so the text handed over is
  // print(1) and one newline.
  app.run("overlay", "downloadText('snippet.py', 'print(1)\\n'); return null;");
  // Only the prefix is matched, so whatever follows "Saved" may vary; waiting here also keeps the
  // read below from running before the page reports the save.
  ASSERT_TRUE(app.wait_for("overlay", "document.getElementById('status-text').textContent.startsWith('Saved')", 10s))
      << app.run("overlay", "return document.getElementById('status-text').textContent;");
  std::cerr << app.run("overlay", "return [location.href, document.getElementById('status-text').textContent];") << "\n";
  std::cerr << testing::read_file(download_folder() / "snippet.py") << "\n";
}

}  // namespace
}  // namespace vantrelo
