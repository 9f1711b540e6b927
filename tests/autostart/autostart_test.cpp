/*
 * Drives set_start_with_system through a fake environment and a temporary folder, then reads the
 * desktop entry back from disk. reader turns a map into the lookup function the call takes, and
 * entry builds the full text expected around one quoted program path. parse_exec undoes the
 * quoting through GLib, so the first test can check the text both byte for byte and as a desktop
 * would read it. The later tests turn to the entry's place, to what stood there before, and to
 * paths that are refused.
 */
#include "autostart/autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of env, so a later change to the map needs a new reader. A name
// that is missing gives nullopt, while one set to "" gives an empty string; the tests need both.
EnvReader reader(Env env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string own_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating zero, so the string takes its length from the return value.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Vantrelo\nExec=" + exec +
         " --hidden\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

// What a desktop reads back from the Exec line: the key-file string, split as a command line,
// with "%%" turned back into "%".
std::vector<std::string> parse_exec(const std::string& file_text) {
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  EXPECT_TRUE(
      g_key_file_load_from_data(kf, file_text.data(), file_text.size(), G_KEY_FILE_NONE, &error));
  char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  std::vector<std::string> out;
  int argc = 0;
  char** argv = nullptr;
  // A missing key or a line that does not split leaves out empty, which then fails the caller's
  // comparison.
  if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
    for (int i = 0; i < argc; ++i) {
      std::string a = argv[i];
      // Searching again from p + 1 steps over the "%" that was kept, so "%%%%" becomes "%%" and
      // not "%".
      for (std::size_t p = a.find("%%"); p != std::string::npos; p = a.find("%%", p + 1))
        a.erase(p, 1);
      out.push_back(a);
    }
    g_strfreev(argv);
  }
  g_free(exec);
  g_key_file_free(kf);
  return out;
}

