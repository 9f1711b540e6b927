// Readies the product for the memory benchmark, which runs it without assistive technology:
// signs in once through the setup page (found through the accessibility tree, typed and clicked
// with xdotool) so the configuration under HOME_DIR/config holds a token and its settings, and
// prints where the start button is, to be clicked in the measured runs, then starts a session
// once and prints where the bar's microphone switch is (the bar opens where it opened here):
//   START <x> <y>
//   MIC <x> <y>
// Usage (inside scripts/session, on its display): bench_drive PROGRAM PROGRAM_HOME SERVER_URL
#include <cstdio>
#include <cstdlib>

#include "e2e/desktop.hpp"

using namespace vantrelo::testing;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PROGRAM PROGRAM_HOME SERVER_URL\n", argv[0]);
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display) return 2;
  Desktop desk(display);
  Program app(desk, {.program = argv[1], .server_url = argv[3], .home = argv[2]});
  constexpr std::string_view kSetup = "Vantrelo: Setup";
  auto email = app.wait_element(kSetup, Role::kEntry, "EMAIL");
  if (!email) {
    std::fprintf(stderr, "no sign-in form\n%s", app.log().c_str());
    return 1;
  }
  desk.click(*email);
  desk.type("bench@example.com");
  auto password = app.wait_element(kSetup, Role::kPasswordText, "PASSWORD");
  if (!password) return 1;
  desk.click(*password);
  desk.type("bench");
  desk.key("Return");
  auto start = app.wait_element(kSetup, Role::kPushButton, "Start Vantrelo");
  if (!start || !app.wait_text(kSetup, "Connected: ")) {
    std::fprintf(stderr, "not signed in\n%s", app.log().c_str());
    return 1;
  }
  std::printf("START %d %d\n", start->cx(), start->cy());
  std::fflush(stdout);
  desk.click(*start);
  auto mic = app.wait_element("Vantrelo", Role::kCheckBox,
                              "Your microphone, replies are detected and sent automatically");
  if (!mic) {
    std::fprintf(stderr, "no microphone switch in the bar\n%s", app.log().c_str());
    return 1;
  }
  std::printf("MIC %d %d %d %d\n", mic->cx(), mic->cy(), mic->width, mic->height);
  app.terminate();
  return app.wait_exit() ? 0 : 1;
}
