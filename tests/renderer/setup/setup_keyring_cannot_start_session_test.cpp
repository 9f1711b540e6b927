// A later start, on files an earlier run without a keyring stored plain, on session buses where
// the Secret Service is listed but never comes: the bus knows none; its program exits at once;
// its program runs but never takes the name. Each row runs the whole application in a child
// process on a bus of its own (tests/support/bus_of_its_own.sh, given the row's .service file).
// Whatever the bus does, the home screen says before Start that the run stores sign-in and history
// unencrypted, within the keyring's bound, and neither Sign in nor Start is held past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "renderer/setup/setup_support.hpp"
#include "secret/keyring.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/page_app.hpp"
#include "support/shell_quote.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::kBodyShown;
using testing::kGateShown;
using testing::kKeyringNotice;
using testing::PageApp;
using testing::RecordedRequest;
using testing::Reply;
using testing::shell_quote;
using testing::text_of;

constexpr const char* kRowVariable = "VANTRELO_KEYRING_ROW";

long long ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// --- child side: one row, on the bus its parent gave it ---------------------------------------

PageApp& app() {
  static PageApp& a = []() -> PageApp& {
    PageApp& p = testing::later_start_on_plain_records();
    p.backend().on("POST", "/v1/login", [](const RecordedRequest&) {
      return Reply::json(200, {{"token", "tok-plain-2"}, {"email", "ada@example.com"}});
    });
    return p;
  }();
  return a;
}

TEST(KeyringRow, OnItsOwnBus) {
  const char* row = std::getenv(kRowVariable);
  if (!row) GTEST_SKIP() << "runs only as a child of the table below";
  const auto started = Clock::now();
  ASSERT_TRUE(app().wait_loaded("setup"));
  // The bound is the keyring's; what the machine's load adds is counted against what the start
  // of the program and its page cost in this run (nothing in it waits for the keyring).
  const long long load_cost = ms_since(started);
  const long long allowed = kKeyringAnswerMs + 1000 + 2 * load_cost;
  std::cout << row << ": the setup page loaded after " << load_cost << " ms; allowed " << allowed
            << " ms for each answer below\n";

  // The window's own buttons while the page still waits for its settings (the last row holds
  // them for the bus's 5 s): a press then was lost, and the window could not be closed.
  const bool waiting =
      app().run("setup",
                "return document.getElementById('gate').hidden && "
                "document.getElementById('setup-body').hidden;") == Json(true);
  if (std::string_view(row) == "never-takes-the-name") {
    EXPECT_TRUE(waiting) << "the page had its settings before the bus's bound";
  }
  if (waiting) {
    ASSERT_TRUE(app().click("setup", "#tb-minimize"));
    EXPECT_TRUE(app().pump_until([] { return app().calls("vantrelo:minimize").size() == 1; }))
        << "Minimize, pressed while the page waited for its settings, did nothing";
    shell::unminimize_window("setup");
  }

  // Before Start: the home screen, its model list in, and the notice.
  ASSERT_TRUE(app().wait_for("setup", kBodyShown)) << testing::page_errors(app());
  const bool noticed = app().wait_for(
      "setup", "document.getElementById('status').textContent === " + Json(kKeyringNotice).dump(),
      milliseconds(std::max<long long>(allowed - ms_since(started), 0)));
  const long long notice_after = ms_since(started);
  EXPECT_TRUE(noticed) << "the home screen's status line after " << notice_after
                       << " ms: " << text_of(app(), "status");
  ASSERT_TRUE(testing::wait_text(app(), "key-valid-badge", "2 models"))
      << text_of(app(), "key-valid-badge");
  EXPECT_EQ(text_of(app(), "status"), kKeyringNotice);
  app().snapshot("setup", std::string("home-") + row);
  EXPECT_EQ(app().calls("vantrelo:start").size(), 0u);

  // Sign in, from the gate after a sign-out: answered once the home screen shows.
  ASSERT_TRUE(app().click("setup", "#btn-sign-out"));
  ASSERT_TRUE(app().wait_for("setup", kGateShown)) << testing::page_errors(app());
  ASSERT_TRUE(app().type("setup", "#gate-email", "ada@example.com"));
  ASSERT_TRUE(app().type("setup", "#gate-password", "right"));
  const auto signing_in = Clock::now();
  ASSERT_TRUE(app().click("setup", "#gate-submit"));
  ASSERT_TRUE(app().wait_for("setup", kBodyShown)) << testing::page_errors(app());
  const long long sign_in_took = ms_since(signing_in);
  EXPECT_LE(sign_in_took, allowed) << "Sign in was answered after " << sign_in_took << " ms";

  // Start: answered once the bar's window is there.
  ASSERT_TRUE(testing::wait_text(app(), "key-valid-badge", "2 models"));
  const auto starting = Clock::now();
  ASSERT_TRUE(app().click("setup", "#btn-start"));
  ASSERT_TRUE(app().pump_until([] { return shell::window_exists("overlay"); }))
      << text_of(app(), "status");
  const long long start_took = ms_since(starting);
  EXPECT_LE(start_took, allowed) << "Start was answered after " << start_took << " ms";
  std::cout << row << ": the notice stood after " << notice_after << " ms, Sign in took "
            << sign_in_took << " ms, Start " << start_took << " ms\n";

  // As it says: what the run wrote is in the clear.
  const std::string token = testing::read_file(testing::config_dir(app()) / kTokenFileName);
  EXPECT_EQ(parse_json(token).value_or(Json())["enc"], false) << token;
  ASSERT_TRUE(app().wait_loaded("overlay"));
}

