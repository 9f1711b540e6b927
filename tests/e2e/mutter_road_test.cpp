// The road under GNOME's compositor: headless mutter alone (tests/e2e/mutter_session.sh runs
// this program inside it; GNOME Shell cannot start without the system bus and logind), the
// program on GTK's Wayland backend: no layer-shell, no tray host, no global shortcuts. Keys, the
// pointer and pictures go through mutter's remote desktop and screen cast services; buttons are
// mostly pressed through the accessibility tree. Another program's full-screen window (solid
// magenta) lies under everything, so what is drawn over it is ours; a click on it puts the bar
// behind it, as a click on a meeting's window does, and hands out an activation token, as a
// desktop's launcher does for the program it starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "e2e/desktop.hpp"
#include "e2e/screen_picture.hpp"
#include "e2e/wayland_road.hpp"
#include "fake_backend/try_backend.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kCoverColour = 0xff00ff;

class MutterRoads : public WaylandRoad {
 protected:
  MutterRoads()
      : WaylandRoad(Desktop::Mutter{}, "mutter_session.sh", "no remote desktop session on mutter") {
  }

  ProgramOptions options(std::vector<std::string> env = {}) {
    env.push_back(road_.pulse_env());
    return ProgramOptions{
        .server_url = backend_.base_url(), .home = home_.path(), .extra_env = std::move(env)};
  }
  // A later launch while the first runs: it hands over and ends. `token`: the activation token
  // a desktop's launcher gives the program it starts; empty as from a terminal.
  // `ended`: when it was seen to end, to within a few milliseconds (the running copy has
  // presented its window by then: it answers the hand-over after).
  std::optional<int> launch_again(const std::string& token,
                                  std::chrono::steady_clock::time_point* ended = nullptr) {
    std::vector<std::string> env{"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID="};
    if (!token.empty()) env = {"XDG_ACTIVATION_TOKEN=" + token, "DESKTOP_STARTUP_ID=" + token};
    Program again(desk_, options(env));
    if (ended) {
      wait_until([&] { return !again.running(); }, std::chrono::milliseconds(2));
      *ended = std::chrono::steady_clock::now();
    }
    return again.wait_exit();
  }

  // What is drawn over the magenta window: ours (the bar, the setup window), once it is there
  // (or nothing, once it is not).
  std::optional<Box> drawn_over_cover(std::string_view name) {
    fs::path png = shot(name);
    if (pixel_at(png, 5, 5) != kCoverColour) return std::nullopt;
    return drawn_box(png, kCoverColour);
  }
  bool comes_over_cover(std::string_view name, Seconds timeout = kTestDeadline) {
    return eventually(
        [&] {
          auto ours = drawn_over_cover(name);
          return ours && ours->width >= 600 && ours->height >= 40;
        },
        timeout);
  }
  // Whether nothing is drawn over the magenta window now.
  bool nothing_over_cover(std::string_view name) {
    fs::path png = shot(name);
    return pixel_at(png, 5, 5) == kCoverColour && !drawn_box(png, kCoverColour);
  }
  bool gone_from_cover(std::string_view name) {
    return eventually([&] { return nothing_over_cover(name); });
  }

