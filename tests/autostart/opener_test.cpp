#include "autostart/opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "support/files.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Opener, PureParts) {
  EXPECT_EQ(opener_argv("https://example.com/a b"),
            (std::vector<std::string>{"xdg-open", "https://example.com/a b"}));
}

TEST(Opener, RevealOpensTheFolderThatHoldsThePath) {
  struct Case {
    fs::path path, target;
  };
  const Case cases[] = {
      {"/home/u/Downloads/V.AppImage", "/home/u/Downloads"},
      // A folder written with a trailing "/" is that folder, as without it.
      {"/home/u/dir/", "/home/u"},
      {"/home/u/dir//", "/home/u"},
      {"/home/u/dir", "/home/u"},
      {"/dir/", "/"},
      {"/", "/"},
      // No parent: the path itself.
      {"file.txt", "file.txt"},
      {"dir/", "dir/"},
      {"a/b/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(reveal_target(c.path), c.target) << c.path;
}

// A stand-in "xdg-open" first on PATH records the argument vector it was started with.
TEST(Opener, StartsXdgOpenWithTheExactArgumentVector) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  const fs::path log_dir = tmp / "log";
  fs::create_directories(log_dir);
  {
    std::ofstream script(tmp / "bin" / "xdg-open");
    script << "#!/bin/sh\n"
              "out='"
           << log_dir.string()
           << "'/call-$$\n"
              "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > "
              "\"$out.tmp\"\n"
              "mv \"$out.tmp\" \"$out\"\n";
  }
  fs::permissions(tmp / "bin" / "xdg-open", fs::perms(0755));
  // This test program runs no other threads, so changing the environment is safe here.
  std::string path = (tmp / "bin").string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);

  auto wait_for_call = [&]() -> std::string {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(log_dir)) {
        if (e.path().extension() == ".tmp") continue;
        std::string text = testing::read_file(e.path());
        fs::remove(e.path());
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "timeout";
  };

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string recorded;
  };
  const Case cases[] = {
      {"url", [] { open_with_system("https://example.com/?q=a b&x=$(id)"); },
       "1\n[https://example.com/?q=a b&x=$(id)]\n"},
      {"shell characters stay one argument", [] { open_with_system("/tmp/a'b\"c;touch x|y"); },
       "1\n[/tmp/a'b\"c;touch x|y]\n"},
      {"reveal opens the folder",
       [] { reveal_in_file_manager("/home/u/Downloads/Vantrelo 1.2.AppImage"); },
       "1\n[/home/u/Downloads]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(wait_for_call(), c.recorded);
  }
}

// A caller that must tell the user learns how the opener ended: it opened the target, it ended
// with a failure status (nothing could open it), or it could not be started at all.
TEST(Opener, HowTheOpenerEndedIsReported) {
  TempDir tmp;
  const std::string saved = std::getenv("PATH");
  struct Case {
    const char* name;
    std::optional<int> exit_status;  // none: there is no opener
    std::string error;
  } cases[] = {
      {"opened", 0, ""},
      {"nothing could open it", 3, "the opener ended with status 3"},
      {"the action failed", 4, "the opener ended with status 4"},
      {"no opener", std::nullopt, "xdg-open"},  // GLib's text names the program
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This test program runs no other threads, so changing the environment is safe here.
    std::optional<testing::RecordingOpener> opener;
    if (c.exit_status) {
      opener.emplace(tmp / c.name, *c.exit_status);
    } else {
      ::setenv("PATH", (tmp / "empty").c_str(), 1);
    }
    std::promise<Status> ended;
    open_with_system("https://example.com/a", [&](const Status& s) { ended.set_value(s); });
    auto got = ended.get_future();
    ASSERT_EQ(got.wait_for(testing::test_time_left()), std::future_status::ready);
    Status status = got.get();
    EXPECT_EQ(status.ok(), c.error.empty());
    if (!status.ok()) {
      EXPECT_NE(status.error().find(c.error), std::string::npos) << status.error();
    }
    if (opener) {
      EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://example.com/a"});
    }
    ::setenv("PATH", saved.c_str(), 1);
  }
}

TEST(Opener, MissingOpenerIsIgnored) {
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  open_with_system("https://example.com");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace vantrelo