// --- parent side ------------------------------------------------------------------------------

TEST(SetupWhereTheKeyringNeverComes, TheHomeScreenSaysSoBeforeStartAndNoPressIsHeld) {
  if (std::getenv(kRowVariable)) GTEST_SKIP() << "the child's own run";
  struct Row {
    const char* name;  // also the child's snapshot's
    // The .service file's Exec line; none: the bus knows no Secret Service.
    const char* exec;
    const char* said;  // why the run goes without a keyring, on standard error
  };
  const Row rows[] = {
      {"no-service", nullptr,
       "[secret] the session bus has no Secret Service (org.freedesktop.secrets), and none it can "
       "start: this run stores sign-in and history unencrypted"},
      {"exits", "/bin/false",
       "[secret] the session bus could not start the Secret Service (org.freedesktop.secrets): "},
      // Runs until the bus ends, never taking the name.
      {"never-takes-the-name", "/bin/sh -c 'while kill -0 $PPID 2>/dev/null; do sleep 1; done'",
       "[secret] the session bus did not start the Secret Service (org.freedesktop.secrets) "
       "within 5 s: this run stores sign-in and history unencrypted"},
  };
  const char* source_dir = std::getenv("VANTRELO_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  const std::string bus = (fs::path(source_dir) / "tests/support/bus_of_its_own.sh").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    fs::create_directories(dir / "services");
    if (row.exec) {
      testing::write_file(
          dir / "services" / "secrets.service",
          std::string("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=") + row.exec + "\n");
    }
    const std::string command =
        std::string(kRowVariable) + "=" + row.name +
        " VANTRELO_BUS_SERVICES=" + shell_quote((dir / "services").string()) +
        " timeout 600 bash " + shell_quote(bus) + " " + shell_quote(self) +
        " --gtest_filter=KeyringRow.OnItsOwnBus --gtest_color=no > " +
        shell_quote((dir / "out").string()) + " 2> " + shell_quote((dir / "err").string());
    const int status = std::system(command.c_str());
    const std::string out = testing::read_file(dir / "out");
    const std::string err = testing::read_file(dir / "err");
    std::cout << out;
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find(row.said), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vantrelo