  // Signs in and starts a session: the bar over the other window, listening, its page on the
  // program's one page process (`page`).
  void live_bar(pid_t& page) {
    app_ = std::make_unique<Program>(desk_, options());
    sign_in();
    ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
    ASSERT_TRUE(app_->wait_showing(kSetup, false)) << screen(kSetup);
    ASSERT_TRUE(app_->wait_element(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
    ASSERT_TRUE(eventually([&] { return road_.capturing(); })) << screen(kOverlay);
    ASSERT_TRUE(comes_over_cover("live")) << screen(kOverlay);
    const std::vector<pid_t> pages = page_processes(app_->pid());
    ASSERT_EQ(pages.size(), 1u) << "not one page process under the program";
    page = pages.front();
  }

  // After the program gave up on the bar's page process `held`: that process is gone, held
  // stopped as it was, and the bar is back on a new one, whose End ends the session.
  void held_gone_and_bar_back(pid_t held) {
    EXPECT_TRUE(eventually([&] { return process_gone(held); }, Seconds(20)))
        << "the held page process " << held << " is still there" << app_->log();
    ASSERT_TRUE(comes_over_cover("page-back")) << screen(kOverlay);
    ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
    ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
    EXPECT_TRUE(eventually([&] { return !road_.capturing(); }))
        << road_.pactl({"list", "short", "source-outputs"});
    ASSERT_TRUE(comes_over_cover("ended")) << screen(kSetup);
  }

  fs::path token_file() const { return home_.path() / "launch-token"; }
  std::unique_ptr<Background> open_cover() {
    const fs::path cover = fs::path(std::getenv("VANTRELO_BINARY_DIR")) / "tests/e2e/cover_window";
    auto window = std::make_unique<Background>(std::vector<std::string>{
        cover.string(), (home_.path() / "cover-focus.log").string(), token_file().string()});
    EXPECT_TRUE(eventually([&] { return pixel_at(shot("cover"), 5, 5) == kCoverColour; }))
        << "the full-screen window never showed";
    return window;
  }
  // The user clicks the other program's window, away from the bar: the bar goes behind it,
  // and the window, a launcher too, hands out a fresh activation token.
  std::string click_cover() {
    std::error_code ec;
    fs::remove(token_file(), ec);
    EXPECT_TRUE(desk_.click_at(640, 700));
    std::string token;
    EXPECT_TRUE(eventually([&] { return !(token = read_file(token_file())).empty(); }))
        << "the launcher gave no token";
    return token;
  }
};

// Sign in, Start, the bar behind another window and hidden, a second launch (with the
// launcher's activation token, and without one, as from a terminal) brings it back each time;
// also with a token mutter refuses; a screenshot that cannot be taken is said; End; outside a
// session a later launch brings back the minimised setup window; Close quits.
TEST_F(MutterRoads, ASecondLaunchBringsTheBarBack) {
  auto cover = open_cover();
  app_ = std::make_unique<Program>(desk_, options());
  sign_in();
  shot("signed-in");
  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
  ASSERT_TRUE(eventually([&] { return road_.capturing(); })) << screen(kOverlay);
  ASSERT_TRUE(comes_over_cover("started")) << screen(kOverlay);

  // A click on the other window puts the bar behind it; a launch from a terminal (no token)
  // brings it back.
  click_cover();
  ASSERT_TRUE(gone_from_cover("behind-the-window"))
      << "the bar stayed in front of the clicked window";
  auto code = launch_again("");
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(comes_over_cover("back-without-token")) << screen(kOverlay);

  // Hidden (minimised: no tray here) while it listens; the desktop's launcher starts the
  // program again with its activation token: the bar comes back, in front and given the keys.
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Hide"));
  ASSERT_TRUE(gone_from_cover("hidden")) << screen(kOverlay);
  EXPECT_TRUE(road_.capturing()) << "hiding the bar does not end the session";
  std::string token = click_cover();
  code = launch_again(token);
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(comes_over_cover("back-with-token")) << screen(kOverlay);
  EXPECT_TRUE(eventually([&] { return app_->active(kOverlay); }))
      << "the bar came back without the keyboard";
  EXPECT_FALSE(app_->showing(kSetup)) << "the setup window came instead of the bar";

  // A launch with a token mutter does not honour (one used already, as a terminal passes its
  // own launch's token on to its shell; an unknown one) still brings the hidden bar back.
  for (const std::string& refused : {token, std::string("unknown-launch_TIME0")}) {
    SCOPED_TRACE(refused);
    ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Hide"));
    ASSERT_TRUE(gone_from_cover("hidden-again")) << screen(kOverlay);
    code = launch_again(refused);
    ASSERT_TRUE(code) << "the second launch did not end";
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(comes_over_cover("back-with-refused-token")) << screen(kOverlay);
  }

  // mutter alone offers no way to take a picture of the screen (no portal back end of its own,
  // no GNOME Shell service): the composer's Full Screen says so.
  if (!app_->find(kOverlay, Role::kEntry, "")) {
    ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Expand/collapse assistant"));
  }
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Screenshot")) << screen(kOverlay);
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Full Screen")) << screen(kOverlay);
  EXPECT_TRUE(app_->wait_text(kOverlay, "Screen capture failed")) << screen(kOverlay);
  shot("capture-failed");

  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession));
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  EXPECT_TRUE(eventually([&] { return !road_.capturing(); }))
      << road_.pactl({"list", "short", "source-outputs"});
  ASSERT_TRUE(comes_over_cover("ended")) << screen(kSetup);

  // Outside a session a later launch brings back the setup window, minimised here.
  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Minimize")) << screen(kSetup);
  ASSERT_TRUE(gone_from_cover("setup-minimised")) << screen(kSetup);
  token = click_cover();
  code = launch_again(token);
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(comes_over_cover("setup-back")) << screen(kSetup);
  EXPECT_TRUE(eventually([&] { return app_->active(kSetup); }))
      << "the setup window came back without the keyboard";
  // And with the token used already.
  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Minimize")) << screen(kSetup);
  ASSERT_TRUE(gone_from_cover("setup-minimised-again")) << screen(kSetup);
  code = launch_again(token);
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(comes_over_cover("setup-back-with-used-token")) << screen(kSetup);

  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Close"));
  auto quit = app_->wait_exit();
  ASSERT_TRUE(quit) << "still running after Close" << app_->log();
  EXPECT_EQ(*quit, 0);
}

