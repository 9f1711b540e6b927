#pragma once
// What the roads under a Wayland compositor share (wayland_road_test.cpp under sway,
// mutter_road_test.cpp under mutter): the session's keyring and sound server, the desktop, the
// try-it back end, the user's home, and the steps every road takes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/desktop.hpp"
#include "fake_backend/try_backend.hpp"
#include "support/temp_dir.hpp"

namespace vantrelo::testing {

inline constexpr std::string_view kSetup = "Vantrelo: Setup";
inline constexpr std::string_view kOverlay = "Vantrelo";
inline constexpr std::string_view kEndSession = "End session, stops listening and the microphone";

class WaylandRoad : public ::testing::Test {
 protected:
  // `kind`: the desktop (Desktop::Wayland, Desktop::Mutter); `session_script`: the script the
  // program must run inside; `no_desktop`: what is said when the desktop cannot be driven.
  template <class Kind>
  WaylandRoad(Kind kind, std::string_view session_script, std::string_view no_desktop)
      : desk_(kind), session_script_(session_script), no_desktop_(no_desktop) {}

  void SetUp() override {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY")) << "run inside " << session_script_;
    ASSERT_EQ(RoadServices::data_dir_outside_home(), "");
    ASSERT_TRUE(road_.start_keyring());
    ASSERT_TRUE(road_.start_sound()) << road_.pactl({"info"});
    ASSERT_TRUE(desk_.ok()) << no_desktop_;
    serve_try_backend(backend_, {});
  }

  std::string screen(std::string_view document) {
    return "\n--- what the window shows:\n" + app_->text(document) + "--- program log:\n" +
           app_->log();
  }
  // A picture of the screen, named after the road.
  std::filesystem::path shot(std::string_view name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path png = desk_.picture(std::string(info->name()) + "-" + std::string(name));
    EXPECT_FALSE(png.empty()) << name;
    return png;
  }

  void sign_in() {
    ASSERT_TRUE(app_->focus(kSetup, Role::kEntry, "EMAIL")) << screen(kSetup);
    desk_.type("grace@example.com");
    // The whole address is in its field before the focus moves on: on a busy machine the move
    // could otherwise overtake the last keys.
    ASSERT_TRUE(app_->wait_text(kSetup, "EMAIL grace@example.com")) << screen(kSetup);
    ASSERT_TRUE(app_->focus(kSetup, Role::kPasswordText, "PASSWORD"));
    desk_.type("cobol");
    desk_.key("Return");
    ASSERT_TRUE(app_->wait_text(kSetup, "Connected: 3 models available.")) << screen(kSetup);
  }

  // Start, and the page process the setup page and the new bar share killed 50 ms later,
  // while the bar's page loads (as the engine has crashed at a page's start under load).
  void start_and_crash_as_the_bar_loads() {
    const std::vector<pid_t> pages = page_processes(app_->pid());
    ASSERT_EQ(pages.size(), 1u) << "not one page process under the program";
    ASSERT_TRUE(app_->press(kSetup, Role::kPushButton, "Start Vantrelo")) << screen(kSetup);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(pages.front(), SIGKILL), 0);
  }

  RoadServices road_;
  Desktop desk_;
  FakeBackend backend_;
  TempDir home_;
  std::unique_ptr<Program> app_;

 private:
  std::string session_script_;
  std::string no_desktop_;
};

}  // namespace vantrelo::testing