TEST(Autostart, EntryTextByteForByte) {
  struct Case {
    const char* name;
    Env env;  // HOME is added
    std::string exec;
  };
  const std::string exe = own_executable();
  // Two layers of escaping add up: a quote is \" for the command line, and the key file doubles
  // that backslash, so a"b is stored as a\\"b. A backslash of the path ends up as four, and "%" as
  // "%%".
  const Case cases[] = {
      {"AppImage",
       {{"APPIMAGE", "/home/u/Apps/Vantrelo.AppImage"}},
       "\"/home/u/Apps/Vantrelo.AppImage\""},
      {"no AppImage", {}, "\"" + exe + "\""},
      {"empty AppImage", {{"APPIMAGE", ""}}, "\"" + exe + "\""},
      {"AppImage not UTF-8", {{"APPIMAGE", "/x/\xff.AppImage"}}, "\"" + exe + "\""},
      {"space", {{"APPIMAGE", "/home/u/My Apps/V.AppImage"}}, "\"/home/u/My Apps/V.AppImage\""},
      {"quote", {{"APPIMAGE", "/home/u/a\"b/V.AppImage"}}, "\"/home/u/a\\\\\"b/V.AppImage\""},
      {"dollar backtick backslash percent",
       {{"APPIMAGE", "/h/$HOME/`id`/a\\b/100%/\xC3\xA9"}},
       "\"/h/\\\\$HOME/\\\\`id\\\\`/a\\\\\\\\b/100%%/\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Env env = c.env;
    env["HOME"] = tmp.path().string();
    set_start_with_system(true, reader(env));
    const fs::path file = tmp / ".config" / "autostart" / "vantrelo.desktop";
    std::string text = testing::read_file(file);
    EXPECT_EQ(text, entry(c.exec));
    // The desktop gets back exactly the program path and "--hidden".
    std::string program = c.env.count("APPIMAGE") && !c.env.at("APPIMAGE").empty() &&
                                  g_utf8_validate(c.env.at("APPIMAGE").data(), -1, nullptr)
                              ? c.env.at("APPIMAGE")
                              : exe;
    EXPECT_EQ(parse_exec(text), (std::vector<std::string>{program, "--hidden"}));
  }
}

TEST(Autostart, WhereTheEntryGoes) {
  struct Case {
    const char* name;
    bool home;
    std::optional<std::string> xdg;  // relative to the temp dir; "" stays empty
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"HOME only", true, std::nullopt, "home/.config/autostart/vantrelo.desktop"},
      {"XDG_CONFIG_HOME", true, "xdg", "xdg/autostart/vantrelo.desktop"},
      {"empty XDG_CONFIG_HOME", true, "", "home/.config/autostart/vantrelo.desktop"},
      {"no HOME", false, "xdg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Env env{{"APPIMAGE", "/opt/V.AppImage"}};
    // Neither folder exists yet, so these cases also need the missing parents to be created.
    if (c.home) env["HOME"] = (tmp / "home").string();
    // An XDG_CONFIG_HOME that is set but empty counts as unset, and the entry goes below HOME.
    if (c.xdg) env["XDG_CONFIG_HOME"] = c.xdg->empty() ? "" : (tmp / *c.xdg).string();
    set_start_with_system(true, reader(env));
    if (c.expected) {
      EXPECT_EQ(testing::read_file(tmp / *c.expected), entry("\"/opt/V.AppImage\""));
      set_start_with_system(false, reader(env));
      EXPECT_FALSE(fs::exists(tmp / *c.expected));
      // Disabling again, with nothing there, is quiet.
      set_start_with_system(false, reader(env));
    } else {
      // Without HOME nothing is written, even though XDG_CONFIG_HOME alone would name a folder.
      EXPECT_TRUE(fs::is_empty(tmp.path()));
      // Without HOME an existing entry is not removed either.
      fs::create_directories(tmp / "xdg" / "autostart");
      std::ofstream(tmp / "xdg" / "autostart" / "vantrelo.desktop") << "old";
      set_start_with_system(false, reader(env));
      EXPECT_EQ(testing::read_file(tmp / "xdg" / "autostart" / "vantrelo.desktop"), "old");
    }
  }
}

// Whatever stands in the entry's place is replaced by the entry, never opened or followed: a
// link, dangling or to a file of the user's (nothing is written where it points), and a FIFO,
// whose open waited for a reader for ever and hung the program before its window at every start.
TEST(Autostart, WhateverStandsInTheEntrysPlaceIsReplacedNeverOpened) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& target)> put;
  };
  const Case cases[] = {
      {"a FIFO",
       [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0); }},
      {"a link to a file of the user's",
       [](const fs::path& place, const fs::path& target) {
         testing::write_file(target, "the user's own");
         fs::create_symlink(target, place);
       }},
      {"a dangling link",
       [](const fs::path& place, const fs::path& target) { fs::create_symlink(target, place); }},
      {"an earlier entry",
       [](const fs::path& place, const fs::path&) { testing::write_file(place, "old entry"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / ".config" / "autostart";
    fs::create_directories(dir);
    const fs::path place = dir / "vantrelo.desktop";
    const fs::path target = tmp / "elsewhere.txt";
    c.put(place, target);
    // Taken before the call, and true only for the link to the user's file. In the other cases the
    // target must still be absent afterwards.
    const bool target_existed = fs::exists(target);
    // On a thread of its own a blocked open shows up as a timeout here and does not stop the test
    // program.
    auto written = std::async(std::launch::async, [&] {
      set_start_with_system(true,
                            reader({{"HOME", tmp.path().string()}, {"APPIMAGE", "/a/V.AppImage"}}));
    });
    const bool returned = testing::wait_until(
        [&] { return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(returned) << "hung at " << place;
    if (!returned) {
      // Lets the waiting open through, so that the test can end.
      const int reader_fd = ::open(place.c_str(), O_RDONLY | O_NONBLOCK);
      written.wait();
      if (reader_fd >= 0) ::close(reader_fd);
    }
    // symlink_status looks at the place itself; is_regular_file on the path alone would pass for a
    // link left there.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(place)));
    EXPECT_EQ(testing::read_file(place), entry("\"/a/V.AppImage\""));
    // umask returns the old mask only while setting a new one, hence the second call that puts it
    // back. With a mask of 077 the entry must be 0600, with 022 it stays 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::symlink_status(place).permissions() & fs::perms::all,
              static_cast<fs::perms>(0644 & ~mask));
    if (target_existed) {
      EXPECT_EQ(testing::read_file(target), "the user's own");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST(Autostart, ReplacesAnEarlierEntryAndRefusesControlCharacters) {
  TempDir tmp;
  Env env{{"HOME", tmp.path().string()}, {"APPIMAGE", "/first/V.AppImage"}};
  set_start_with_system(true, reader(env));
  env["APPIMAGE"] = "/second/V.AppImage";
  set_start_with_system(true, reader(env));
  const fs::path file = tmp / ".config" / "autostart" / "vantrelo.desktop";
  EXPECT_EQ(testing::read_file(file), entry("\"/second/V.AppImage\""));

  // A newline would start a key of its own: such a path is not written at all.
  for (const char* bad : {"/x\nExec=evil", "/x\rY", "/x\tY", "/x\x7fY", "/x\xC2\x85Y"}) {
    // Each bad path must leave the second entry in place, neither rewritten nor removed. This
    // differs from an AppImage path that is not UTF-8, where the entry falls back to the program's
    // own path. C2 85 is U+0085, a control character outside ASCII.
    env["APPIMAGE"] = bad;
    set_start_with_system(true, reader(env));
    EXPECT_EQ(testing::read_file(file), entry("\"/second/V.AppImage\"")) << bad;
    EXPECT_FALSE(autostart_entry_text(bad));
  }
}

}  // namespace
}  // namespace vantrelo