// The page process the setup page and the new bar share dies just after Start, while the bar's
// page loads (as the engine has crashed at a page's start under load): the bar still comes over
// the other window, and its End ends the session.
TEST_F(MutterRoads, ABarWhosePageDiesAsItLoadsComesBack) {
  auto cover = open_cover();
  app_ = std::make_unique<Program>(desk_, options());
  sign_in();
  ASSERT_NO_FATAL_FAILURE(start_and_crash_as_the_bar_loads());
  // Once the setup window has gone, what is drawn over the other window is the bar alone.
  ASSERT_TRUE(app_->wait_showing(kSetup, false)) << screen(kSetup);
  ASSERT_TRUE(eventually([&] {
    auto ours = drawn_over_cover("bar-after-crash");
    return ours && ours->width >= 600 && ours->height >= 40 && ours->height <= 120;
  })) << "no bar over the other window"
      << screen(kOverlay);
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession)) << screen(kOverlay);
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  EXPECT_TRUE(eventually([&] { return !road_.capturing(); }))
      << road_.pactl({"list", "short", "source-outputs"});
  ASSERT_TRUE(comes_over_cover("ended")) << screen(kSetup);
}

// The bar's page crashes during a session and the process that comes in its place stalls
// before it has loaded the page (held stopped). mutter offers neither a tray nor shortcuts: the
// bar must not stand there as if live, with an End that does nothing, and within a bound the
// program gives up on the stalled process and brings the bar back on a new one, whose End ends
// the session.
TEST_F(MutterRoads, ABarWhosePageStallsAfterACrashIsGivenUpWithinABound) {
  auto cover = open_cover();
  pid_t page = 0;
  ASSERT_NO_FATAL_FAILURE(live_bar(page));
  ASSERT_EQ(kill(page, SIGKILL), 0);
  const HeldProcess held = hold_next_page_process(app_->pid(), page);
  ASSERT_GT(held.pid(), 0) << "no page process came in its place" << app_->log();
  // Looked at while the program still waits for the held page (until it says it gave up).
  const auto gave_up = [&] { return app_->log().find("did not load within") != std::string::npos; };
  bool away = false;
  eventually([&] { return gave_up() || (away = nothing_over_cover("page-away")); }, Seconds(60));
  EXPECT_TRUE(away) << "the dead page's picture stood while its page was away" << app_->log();

  ASSERT_TRUE(eventually(gave_up))
      << "the program waits for the stalled page for ever" << app_->log();
  ASSERT_NO_FATAL_FAILURE(held_gone_and_bar_back(held.pid()));
}

// The sound server's streams that record for a client (ours), by index.
std::vector<std::string> recording_streams(const RoadServices& road) {
  std::vector<std::string> out;
  const std::string listing = road.pactl({"list", "short", "source-outputs"});
  std::size_t from = 0;
  for (std::size_t end; from < listing.size(); from = end + 1) {
    end = listing.find('\n', from);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(from, end - from);
    if (line.find("protocol-native.c") != std::string::npos)
      out.push_back(line.substr(0, line.find('\t')));
  }
  return out;
}

// During a session the live bar's page process is held stopped (alive, no crash): its End does
// nothing, and mutter offers neither a tray nor shortcuts. Within a bound the program takes the
// page for one that stalled: what it recorded is stopped, the held process is ended for sure,
// and the bar comes back on a new one, whose End ends the session.
TEST_F(MutterRoads, ABarWhosePageHangsComesBackWithinABound) {
  auto cover = open_cover();
  pid_t page = 0;
  ASSERT_NO_FATAL_FAILURE(live_bar(page));
  const std::vector<std::string> live = recording_streams(road_);
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  const HeldProcess held(page);

  const auto hung = [&] { return app_->log().find("has not answered for") != std::string::npos; };
  ASSERT_TRUE(eventually(hung, Seconds(60)))
      << "the program waits for the hung page for ever" << app_->log();
  // Nothing the hung page started records any more (a new page may record anew).
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] {
    left.clear();
    for (const std::string& stream : recording_streams(road_))
      if (std::find(live.begin(), live.end(), stream) != live.end()) left.push_back(stream);
    return left.empty();
  })) << left.size()
      << " of the hung page's streams still record" << app_->log();
  ASSERT_NO_FATAL_FAILURE(held_gone_and_bar_back(held.pid()));
}

