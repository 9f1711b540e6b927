// The built program's command line: --help and --version answer without a display, anything
// else but --hidden is named on standard error and left out (the program goes on), and a start
// without a display says so and exits 1 (never a core dump).
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "support/files.hpp"

namespace {

struct Ran {
  int exit_status = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs the built program with these arguments; `display` and `wayland` replace the caller's
// DISPLAY and WAYLAND_DISPLAY (nullptr: unset); `stdout_to` names a file its standard output
// goes to instead of the pipe read into `out`.
Ran run_program(const std::vector<std::string>& args, const char* display = nullptr,
                const char* wayland = nullptr, const char* stdout_to = nullptr) {
  std::string program = std::string(std::getenv("VANTRELO_BINARY_DIR")) + "/vantrelo";
  std::vector<gchar*> argv;
  if (stdout_to) {
    // sh -c 'exec "$@" >"$0"' FILE PROGRAM ARGS...
    for (const char* a : {"/bin/sh", "-c", "exec \"$@\" >\"$0\"", stdout_to})
      argv.push_back(const_cast<gchar*>(a));
  }
  argv.push_back(const_cast<gchar*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** envp = g_get_environ();
  envp = g_environ_unsetenv(envp, "DISPLAY");
  envp = g_environ_unsetenv(envp, "WAYLAND_DISPLAY");
  if (display) envp = g_environ_setenv(envp, "DISPLAY", display, TRUE);
  if (wayland) envp = g_environ_setenv(envp, "WAYLAND_DISPLAY", wayland, TRUE);
  Ran r;
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool spawned = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                              &err, &status, &error);
  g_strfreev(envp);
  if (!spawned) {
    ADD_FAILURE() << program << ": " << error->message;
    g_error_free(error);
    return r;
  }
  r.out = out;
  r.err = err;
  g_free(out);
  g_free(err);
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::string describe(const std::vector<std::string>& args, const Ran& r) {
  std::ostringstream s;
  s << "vantrelo";
  for (const auto& a : args) s << " '" << a << "'";
  s << ": status " << r.exit_status << ", signal " << r.signal << "\nstdout: " << r.out
    << "\nstderr: " << r.err;
  return s.str();
}

// The options the manual page lists (".B \-\-name" lines of its OPTIONS section).
std::set<std::string> manual_page_options() {
  std::string page = vantrelo::testing::read_file(std::string(std::getenv("VANTRELO_SOURCE_DIR")) +
                                                  "/packaging/vantrelo.1");
  std::set<std::string> options;
  std::size_t from = page.find(".SH OPTIONS");
  std::size_t to = page.find(".SH ", from + 1);
  std::string section = page.substr(from, to - from);
  std::regex option(R"(\n\.B \\-\\-([a-z-]+))");
  for (std::sregex_iterator it(section.begin(), section.end(), option), end; it != end; ++it)
    options.insert("--" + (*it)[1].str());
  return options;
}

TEST(CommandLine, HelpAndVersionAnswerWithoutADisplay) {
  Ran version = run_program({"--version"});
  EXPECT_EQ(version.exit_status, 0) << describe({"--version"}, version);
  EXPECT_EQ(version.out, "vantrelo " + std::string(vantrelo::APP_VERSION) + "\n");
  EXPECT_EQ(version.err, "");

  // Read left to right: the first of the two answers, whatever follows.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--hidden", "--help"}, {"--help", "--bogus"}}) {
    Ran help = run_program(args);
    EXPECT_EQ(help.exit_status, 0) << describe(args, help);
    EXPECT_EQ(help.err, "") << describe(args, help);
    EXPECT_EQ(help.out.rfind("Usage: vantrelo", 0), 0u) << help.out;
  }

  // --help names exactly the options of the manual page.
  std::set<std::string> listed = manual_page_options();
  EXPECT_EQ(listed, (std::set<std::string>{"--help", "--hidden", "--version"}));
  std::string help = run_program({"--help"}).out;
  std::set<std::string> in_help;
  std::regex option(R"((^|\s|\[)(--[a-z-]+))");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    in_help.insert((*it)[2].str());
  EXPECT_EQ(in_help, listed) << help;
}

// The manual page as installed (configured in the build folder): dated, and listing the exit
// statuses the program ends with.
TEST(CommandLine, TheManualPageIsDatedAndListsEveryExitStatus) {
  std::string page = vantrelo::testing::read_file(std::string(std::getenv("VANTRELO_BINARY_DIR")) +
                                                  "/packaging/vantrelo.1");
  std::smatch th;
  ASSERT_TRUE(std::regex_search(page, th, std::regex(R"re(^\.TH VANTRELO 1 "([^"]*)")re")))
      << page.substr(0, 200);
  EXPECT_TRUE(std::regex_match(th[1].str(), std::regex(R"(\d{4}-\d{2}-\d{2})"))) << th[1];
  std::size_t from = page.find(".SH EXIT STATUS");
  ASSERT_NE(from, std::string::npos);
  std::size_t to = page.find(".SH ", from + 1);
  std::string section = page.substr(from, to - from);
  std::set<std::string> statuses;
  std::regex status(R"(\.TP\n\.B (\d+)\n)");
  for (std::sregex_iterator it(section.begin(), section.end(), status), end; it != end; ++it)
    statuses.insert((*it)[1].str());
  // 0 quit or handed over, 1 no display or an answer not written, 101 no context, 128 + SIGINT
  // and SIGTERM after the exit pass.
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "101", "130", "143"})) << section;
}

// Runs the built program with its standard output on a pipe whose reader is gone (as in
// `vantrelo --help | true`), SIGPIPE at its default as a shell leaves it.
Ran run_into_closed_pipe(const std::string& option) {
  std::string program = std::string(std::getenv("VANTRELO_BINARY_DIR")) + "/vantrelo";
  Ran r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  close(out[0]);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(program.c_str(), program.c_str(), option.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

TEST(CommandLine, AnswersThatCannotBeWrittenExitOneWithAWord) {
  for (const char* option : {"--help", "--version"}) {
    Ran r = run_program({option}, nullptr, nullptr, "/dev/full");
    EXPECT_EQ(r.exit_status, 1) << describe({option}, r);
    EXPECT_EQ(r.err, "vantrelo: could not write to standard output: No space left on device\n")
        << describe({option}, r);
    // A closed pipe is told the same way, not by the silent death of SIGPIPE (status 141).
    Ran piped = run_into_closed_pipe(option);
    EXPECT_EQ(piped.exit_status, 1) << describe({option, "| true"}, piped);
    EXPECT_EQ(piped.err, "vantrelo: could not write to standard output: Broken pipe\n")
        << describe({option, "| true"}, piped);
  }
}

// Anything but --help, --version and exactly "--hidden" is named, escaped, on one line of
// standard error and left out: the program goes on (here to the display it cannot open).
TEST(CommandLine, AnythingElseIsNamedAndLeftOut) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // each as it appears between the quotes
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, {"--bogus"}},
      {{"--hidden=1"}, {"--hidden=1"}},
      {{"--HIDDEN", "--hidden", "--Hidden"}, {"--HIDDEN", "--Hidden"}},
      {{"-h"}, {"-h"}},
      {{"notes.txt", ""}, {"notes.txt", ""}},
      {{"r\xc3\xa9sum\xc3\xa9"}, {"r\xc3\xa9sum\xc3\xa9"}},
      // Control characters of C0, DEL and C1 (as UTF-8), bytes that are not UTF-8, and the
      // backslash that starts an escape.
      {{"a\x1b]0;title\x07\nb\t\x7f"}, {R"(a\x1b]0;title\x07\x0ab\x09\x7f)"}},
      {{"\xc2\x9b"
        "31m",
        "\xff\xfe", "back\\slash"},
       {R"(\xc2\x9b31m)", R"(\xff\xfe)", R"(back\\slash)"}},
  };
  const std::string no_display =
      "error while building Vantrelo: cannot open the display (neither DISPLAY nor "
      "WAYLAND_DISPLAY is set)";
  for (const auto& c : cases) {
    Ran r = run_program(c.args);
    EXPECT_EQ(r.exit_status, 1) << describe(c.args, r);
    EXPECT_EQ(r.out, "") << describe(c.args, r);
    std::string expected;
    for (const auto& shown : c.shown)
      expected += "vantrelo: ignoring unknown argument '" + shown + "'\n";
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << describe(c.args, r);
    std::string rest = r.err.substr(std::min(expected.size(), r.err.size()));
    EXPECT_NE(rest.find(no_display + "\n"), std::string::npos) << describe(c.args, r);
  }
  // --help and --version answer whatever else the line holds, and name nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus", "--version"}, {"-h", "--hidden", "--help"}}) {
    Ran r = run_program(args);
    EXPECT_EQ(r.exit_status, 0) << describe(args, r);
    EXPECT_EQ(r.err, "") << describe(args, r);
  }
}

TEST(CommandLine, NoDisplayIsOneClearLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    const char* display;
    const char* wayland;
    std::string line;
  };
  const std::string start = "error while building Vantrelo: cannot open the display (";
  const std::vector<Case> cases = {
      {{}, nullptr, nullptr, start + "neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {{"--hidden"}, ":4242", nullptr, start + "DISPLAY=:4242)"},
      {{}, ":4242", "wayland-4242", start + "WAYLAND_DISPLAY=wayland-4242, DISPLAY=:4242)"},
  };
  for (const auto& c : cases) {
    Ran r = run_program(c.args, c.display, c.wayland);
    EXPECT_EQ(r.signal, 0) << describe(c.args, r);
    EXPECT_EQ(r.exit_status, 1) << describe(c.args, r);
    // The last line is ours; the toolkit may have said something before it.
    std::string err = r.err;
    ASSERT_FALSE(err.empty()) << describe(c.args, r);
    err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.line) << describe(c.args, r);
  }
}

}  // namespace