// A Hide within the second after a launch whose token mutter refuses (used already, unknown)
// stands: the launch's check, which maps the bar anew when the token brought nothing, leaves
// alone what the user put away meanwhile; it says in the log what it did at its second. The bar
// is in front at the launch (as after an earlier launch), or behind the other window (as after
// a click on a meeting's window). Without a Hide the check still brings it back.
TEST_F(MutterRoads, AHideSoonAfterALaunchWithARefusedTokenStands) {
  constexpr std::string_view kMappedAnew = "mapping it anew";
  constexpr std::string_view kLeftAway = "not bringing it back";
  auto cover = open_cover();
  app_ = std::make_unique<Program>(desk_, options());
  sign_in();
  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  ASSERT_TRUE(app_->wait_showing(kOverlay, true)) << screen(kSetup);
  ASSERT_TRUE(comes_over_cover("started")) << screen(kOverlay);
  // A launcher's token serves once; mutter refuses it after.
  const std::string used = click_cover();
  ASSERT_TRUE(gone_from_cover("behind-the-window")) << screen(kOverlay);
  ASSERT_EQ(launch_again(used), 0);
  ASSERT_TRUE(comes_over_cover("back-with-token")) << screen(kOverlay);

  const std::string unknown = "unknown-launch_TIME0";
  const struct {
    std::optional<double> hide_after;  // seconds after the launch ended; none: no Hide
    const std::string& token;
    bool behind;  // the bar behind the other window at the launch, else in front
  } rows[] = {{0.01, used, false},       {0.01, unknown, true}, {0.2, used, true},
              {0.4, unknown, false},     {0.55, used, false},   {0.7, unknown, true},
              {std::nullopt, used, true}};
  // The Hide reaches the bar a little after its press has been made (through the page); one
  // pressed later than this may reach it after the check, and the row says nothing.
  constexpr double kLastJudged = 0.85;
  for (const auto& row : rows) {
    SCOPED_TRACE((row.hide_after ? "Hide " + std::to_string(*row.hide_after) + " s" : "no Hide") +
                 " after a launch with the token " + row.token + ", the bar " +
                 (row.behind ? "behind" : "in front"));
    if (!drawn_over_cover("before")) {
      ASSERT_EQ(launch_again(""), 0);
      ASSERT_TRUE(comes_over_cover("before")) << screen(kOverlay);
    }
    if (row.behind) {
      click_cover();
      ASSERT_TRUE(gone_from_cover("behind")) << screen(kOverlay);
    }
    const std::size_t seen = app_->log().size();
    auto check_said = [&](std::string_view what) {
      return app_->log().find(what, seen) != std::string::npos;
    };
    std::chrono::steady_clock::time_point ended;
    ASSERT_EQ(launch_again(row.token, &ended), 0);
    if (!row.hide_after) {
      EXPECT_TRUE(eventually([&] { return check_said(kMappedAnew); })) << app_->log();
      EXPECT_TRUE(comes_over_cover("back-after-a-second")) << screen(kOverlay);
      continue;
    }
    std::this_thread::sleep_until(ended + std::chrono::duration<double>(*row.hide_after));
    ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, "Hide"));
    const double hidden_at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    SCOPED_TRACE("the Hide pressed " + std::to_string(hidden_at) + " s after the launch");
    if (hidden_at > kLastJudged || check_said(kMappedAnew)) {
      // A busy machine: the check may have run before the Hide reached the bar.
      std::cout << "the Hide was pressed too late to judge, " << hidden_at << " s after\n";
      continue;
    }
    ASSERT_TRUE(eventually([&] { return check_said(kMappedAnew) || check_said(kLeftAway); }))
        << "the launch's check said nothing" << app_->log();
    if (check_said(kMappedAnew)) {
      const bool in_front = comes_over_cover("brought-back", Seconds(10));
      const bool with_keys =
          in_front && eventually([&] { return app_->active(kOverlay); }, Seconds(5));
      ADD_FAILURE() << "the launch's check brought back the bar the user hid"
                    << (in_front ? "; it is in front" : "")
                    << (with_keys ? " with the keyboard" : "");
      continue;
    }
    EXPECT_FALSE(drawn_over_cover("still-hidden")) << "the hidden bar is in front";
    EXPECT_FALSE(app_->active(kOverlay)) << "the hidden bar has the keyboard";
  }

  // The user's own way back still works.
  ASSERT_EQ(launch_again(""), 0);
  ASSERT_TRUE(comes_over_cover("back-without-token")) << screen(kOverlay);
  ASSERT_TRUE(app_->press(kOverlay, Role::kPushButton, kEndSession));
  ASSERT_TRUE(app_->wait_showing(kSetup, true)) << screen(kOverlay);
  // Its page has started (a press before its script ran reaches nothing).
  ASSERT_TRUE(app_->wait_element(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
  ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Close"));
  auto quit = app_->wait_exit();
  ASSERT_TRUE(quit) << "still running after Close" << app_->log();
  EXPECT_EQ(*quit, 0);
}

}  // namespace
}  // namespace vantrelo::testing
